#pragma once
// Structured logging: events with a level, a target (the module path, "server::render"), a message and
// named fields, written one line each to standard output:
//
//   2026-12-17T04:31:02.123456Z  INFO frame{frame=3}: server::render: rendered frames count=10 dir="out"
//
// Spans name a scope of work on one thread; every event inside shows them before its target.
//
//   PW_LOG_INFO("server::render", "rendered frames", ("count", n), ("dir", path));
//   auto span = PW_SPAN_DEBUG("engine::eval", "frame", ("frame", f));
//
// A disabled event or span costs one relaxed load and a compare (events above the most verbose level the
// filter lets through) or a cached per-callsite decision; its field expressions are not evaluated.
// Events before init() (or install()) go nowhere.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

namespace support::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The most verbose level let through; Off lets nothing through. Shares Level's values.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// Directives "target=level" and a bare "level" (the default for targets no directive names), separated by
// commas. The directive with the longest target that is a module-path prefix of the event's target wins
// ("engine" covers "engine::eval", not "engineering"); the last of equal targets wins. Levels are
// case-insensitive: trace, debug, info, warn, error, off.
class Filter {
public:
    // DEBUG and above for every target.
    Filter() = default;

    // None when any directive is invalid or there is none at all.
    static std::optional<Filter> parse(std::string_view text);
    // The filter variable's value (null when unset): parsed when set and valid, else the default.
    static Filter from_variable(const char* value);

    LevelFilter level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const {
        return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(level_for(target));
    }
    LevelFilter max_level() const;

private:
    struct Directive {
        std::string target;
        LevelFilter level;
    };
    LevelFilter default_level_ = LevelFilter::Debug;
    std::vector<Directive> directives_;
};

// Receives each whole line, newline included, one call per line; calls never overlap.
using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
    Filter filter;
    bool ansi = true; // colour the level, dim the target, italicise field names
    Sink sink;        // empty: standard output
    Clock clock;      // empty: the system clock
};

// Filter from PELLIWARP_LOG; colours unless NO_COLOR is set to a non-empty value; standard output.
Options options_from_environment();

// Installs the process's logger from the environment; later calls do nothing.
void init();

// Replaces the process's logger (tools and tests; main uses init). Loggers are never freed, so a
// thread that still holds the old one finishes its line safely.
void install(Options options);

// One per event or span site in the code, so the filter's decision is made once per site.
struct Callsite {
    std::string_view target;
    Level level;
    mutable std::atomic<std::uint32_t> interest{0}; // generation << 1 | enabled
};

namespace detail {
extern std::atomic<std::uint8_t> max_level;
extern std::atomic<std::uint32_t> generation;
bool register_callsite(const Callsite& callsite);
} // namespace detail

inline bool enabled(const Callsite& callsite) {
    if (static_cast<std::uint8_t>(callsite.level) > detail::max_level.load(std::memory_order_relaxed))
        return false;
    std::uint32_t interest = callsite.interest.load(std::memory_order_relaxed);
    if ((interest >> 1) == detail::generation.load(std::memory_order_relaxed))
        return (interest & 1) != 0;
    return detail::register_callsite(callsite);
}

// A field value shown with fmt's "{}" instead of its debug form (texts then print without quotes).
template <class T> struct Display { const T& value; };
template <class T> Display<T> display(const T& value) {
    return {value};
}

template <class T> struct Field {
    std::string_view name;
    const T& value;
};
template <class T> Field<T> field(std::string_view name, const T& value) {
    return {name, value};
}

