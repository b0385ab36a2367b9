// The request layer shared by the routes (answers, query reading, the path rule) and the project file API.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/core.h>

#include "server/render/helper_fonts.hpp"
#include "server/service/budget.hpp"
#include "server/service/frame_request.hpp"
#include "server/service/routes.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace server::service {

namespace {

constexpr std::string_view plain_text = "text/plain; charset=utf-8";
// Counts directory levels from the project root: entries down to the sixth level are listed, and a
// directory found there is shown with no children.
constexpr unsigned max_listing_depth = 6;

using support::ascii::hex_digit;

// HTML form decoding: '+' is a space, %XX a byte; a malformed escape stays as written.
std::string form_decode(std::string_view text) {
    // Decoding never lengthens the text, so one reservation is enough. For example "a%2Fb+c%"
    // becomes "a/b c%": the last '%' has no two digits after it and is copied.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Any byte can come out, a NUL or a broken
            // UTF-8 sequence included, so callers check the decoded text and not the raw query.
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", support::errno_text(error), error);
}

std::string os_error_text(const support::Error& error) {
    // An error with a nonzero system code is worded like an errno; with code 0 its own message is
    // kept.
    return error.system_code() ? os_error_text(error.system_code()) : error.message();
}

bool holds_nul(std::string_view text) {
    // Paths reach the system calls through c_str(), which ends at the first NUL. A path holding
    // one would be checked as one name and opened as another, so the path rules refuse it.
    return text.find('\0') != std::string_view::npos;
}

// ASCII case-insensitive equality with a lower-case `expected`.
bool equals_lower(std::string_view text, std::string_view expected) {
    // The sizes are compared first, since std::equal reads as many characters of `expected` as
    // `text` has. Only `text` is lowered, so an upper-case letter in `expected` could never match.
    return text.size() == expected.size() &&
           std::equal(text.begin(), text.end(), expected.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// "application/json" or "application/{anything}+json", before any parameters, in any case.
bool is_json_media_type(std::string_view value) {
    // Without a ';' find gives npos, and substr then keeps the whole value.
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    constexpr std::string_view application = "application/", suffix = "+json";
    if (equals_lower(type, "application/json"))
        return true;
    // The strict comparison asks for at least one character between prefix and suffix:
    // "application/+json" has 12 + 5 = 17 characters and is refused, "application/ld+json" has 19
    // and passes. It also keeps the two substr calls within the text.
    return type.size() > application.size() + suffix.size() &&
           equals_lower(type.substr(0, application.size()), application) &&
           equals_lower(type.substr(type.size() - suffix.size()), suffix);
}

// `children` is filled for directories only; for a file it stays empty and is not written out.
struct FsEntry {
    std::string name;
    bool is_dir = false;
    std::vector<FsEntry> children;
};

// Lists one directory and calls itself for each subdirectory with one level less. A directory that
// cannot be opened yields an empty list, not an error, so one unreadable folder does not spoil the
// whole listing.
std::vector<FsEntry> build_dir_tree(const std::filesystem::path& directory, unsigned depth) {
    std::vector<FsEntry> entries;
    if (depth == 0)
        return entries;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error), end;
    if (error)
        return entries;
    // The increment reports a failure through `error` instead of throwing; the entries gathered
    // before it are kept.
    for (; it != end; it.increment(error)) {
        if (error)
            break;
        FsEntry entry;
        entry.name = support::utf8::to_display_text(it->path().filename().native());
        // Names starting with a dot are dropped before the recursion, so nothing below a hidden
        // directory is visited either.
        if (entry.name.starts_with('.'))
            continue;
        std::error_code type_error;
        // The link itself is examined, not what it leads to. A link to a directory is therefore
        // listed as a file and not entered, which keeps a link cycle from being walked.
        const auto status = it->symlink_status(type_error);
        if (type_error)
            continue;
        entry.is_dir = std::filesystem::is_directory(status);
        if (entry.is_dir)
            entry.children = build_dir_tree(it->path(), depth - 1);
        entries.push_back(std::move(entry));
    }
    // Directories come first, then names in byte order, so a directory "src" precedes a file
    // "a.txt", and "Zeta" precedes "alpha". The order does not depend on how the file system
    // returns its entries.
    std::stable_sort(entries.begin(), entries.end(), [](const FsEntry& a, const FsEntry& b) {
        if (a.is_dir != b.is_dir)
            return a.is_dir;
        return a.name < b.name;
    });
    return entries;
}

void write_entries(support::json::Writer& w, const std::vector<FsEntry>& entries) {
    w.begin_array();
    for (const FsEntry& entry : entries) {
        w.begin_object();
        w.key("name");
        w.string(entry.name);
        w.key("is_dir");
        w.boolean(entry.is_dir);
        // An empty directory, or one cut off by the depth limit, still gets an empty `children`
        // array; a file has no such key.
        if (entry.is_dir) {
            w.key("children");
            write_entries(w, entry.children);
        }
        w.end_object();
    }
    w.end_array();
}

// Joins a directory and a new item's name into a path under the working directory, or gives
// nothing when either is refused. The name must be a single component. "src/ui" and "a.txt" give
// "./src/ui/a.txt"; an empty directory or "." gives "./a.txt".
std::optional<std::filesystem::path> safe_create_path(std::string_view dir, std::string_view name) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." || name == ".." ||
        holds_nul(name) || holds_nul(dir))
        return std::nullopt;
    const std::filesystem::path base =
        dir.empty() || dir == "." ? std::filesystem::path(".") : std::filesystem::path(".") / dir;
    // An absolute right-hand side replaces the left one in a filesystem path join, so `base` would
    // lose its leading "." for a `dir` such as "/tmp". It is returned only after this test.
    if (!dir.empty() && (dir.front() == '/' || !is_safe_relative(dir)))
        return std::nullopt;
    return base / name;
}

