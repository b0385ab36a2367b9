#include "server/render/ffmpeg.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "server/jobs/process.hpp"
#include "server/jobs/process_async.hpp"
#include "support/interrupt.hpp"
#include "support/utf8.hpp"

namespace server::render {

namespace {

constexpr std::size_t tail_line_count = 4;

// The last lines of a stream, in the order they were written.
class LineTail {
public:
    void push(std::string_view line) {
        lines_[next_ % lines_.size()].assign(line);
        ++next_;
    }

    bool empty() const { return next_ == 0; }

    std::string joined() const {
        std::string text;
        std::size_t first = next_ > lines_.size() ? next_ - lines_.size() : 0;
        for (std::size_t i = first; i < next_; ++i) {
            if (i != first)
                text += " | ";
            text += support::utf8::to_display_text(lines_[i % lines_.size()]);
        }
        return text;
    }

private:
    std::array<std::string, tail_line_count> lines_;
    std::size_t next_ = 0;
};

// The image sequence demuxer reads "%" in the input path as the start of a pattern; "%%" is a literal one.
std::string escape_sequence_pattern(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '%')
            escaped += '%';
        escaped += c;
    }
    return escaped;
}

} // namespace

namespace {

jobs::Command probe_command() {
    return {.program = "ffmpeg",
            .args = {"-version"},
            .stdin_mode = jobs::Stdio::inherit,
            .stdout_mode = jobs::Stdio::null,
            .stderr_mode = jobs::Stdio::null};
}

jobs::Command encode_command(const std::filesystem::path& frames_dir, const std::filesystem::path& output,
                             std::string_view codec, std::uint32_t fps, std::uint32_t crf) {
    return {.program = "ffmpeg",
            .args = ffmpeg_arguments(frames_dir, output, codec, fps, crf),
            .stdin_mode = jobs::Stdio::inherit,
            .stdout_mode = jobs::Stdio::pipe,
            .stderr_mode = jobs::Stdio::pipe};
}

support::Status encode_result(const support::Result<jobs::Completion>& completion, const LineTail& tail) {
    if (!completion)
        return support::fail("failed to run ffmpeg: {}", completion.error().message());
    if (completion->status.success())
        return {};
    // Killed before it could say why (SIGXFSZ past the file-size limit, for one): the signal is the reason.
    if (const int signal = completion->status.signal; signal != 0 && tail.empty()) {
        const char* name = ::sigabbrev_np(signal);
        return support::fail("ffmpeg failed: ended by SIG{} ({})",
                             name ? std::string(name) : std::to_string(signal), ::strsignal(signal));
    }
    return support::fail("ffmpeg failed: {}", tail.joined());
}

} // namespace

bool ffmpeg_available() {
    auto completion = jobs::run(probe_command());
    return completion && completion->status.success();
}

std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& frames_dir,
                                          const std::filesystem::path& output, std::string_view codec,
                                          std::uint32_t fps, std::uint32_t crf) {
    std::string_view encoder = "libx264", option = "-pix_fmt", option_value = "yuv420p";
    if (codec == "h265") {
        encoder = "libx265";
    } else if (codec == "vp9") {
        encoder = "libvpx-vp9";
        option = "-b:v";
        option_value = "0";
    }
    // Paths go over as their bytes: a name that is not UTF-8 must still reach the same file. Each is a
    // file, whatever it looks like ("tcp://host/x.ts" is a directory "tcp:" here): the file protocol is
    // named, and no other is allowed on either side.
    std::string input = "file:" + escape_sequence_pattern(frames_dir.native());
    if (input.back() != '/' && input.back() != ':')
        input += '/';
    input += "frame%d.png";
    // Only errors go to standard error, so that its tail says what failed; -xerror makes a failed write
    // (a full disk) a failed run instead of a short file reported as done.
    return {"-y",
            "-loglevel",
            "error",
            "-xerror",
            "-protocol_whitelist",
            "file",
            "-framerate",
            std::to_string(fps),
            "-i",
            std::move(input),
            "-c:v",
            std::string(encoder),
            std::string(option),
            std::string(option_value),
            "-crf",
            std::to_string(crf),
            "-protocol_whitelist",
            "file",
            "file:" + output.native()};
}

support::Status run_ffmpeg(const std::filesystem::path& frames_dir, const std::filesystem::path& output,
                           std::string_view codec, std::uint32_t fps, std::uint32_t crf) {
    // Standard output is drained and dropped; of standard error only the tail is kept, so a long
    // encode's progress output costs no memory.
    LineTail tail;
    jobs::WaitOptions options{.on_stderr_line = [&tail](std::string_view line) { tail.push(line); },
                              .interrupted = &support::InterruptScope::flag()};
    return encode_result(jobs::run(encode_command(frames_dir, output, codec, fps, crf), options), tail);
}

boost::asio::awaitable<bool> ffmpeg_available_async(jobs::JobScope* scope) {
    auto probing = jobs::async_run(probe_command(), {.scope = scope});
    auto completion = co_await std::move(probing);
    co_return completion && completion->status.success();
}

namespace {

// The tail's sink: a plain callable (GCC 12 mishandles the captures of lambda coroutines).
struct TailSink {
    std::shared_ptr<LineTail> tail;
    boost::asio::awaitable<bool> operator()(std::string line) const {
        tail->push(line);
        co_return true;
    }
};

} // namespace

boost::asio::awaitable<support::Status> run_ffmpeg_async(std::filesystem::path frames_dir,
                                                         std::filesystem::path output, std::string codec,
                                                         std::uint32_t fps, std::uint32_t crf,
                                                         jobs::JobScope* scope) {
    auto tail = std::make_shared<LineTail>();
    jobs::AsyncOptions options{.on_stderr_line = TailSink{tail}, .scope = scope};
    auto encoding = jobs::async_run(encode_command(frames_dir, output, codec, fps, crf), std::move(options));
    auto completion = co_await std::move(encoding);
    co_return encode_result(completion, *tail);
}

} // namespace server::render
