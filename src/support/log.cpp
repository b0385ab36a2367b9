/*
 * Decides which log events are wanted, builds each event's line and writes it to the logger's sink
 * or to stdout. A filter, parsed from text such as an environment variable, maps a target to a
 * level. Installing a logger publishes it through an atomic pointer and then raises a generation
 * number, with which call sites store their cached decision. An event line holds on to the logger
 * it found when constructed, collects its text privately and takes the logger's lock just for the
 * final write. Span text lives in a per-thread prefix that is copied into the lines built on that
 * thread.
 */
#include "support/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "support/debug_text.hpp"

namespace support::log {

namespace {

constexpr std::string_view ansi_reset = "\x1b[0m";
constexpr std::string_view ansi_bold = "\x1b[1m";
constexpr std::string_view ansi_dim = "\x1b[2m";
constexpr std::string_view ansi_italic = "\x1b[3m";

std::string_view trim(std::string_view text) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Matches whole names, ignoring ASCII case, so WARN and warn are equal. Blanks are not removed
// here; callers trim first.
std::optional<LevelFilter> parse_level(std::string_view text) {
    struct Name {
        std::string_view name;
        LevelFilter level;
    };
    static constexpr Name names[] = {{"off", LevelFilter::Off},     {"error", LevelFilter::Error},
                                     {"warn", LevelFilter::Warn},   {"info", LevelFilter::Info},
                                     {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
    for (const auto& [name, level] : names) {
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = name[i] == (text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]);
        if (same)
            return level;
    }
    return std::nullopt;
}

// A module path: identifiers joined by "::".
bool valid_target(std::string_view target) {
    // `segment` counts the characters since the last separator, which rules out empty identifiers:
    // a::b passes, while a:b, ::a, a:: and a:::b fail.
    if (target.empty())
        return false;
    std::size_t segment = 0;
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == ':') {
            if (segment == 0 || i + 1 >= target.size() || target[i + 1] != ':')
                return false;
            ++i;
            segment = 0;
            continue;
        }
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word)
            return false;
        ++segment;
    }
    return segment > 0;
}