struct NewItemBody {
    std::string dir;
    std::string name;
};

// The JSON body of the create routes, or the request layer's answer.
std::variant<NewItemBody, Response> read_new_item(const Request& request) {
    // This reads the whole body once for its syntax, so malformed JSON is answered with 400 here
    // and a failure of the second reading below concerns the shape and gets 422.
    if (auto refused = json_body_rejection(request))
        return std::move(*refused);
    support::json::Reader r(request.body);
    // Optionals tell a field that was not sent from one sent as an empty string, and let a
    // repeated field be noticed.
    std::optional<std::string> dir, name;
    auto read = [&]() -> support::Status {
        PW_CHECK(r.begin_object("struct NewItemBody"));
        while (auto key = PW_TRY(r.next_key())) {
            const std::string k(*key);
            std::optional<std::string>* slot = k == "dir" ? &dir : k == "name" ? &name : nullptr;
            if (!slot) {
                // The value of an unknown field has to be consumed before the next key can be
                // read; unknown fields are otherwise ignored.
                PW_CHECK(r.skip());
                continue;
            }
            if (*slot)
                return support::fail("duplicate field `{}`", k);
            *slot = std::string(PW_TRY(r.read_string()));
        }
        PW_CHECK(r.end_object());
        PW_CHECK(r.finish());
        // When both fields are missing, `dir` is the one reported.
        if (!dir || !name)
            return support::fail("missing field `{}`", dir ? "name" : "dir");
        return {};
    };
    if (auto status = read(); !status)
        return json_shape_rejection(status.error());
    return NewItemBody{std::move(*dir), std::move(*name)};
}

// Shared by the file and directory routes. Parent directories are not created: with a missing
// parent the open or mkdir fails, and the answer is a 500 with the system's text.
Response create_item(const Request& request, bool directory) {
    auto body = read_new_item(request);
    if (auto* answer = std::get_if<Response>(&body))
        return std::move(*answer);
    const auto& item = std::get<NewItemBody>(body);
    auto path = safe_create_path(item.dir, item.name);
    if (!path)
        return text_response(400, "invalid path");
    struct stat metadata;
    // This check only picks the 409 answer. The creation below makes its own decision: an item
    // that appears in between makes it fail, and the answer is then 500.
    if (::stat(path->c_str(), &metadata) == 0)
        return text_response(409, "already exists");
    if (directory) {
        if (::mkdir(path->c_str(), 0777) != 0)
            return text_response(500, os_error_text(errno));
    } else {
        // Exclusive: a file made meanwhile is not emptied, and a link is never followed.
        const support::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd)
            return text_response(500, os_error_text(errno));
    }
    return empty_response(204);
}

} // namespace

Response text_response(unsigned status, std::string text) {
    return Response{status, std::string(plain_text), std::move(text)};
}

Response json_response(std::string json) {
    return Response{200, "application/json", std::move(json)};
}

Response empty_response(unsigned status) {
    return Response{status, "", ""};
}

