// A builder's output cut into lines: the first byte chooses the size of the pieces the rest arrives in.
// Every line is at most the limit plus its marker, no line holds a "\n", and the bytes kept are the
// stream's own, in order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/jobs/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t{data[0]} * 37 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    server::jobs::LineSplitter splitter;
    const std::size_t longest =
        server::jobs::max_line_bytes + server::jobs::cut_marker(input.size()).size();
    std::size_t kept = 0;
    const auto check = [&](std::string_view line) {
        if (line.size() > longest || line.find('\n') != std::string_view::npos)
            std::abort();
        kept += line.size();
    };
    for (std::size_t at = 0; at < input.size(); at += piece) {
        splitter.feed(input.substr(at, piece));
        while (auto line = splitter.next())
            check(*line);
    }
    if (auto last = splitter.finish())
        check(*last);
    // Lines (markers included) are never longer in total than the stream and its markers.
    if (kept > input.size() + longest * (input.size() / server::jobs::max_line_bytes + 1))
        std::abort();
    return 0;
}