namespace detail {

struct Logger;

template <class T> struct IsDisplay : std::false_type {};
template <class T> struct IsDisplay<Display<T>> : std::true_type {};

void append_signed(std::string& out, long long value);
void append_unsigned(std::string& out, unsigned long long value);
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
void append_quoted(std::string& out, std::string_view text);

// Texts and paths print quoted and escaped, numbers and bools plainly.
template <class T> void append_value(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        append_signed(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        append_unsigned(out, value);
    } else if constexpr (std::is_same_v<T, float>) {
        append_f32(out, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        append_f64(out, static_cast<double>(value));
    } else if constexpr (std::is_enum_v<T>) {
        append_value(out, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        append_quoted(out, std::string_view(value));
    } else if constexpr (requires {
                             value.native();
                             value.string();
                         }) {
        append_quoted(out, value.string()); // std::filesystem::path, without including <filesystem>
    } else if constexpr (IsDisplay<T>::value) {
        if constexpr (requires {
                          value.value.native();
                          value.value.string();
                      })
            out += value.value.string();
        else
            fmt::format_to(std::back_inserter(out), "{}", value.value);
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

// Writes one event line: the header in the constructor, then the message and fields, then finish().
class EventLine {
public:
    explicit EventLine(const Callsite& callsite);
    void message(std::string_view message);
    template <class T> void field(const Field<T>& field) {
        begin_field(field.name);
        append_value(text_, field.value);
    }
    void finish();

private:
    void begin_field(std::string_view name);
    Logger* logger_;
    bool ansi_;
    std::string text_;
};

template <class... T>
void emit(const Callsite& callsite, std::string_view message, const Field<T>&... fields) {
    EventLine line(callsite);
    line.message(message);
    (line.field(fields), ...);
    line.finish();
}

// The thread's entered spans, already formatted.
std::string& span_prefix();
bool current_ansi();
void open_span(std::string& prefix, bool ansi, std::string_view name, bool has_fields);
void span_field_name(std::string& prefix, bool ansi, std::string_view name, bool first);
void close_span(std::string& prefix, bool ansi, bool has_fields);

} // namespace detail

// Entered from construction to destruction on the constructing thread; made by the PW_SPAN_* macros.
// Neither copied nor moved, so spans nest strictly. The thread's spans are one text that each span
// extends and restores, so a span must not be held across a coroutine suspension point.
class Span {
public:
    Span() = default;
    template <class... T> Span(const Callsite&, std::string_view name, const Field<T>&... fields) {
        std::string& prefix = detail::span_prefix();
        restore_length_ = prefix.size();
        bool ansi = detail::current_ansi();
        constexpr bool has_fields = sizeof...(T) > 0;
        detail::open_span(prefix, ansi, name, has_fields);
        bool first = true;
        ((detail::span_field_name(prefix, ansi, fields.name, first),
          detail::append_value(prefix, fields.value), first = false),
         ...);
        (void)first;
        detail::close_span(prefix, ansi, has_fields);
        entered_ = true;
    }
    ~Span() {
        if (entered_)
            detail::span_prefix().resize(restore_length_);
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    std::size_t restore_length_ = 0;
    bool entered_ = false;
};

} // namespace support::log

// Turns ("name", value), ("name2", value2) into field("name", value), field("name2", value2).
#define PW_LOG_PARENS_ ()
#define PW_LOG_EXPAND_(...) PW_LOG_EXPAND3_(PW_LOG_EXPAND3_(PW_LOG_EXPAND3_(PW_LOG_EXPAND3_(__VA_ARGS__))))
#define PW_LOG_EXPAND3_(...) PW_LOG_EXPAND2_(PW_LOG_EXPAND2_(PW_LOG_EXPAND2_(PW_LOG_EXPAND2_(__VA_ARGS__))))
#define PW_LOG_EXPAND2_(...) PW_LOG_EXPAND1_(PW_LOG_EXPAND1_(PW_LOG_EXPAND1_(PW_LOG_EXPAND1_(__VA_ARGS__))))
#define PW_LOG_EXPAND1_(...) __VA_ARGS__
#define PW_LOG_FIELDS_(...) __VA_OPT__(PW_LOG_EXPAND_(PW_LOG_FIELDS_STEP_(__VA_ARGS__)))
#define PW_LOG_FIELDS_STEP_(pair, ...)                                                                       \
    ::support::log::field pair __VA_OPT__(, PW_LOG_FIELDS_AGAIN_ PW_LOG_PARENS_(__VA_ARGS__))
#define PW_LOG_FIELDS_AGAIN_() PW_LOG_FIELDS_STEP_

#define PW_LOG_EVENT_(level_, target_, message_, ...)                                                        \
    do {                                                                                                     \
        static constinit ::support::log::Callsite pw_log_callsite_{target_, level_};                         \
        if (::support::log::enabled(pw_log_callsite_))                                                       \
            ::support::log::detail::emit(pw_log_callsite_,                                                   \
                                         message_ __VA_OPT__(, PW_LOG_FIELDS_(__VA_ARGS__)));                \
    } while (0)

#define PW_LOG_TRACE(...) PW_LOG_EVENT_(::support::log::Level::Trace, __VA_ARGS__)
#define PW_LOG_DEBUG(...) PW_LOG_EVENT_(::support::log::Level::Debug, __VA_ARGS__)
#define PW_LOG_INFO(...) PW_LOG_EVENT_(::support::log::Level::Info, __VA_ARGS__)
#define PW_LOG_WARN(...) PW_LOG_EVENT_(::support::log::Level::Warn, __VA_ARGS__)
#define PW_LOG_ERROR(...) PW_LOG_EVENT_(::support::log::Level::Error, __VA_ARGS__)

#define PW_SPAN_(level_, target_, name_, ...)                                                                \
    [&]() -> ::support::log::Span {                                                                          \
        static constinit ::support::log::Callsite pw_log_callsite_{target_, level_};                         \
        if (!::support::log::enabled(pw_log_callsite_))                                                      \
            return ::support::log::Span();                                                                   \
        return ::support::log::Span(pw_log_callsite_, name_ __VA_OPT__(, PW_LOG_FIELDS_(__VA_ARGS__)));      \
    }()

#define PW_SPAN_TRACE(...) PW_SPAN_(::support::log::Level::Trace, __VA_ARGS__)
#define PW_SPAN_DEBUG(...) PW_SPAN_(::support::log::Level::Debug, __VA_ARGS__)
#define PW_SPAN_INFO(...) PW_SPAN_(::support::log::Level::Info, __VA_ARGS__)
#define PW_SPAN_WARN(...) PW_SPAN_(::support::log::Level::Warn, __VA_ARGS__)
#define PW_SPAN_ERROR(...) PW_SPAN_(::support::log::Level::Error, __VA_ARGS__)