Query Query::parse(std::string_view raw) {
    Query query;
    // The query is split before it is decoded, so an escaped "%26" or "%3D" stays part of its key
    // or value instead of acting as a separator.
    while (!raw.empty()) {
        const std::size_t amp = raw.find('&');
        const std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        // Doubled or trailing '&' signs add no pairs: "a=1&&b=2&" gives two.
        if (pair.empty())
            continue;
        // Only the first '=' separates: "q=a=b" has the value "a=b", and a bare "flag" has an
        // empty one.
        const std::size_t eq = pair.find('=');
        query.pairs_.emplace_back(form_decode(pair.substr(0, eq)),
                                  eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
    }
    return query;
}

// Looks through all the pairs instead of stopping at the first match, so a repeated key is an
// error even when both values agree. Keys that no route asks for are ignored, repeated or not.
support::Result<std::optional<std::string>> Query::text(std::string_view key) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key)
            continue;
        if (found)
            return support::fail("duplicate field `{}`", key);
        found = v;
    }
    return found;
}

support::Result<std::optional<std::uint32_t>> Query::u32(std::string_view key) const {
    auto value = PW_TRY(text(key));
    // An absent key is no error, but a present one with an empty value is, because parse_u32
    // refuses empty text.
    if (!value)
        return std::nullopt;
    auto number = parse_u32(*value);
    if (!number)
        return support::fail("{}: invalid digit found in string", key);
    return number;
}

support::Result<std::optional<float>> Query::f32(std::string_view key) const {
    auto value = PW_TRY(text(key));
    if (!value)
        return std::nullopt;
    // The words for NaN and infinity are matched in any case, hence the lowered copy. `digits`
    // below is a view into it, so the copy must stay alive and unchanged until the number is read.
    std::string lower = *value;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // std::from_chars takes no leading '+', so the sign is taken off here and applied at the end:
    // "-0.5" is read as 0.5 and negated.
    const std::string_view digits = lower.starts_with('+') || lower.starts_with('-')
                                        ? std::string_view(lower).substr(1)
                                        : std::string_view(lower);
    const bool negative = lower.starts_with('-');
    // NaN and the infinities are accepted values, so a caller that needs a finite number must
    // check for itself.
    if (digits == "nan")
        return std::optional<float>(std::nanf(""));
    if (digits == "inf" || digits == "infinity")
        return std::optional<float>(negative ? -INFINITY : INFINITY);
    float number = 0;
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    auto [end, error] = std::from_chars(first, last, number);
    // The whole text must be consumed, so "1.5x" is refused, as is "1e50", which is beyond the
    // range of a float.
    if (digits.empty() || error != std::errc() || end != last)
        return support::fail("{}: invalid float literal", key);
    return std::optional<float>(negative ? -number : number);
}

support::Result<std::string> Query::required_text(std::string_view key) const {
    auto value = PW_TRY(text(key));
    // Only an absent key is refused: "path=" passes with an empty string.
    if (!value)
        return support::fail("missing field `{}`", key);
    return std::move(*value);
}

support::Result<std::uint32_t> Query::required_u32(std::string_view key) const {
    auto value = PW_TRY(u32(key));
    if (!value)
        return support::fail("missing field `{}`", key);
    return *value;
}

Response query_rejection(const support::Error& error) {
    return text_response(400, "Failed to deserialize query string: " + error.message());
}

// Gives the refusal to send, or nothing when the body is well-formed JSON. The media type is
// judged first, so a body of another type gets 415 without being parsed.
std::optional<Response> json_body_rejection(const Request& request) {
    if (!request.content_type || !is_json_media_type(*request.content_type))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    support::json::Reader syntax(request.body);
    auto value = syntax.read_value();
    // read_value stops after one value; finish then refuses anything that follows it.
    support::Status status = value ? syntax.finish() : support::Status(std::unexpected(value.error()));
    if (!status)
        return text_response(400, "Failed to parse the request body as JSON: " + status.error().message());
    return std::nullopt;
}

Response json_shape_rejection(const support::Error& error) {
    return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.message());
}

// Accepts one leading '+' and then decimal digits alone: "+7" is 7, while "-1", " 7", "++7" and
// "4294967296" (one above the maximum) give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Refuses whole ".." components and not the two dots as such: "a/../b" fails, "a..b" passes. An
// empty path passes as well.
bool is_safe_relative(std::string_view path) {
    if (path.starts_with('/') || holds_nul(path))
        return false;
    std::size_t start = 0;
    // The last component ends at the size of the path, which moves `start` one past it and ends
    // the loop. For "a/.." the parts tried are "a" (0 to 1) and ".." (2 to 4), and the second
    // refuses the path.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (path.substr(start, slash - start) == "..")
            return false;
        start = slash + 1;
    }
    return true;
}