// A prefix must end at a path boundary: net covers net and net::tcp, but not network.
bool covers(std::string_view prefix, std::string_view target) {
    return target.starts_with(prefix) &&
           (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

void write_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

// Parses comma-separated directives, either a bare level or target=level. For
// "warn,net::tcp=debug" the default becomes warn and net::tcp gets debug. Without a bare level,
// targets that no directive covers are off; with several, the last one counts. Empty directives
// are skipped, but one malformed directive rejects the whole text, as does a text holding no
// directive at all.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    filter.default_level_ = LevelFilter::Off;
    bool any = false;
    while (true) {
        auto comma = text.find(',');
        auto directive = trim(text.substr(0, comma));
        if (!directive.empty()) {
            any = true;
            auto equals = directive.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level(directive);
                if (!level)
                    return std::nullopt;
                filter.default_level_ = *level;
            } else {
                auto target = trim(directive.substr(0, equals));
                auto level = parse_level(trim(directive.substr(equals + 1)));
                if (!valid_target(target) || !level)
                    return std::nullopt;
                filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    if (!any)
        return std::nullopt;
    return filter;
}

// An unset variable, a blank one and one that does not parse all give the default-constructed
// filter.
Filter Filter::from_variable(const char* value) {
    if (value == nullptr)
        return Filter();
    return parse(value).value_or(Filter());
}

LevelFilter Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    // The longest covering target wins. Two of equal length that both cover this target must be
    // the same text, and >= then lets the later directive override the earlier one.
    for (const auto& directive : directives_)
        if (covers(directive.target, target) && (!best || directive.target.size() >= best->target.size()))
            best = &directive;
    return best ? best->level : default_level_;
}

// An upper bound on what `level_for` can return for any target, because it takes in the default
// and every directive.
LevelFilter Filter::max_level() const {
    LevelFilter max = default_level_;
    for (const auto& directive : directives_)
        max = std::max(max, directive.level);
    return max;
}

Options options_from_environment() {
    Options options;
    options.filter = Filter::from_variable(std::getenv("PELLIWARP_LOG"));
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, so colour stays on.
    options.ansi = no_color == nullptr || *no_color == '\0';
    return options;
}

namespace detail {

// `install` fills the first four members before publishing the logger, and they are read without a
// lock afterwards. The mutex covers output only, so a custom clock may be called from several
// threads at once. The sink runs with the mutex held and must not log through the same logger, as
// the mutex is not recursive.
struct Logger {
    Filter filter;
    bool ansi;
    Sink sink;
    Clock clock;
    std::mutex write_mutex;
};

std::atomic<std::uint8_t> max_level{0};
std::atomic<std::uint32_t> generation{0};

namespace {

std::atomic<Logger*> current_logger{nullptr};

Logger* acquire_logger() {
    return current_logger.load(std::memory_order_acquire);
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto seconds = micros / 1000000;
    auto fraction = micros % 1000000;
    // Division truncates towards zero, so times before the epoch need a borrow: -1 microsecond
    // becomes second -1 with fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // gmtime_r fills a local buffer; std::gmtime may share one between threads.
    gmtime_r(&whole, &utc);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

void append_styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
    if (ansi)
        out += style;
    out += text;
    if (ansi)
        out += ansi_reset;
}

} // namespace

bool register_callsite(const Callsite& callsite) {
    // The generation must be read before the logger. If an install comes in between, the new
    // logger's decision is stored under the old number and looks stale; the opposite order could
    // label an old decision as current.
    std::uint32_t current = generation.load(std::memory_order_acquire);
    Logger* logger = acquire_logger();
    bool on = logger != nullptr && logger->filter.enabled(callsite.level, callsite.target);
    // The lowest bit holds the decision and the bits above it the generation: generation 3 gives 7
    // when enabled and 6 when not.
    callsite.interest.store(current << 1 | (on ? 1u : 0u), std::memory_order_relaxed);
    return on;
}

void append_signed(std::string& out, long long value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_unsigned(std::string& out, unsigned long long value) {
    fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_f64(std::string& out, double value) {
    debug_text::append_f64(out, value);
}
void append_f32(std::string& out, float value) {
    debug_text::append_f32(out, value);
}
void append_quoted(std::string& out, std::string_view text) {
    debug_text::append_quoted(out, text);
}

// Without a logger the text starts empty and `finish` discards whatever was added. The initialiser
// of `ansi_` reads `logger_`, so `logger_` must be declared first in the class.
EventLine::EventLine(const Callsite& callsite) : logger_(acquire_logger()), ansi_(logger_ && logger_->ansi) {
    if (!logger_)
        return;
    text_.reserve(160);
    auto now = logger_->clock ? logger_->clock() : std::chrono::system_clock::now();
    if (ansi_)
        text_ += ansi_dim;
    append_timestamp(text_, now);
    if (ansi_)
        text_ += ansi_reset;
    text_ += ' ';
    // Both tables are indexed by the numeric value of the level and must stay in step with it. The
    // names are padded to five characters so that the text after them lines up.
    static constexpr std::string_view level_names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    static constexpr std::string_view level_styles[] = {"",         "\x1b[31m", "\x1b[33m",
                                                        "\x1b[32m", "\x1b[34m", "\x1b[35m"};
    auto index = static_cast<std::size_t>(callsite.level);
    append_styled(text_, ansi_, level_styles[index], level_names[index]);
    text_ += ' ';
    const std::string& spans = span_prefix();
    if (!spans.empty()) {
        text_ += spans;
        text_ += ' ';
    }
    append_styled(text_, ansi_, ansi_dim, callsite.target);
    append_styled(text_, ansi_, ansi_dim, ":");
    text_ += ' ';
}

void EventLine::message(std::string_view message) {
    text_ += message;
}

void EventLine::begin_field(std::string_view name) {
    text_ += ' ';
    append_styled(text_, ansi_, ansi_italic, name);
    append_styled(text_, ansi_, ansi_dim, "=");
}

void EventLine::finish() {
    if (!logger_)
        return;
    text_ += '\n';
    // The line, newline included, is complete before the lock is taken, so lines from different
    // threads cannot mix and formatting does not hold up other writers.
    std::lock_guard lock(logger_->write_mutex);
    if (logger_->sink)
        logger_->sink(text_);
    else
        write_stdout(text_);
}

// Returns the calling thread's own string by reference, so changes made through it show up in
// later lines of this thread and need no lock.
std::string& span_prefix() {
    thread_local std::string prefix;
    return prefix;
}

bool current_ansi() {
    Logger* logger = acquire_logger();
    return logger && logger->ansi;
}

// Together with the two functions below this builds name{a=1 b=2}: or, without fields, name: with
// the caller appending each value after its field name. `has_fields` must be the same here and in
// `close_span`, or the braces do not match.
void open_span(std::string& prefix, bool ansi, std::string_view name, bool has_fields) {
    append_styled(prefix, ansi, ansi_bold, name);
    if (has_fields)
        append_styled(prefix, ansi, ansi_bold, "{");
}

void span_field_name(std::string& prefix, bool ansi, std::string_view name, bool first) {
    if (!first)
        prefix += ' ';
    append_styled(prefix, ansi, ansi_italic, name);
    append_styled(prefix, ansi, ansi_dim, "=");
}

void close_span(std::string& prefix, bool ansi, bool has_fields) {
    if (has_fields)
        append_styled(prefix, ansi, ansi_bold, "}");
    append_styled(prefix, ansi, ansi_dim, ":");
}

} // namespace detail

void install(Options options) {
    // Loggers stay reachable from this list for the life of the process: a thread may still be writing
    // through the one being replaced.
    static auto* installed = new std::vector<std::unique_ptr<detail::Logger>>();
    static std::mutex install_mutex;
    std::lock_guard lock(install_mutex);
    auto logger = std::make_unique<detail::Logger>();
    logger->filter = std::move(options.filter);
    logger->ansi = options.ansi;
    logger->sink = std::move(options.sink);
    logger->clock = std::move(options.clock);
    // Taken before the pointer is published, while no other thread can reach this logger.
    auto max = static_cast<std::uint8_t>(logger->filter.max_level());
    detail::current_logger.store(logger.get(), std::memory_order_release);
    installed->push_back(std::move(logger));
    detail::max_level.store(max, std::memory_order_relaxed);
    // Raised last: a thread that reads the new generation with acquire order is then certain to
    // see the new logger pointer as well.
    detail::generation.fetch_add(1, std::memory_order_acq_rel);
}

// Later calls do nothing, but a first call made after `install` replaces the logger installed
// there.
void init() {
    static std::once_flag once;
    std::call_once(once, [] { install(options_from_environment()); });
}

} // namespace support::log