Response ls_handler(const AppState&, const Request&) {
    std::string out;
    support::json::Writer w(out);
    // Relative paths resolve against the process's working directory, here as in the other file
    // routes, so it has to be the project root.
    write_entries(w, build_dir_tree(".", max_listing_depth));
    return json_response(std::move(out));
}

Response file_handler(const AppState& state, const Request& request) {
    auto path = Query::parse(request.query).required_text("path");
    if (!path)
        return query_rejection(path.error());
    if (!is_safe_relative(*path))
        return text_response(400, "invalid path");
    struct stat metadata;
    if (::stat(path->c_str(), &metadata) != 0)
        return errno == ENOENT ? text_response(404, "file not found")
                               : text_response(500, "could not read file");
    // The file is charged to the client budget before it is read: one that does not fit beside what the
    // service holds for other clients waits a moment for it to go out, then is refused. (Read afterwards,
    // a file that grew meanwhile counts only as it was.)
    Budget& budget = *state.client_budget;
    // The reservation is capped at the whole budget, as a larger request could never be met; the
    // read below has the same limit. The wait ends early once the request is abandoned.
    auto reserved = budget.reserve_waiting(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(metadata.st_size), budget.total()),
        budget_patience, [&] { return !abandoned(state, request); });
    if (!reserved || !*reserved)
        return text_response(503, "too many files are being sent at once; try again later");
    // Only a regular file is read, and opening never waits (a FIFO would hold the thread for ever).
    auto content = support::read_text_file(*path, budget.total());
    if (!content)
        return text_response(500, "could not read file");
    Response answer = text_response(200, std::move(*content));
    // The reservation moves into the answer, so the budget stays charged while the text is held
    // for sending and not just until this handler returns.
    answer.hold = std::make_shared<Budget::Reservation>(std::move(**reserved));
    return answer;
}

// The query, the body's encoding and the path are checked before anything is recorded or written,
// so a refused request changes nothing.
Response file_save_handler(const AppState& state, const Request& request) {
    auto path_text = Query::parse(request.query).required_text("path");
    if (!path_text)
        return query_rejection(path_text.error());
    if (!support::utf8::is_valid(request.body))
        return text_response(400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence");
    if (!is_safe_relative(*path_text))
        return text_response(400, "invalid path");
    const std::filesystem::path path(*path_text);

    // Recorded before the write, so the watcher's event for this write is already suppressed.
    std::filesystem::path parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    std::error_code error;
    // The parent is resolved and not the file, because canonical needs an existing path and the
    // file may be new. If the parent cannot be resolved, no save is recorded.
    const std::filesystem::path canonical_parent = std::filesystem::canonical(parent, error);
    const std::filesystem::path name = path.filename();
    if (!error && !name.empty() && name != "." && name != "..") {
        std::lock_guard lock(state.recent_saves->mutex);
        // Saving the same file again overwrites its time.
        state.recent_saves->saves[canonical_parent / name] = std::chrono::steady_clock::now();
    }

    // The new text goes to a temporary file beside the old one (with its mode) and replaces it whole, so
    // a failed save leaves the old text and a reader never sees part of the new one. A symbolic link
    // stays: the file it leads to is the one replaced.
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, error)) {
        if (auto resolved = std::filesystem::canonical(path, error); !error)
            target = std::move(resolved);
    }
    if (auto saved = support::write_file_atomically(target, request.body); !saved)
        return text_response(500, os_error_text(saved.error()));

    // The project file takes effect as soon as it is saved. Its fonts are loaded before the
    // configuration is published, so a failure in either step answers 422 and leaves the shared
    // configuration as it was, though the new text is already on disk.
    if (name == "pelliwarp.toml") {
        auto config = config::ProjectConfig::load("pelliwarp.toml");
        if (!config)
            return text_response(422, config.error().message());
        if (auto fonts = render::load_project_fonts(state.helper_program, config->font_directories,
                                                    config->font_aliases);
            !fonts)
            return text_response(422, fonts.error().message());
        {
            // The lock covers only the assignment and is released before the new configuration is
            // sent on.
            std::lock_guard lock(state.config->mutex);
            state.config->value = *config;
        }
        state.config_tx->send(*config);
    }
    return empty_response(204);
}

Response new_file_handler(const AppState&, const Request& request) {
    return create_item(request, false);
}

Response new_dir_handler(const AppState&, const Request& request) {
    return create_item(request, true);
}

} // namespace server::service
