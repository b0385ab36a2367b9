/*
 * Checks the logger from filter text to finished line: which events pass, when their arguments are
 * evaluated, how fields, colour and spans are laid out, and whether lines from several threads
 * stay intact. Most logging tests install a logger through one helper, which fixes the clock and
 * collects output in a string, so whole lines can be compared exactly. The installed logger is
 * shared by the process, and installing another replaces its filter and sink.
 */
#include "support/log.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace log = support::log;
using log::Level;
using log::LevelFilter;

namespace {

// 2026-12-17T04:31:02.123456Z
std::chrono::system_clock::time_point fixed_time() {
    // The count is in microseconds since the Unix epoch, so its last six digits, 123456, are the
    // fraction seen in every expected line.
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1797481862123456));
}

// Installs a logger that appends every line to `lines`, relying on the logger to serialise calls.
void capture(std::string& lines, std::string_view filter = "debug", bool ansi = false) {
    log::Options options;
    options.filter = log::Filter::parse(filter).value();
    options.ansi = ansi;
    // The sink holds a reference, so the string must outlive every event logged through this
    // logger.
    options.sink = [&lines](std::string_view line) { lines += line; };
    options.clock = fixed_time;
    log::install(std::move(options));
}

} // namespace

// Runs first in its own process (ctest runs each test alone), before anything is installed.
TEST(Log, EventsBeforeInstallGoNowhere) {
    // The counter stays 0 only if the macro skips its field expressions, not merely the output,
    // when no logger is installed.
    int evaluated = 0;
    PW_LOG_ERROR("server", "lost", ("n", ++evaluated));
    EXPECT_EQ(evaluated, 0);
}

TEST(Log, FilterTable) {
    struct Query {
        std::string_view target;
        LevelFilter level;
    };
    struct Case {
        const char* variable; // null: unset
        std::vector<Query> queries;
        LevelFilter max;
    };
    // One bad entry discards the whole variable: "info,engine=loud" gives server Debug, not Info.
    // A target matches itself and its children at a "::" boundary, so engine=trace covers
    // engine::avalue but not engineering, which is Off for lack of a default. The most specific
    // entry wins whatever the order, and for a repeated target the last one does. The maximum is
    // the most verbose level among the entries, so "engine::eval=warn,engine=debug,error" gives
    // Debug.
    const Case cases[] = {
        {nullptr, {{"engine::eval", LevelFilter::Debug}, {"server", LevelFilter::Debug}}, LevelFilter::Debug},
        {"", {{"server", LevelFilter::Debug}}, LevelFilter::Debug},
        {"verbose", {{"server", LevelFilter::Debug}}, LevelFilter::Debug},
        {"info,engine=loud", {{"server", LevelFilter::Debug}}, LevelFilter::Debug},
        {"engine::=info", {{"engine", LevelFilter::Debug}}, LevelFilter::Debug},
        {"=info", {{"engine", LevelFilter::Debug}}, LevelFilter::Debug},
        {"engine eval=info", {{"engine", LevelFilter::Debug}}, LevelFilter::Debug},
        {"WARN", {{"server", LevelFilter::Warn}, {"engine::eval", LevelFilter::Warn}}, LevelFilter::Warn},
        {"off", {{"server", LevelFilter::Off}}, LevelFilter::Off},
        {"engine=trace",
         {{"engine", LevelFilter::Trace},
          {"engine::avalue", LevelFilter::Trace},
          {"engineering", LevelFilter::Off},
          {"server", LevelFilter::Off}},
         LevelFilter::Trace},
        {"info, engine=Trace ,engine::eval=warn,renderer_core::glyph_cache=off,",
         {{"engine::avalue", LevelFilter::Trace},
          {"engine::eval", LevelFilter::Warn},
          {"engine::evaluation", LevelFilter::Trace},
          {"renderer_core::glyph_cache", LevelFilter::Off},
          {"renderer_core::image_cache", LevelFilter::Info}},
         LevelFilter::Trace},
        {"engine::eval=warn,engine=debug,error", {{"engine::eval", LevelFilter::Warn}}, LevelFilter::Debug},
        {"server=info,server=trace", {{"server", LevelFilter::Trace}}, LevelFilter::Trace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        auto filter = log::Filter::from_variable(c.variable);
        for (const auto& q : c.queries) {
            SCOPED_TRACE(q.target);
            EXPECT_EQ(filter.level_for(q.target), q.level);
        }
        EXPECT_EQ(filter.max_level(), c.max);
    }
    auto debug = log::Filter::from_variable(nullptr);
    // The threshold is inclusive: at Debug, a Debug event passes and a Trace event does not.
    EXPECT_TRUE(debug.enabled(Level::Debug, "engine::eval"));
    EXPECT_FALSE(debug.enabled(Level::Trace, "engine::eval"));
}

TEST(Log, ColourFollowsNoColor) {
    struct Case {
        const char* no_color; // null: unset
        bool ansi;
    };
    // Only whether the value is non-empty counts, not what it says, so "false" turns colour off
    // just as "1" does.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
        if (c.no_color)
            setenv("NO_COLOR", c.no_color, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(log::options_from_environment().ansi, c.ansi);
    }
    // The environment belongs to the whole process, so the last case's value must not remain for
    // later code.
    unsetenv("NO_COLOR");
}

TEST(Log, LineLayout) {
    std::string plain, coloured;
    capture(plain);
    std::string_view dir = "out";
    // String fields are quoted, while display() writes its text bare. The level is right-aligned
    // to five columns, which is why two spaces precede INFO.
    PW_LOG_INFO("server::render", "rendered frames", ("count", 10), ("dir", dir), ("scale", 0.5),
                ("ok", true), ("note", log::display("as text")));
    EXPECT_EQ(plain, "2026-12-17T04:31:02.123456Z  INFO server::render: rendered frames count=10 dir=\"out\" "
                     "scale=0.5 ok=true note=as text\n");

    capture(coloured, "debug", true);
    PW_LOG_WARN("server", "slow", ("ms", -3));
    // The codes are 2 for dim, 3 for italic, 33 for yellow and 0 for reset. The level's padding
    // space lies inside the yellow part, and the message and field value carry no styling.
    EXPECT_EQ(coloured, "\x1b[2m2026-12-17T04:31:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mserver\x1b[0m"
                        "\x1b[2m:\x1b[0m slow \x1b[3mms\x1b[0m\x1b[2m=\x1b[0m-3\n");
}

TEST(Log, DisabledEventsEvaluateNothing) {
    std::string lines;
    capture(lines, "info,engine=trace");
    int evaluated = 0;
    // If the hidden event evaluated its field, the shown lines would read n=2 and n=4 and the
    // counter would end at 4. The second pass runs the same call sites again, after their first
    // decision has been made.
    for (int i = 0; i < 2; ++i) {
        PW_LOG_DEBUG("server", "hidden", ("n", ++evaluated));
        PW_LOG_TRACE("engine::avalue", "shown", ("n", ++evaluated));
    }
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(lines, "2026-12-17T04:31:02.123456Z TRACE engine::avalue: shown n=1\n"
                     "2026-12-17T04:31:02.123456Z TRACE engine::avalue: shown n=2\n");

    // A new logger re-decides every call site.
    lines.clear();
    capture(lines, "off");
    PW_LOG_ERROR("server", "dropped");
    capture(lines, "server=error");
    PW_LOG_ERROR("server", "kept");
    EXPECT_EQ(lines, "2026-12-17T04:31:02.123456Z ERROR server: kept\n");
}

TEST(Log, SpansPrefixEventsOfTheirThread) {
    std::string lines;
    capture(lines);
    {
        // The span lasts as long as this local variable, so it has to be named; a discarded result
        // would end the span before the events below.
        auto frame = PW_SPAN_DEBUG("engine::eval", "frame", ("frame", 3));
        {
            // Trace is below the debug filter, so this span is left out of the prefix, yet the
            // page span opened after it still nests under frame.
            auto node = PW_SPAN_TRACE("engine::eval", "node.eval", ("id", 4));
            auto plain = PW_SPAN_INFO("renderer_pdf", "page");
            PW_LOG_DEBUG("engine::eval", "evaluated", ("kind", "rect"));
            // Spans belong to the thread that opened them, so this line has no prefix although two
            // are open here. Joining at once fixes its place in the output.
            std::thread([] { PW_LOG_INFO("renderer_core::image_cache", "loaded"); }).join();
        }
        PW_LOG_DEBUG("engine::eval", "done");
    }
    PW_LOG_DEBUG("engine::eval", "outside");
    EXPECT_EQ(lines,
              "2026-12-17T04:31:02.123456Z DEBUG frame{frame=3}:page: engine::eval: evaluated kind=\"rect\"\n"
              "2026-12-17T04:31:02.123456Z  INFO renderer_core::image_cache: loaded\n"
              "2026-12-17T04:31:02.123456Z DEBUG frame{frame=3}: engine::eval: done\n"
              "2026-12-17T04:31:02.123456Z DEBUG engine::eval: outside\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    std::string lines;
    capture(lines);
    constexpr int threads = 8, events = 200;
    // A long payload makes each line over 300 characters, so pieces of two lines mixed together
    // would break the head or tail check below.
    std::string payload(300, 'x');
    std::vector<std::thread> workers;
    // The thread number is captured by copy because the loop changes it while earlier workers are
    // still running.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < events; ++i)
                PW_LOG_INFO("server", "tick", ("thread", t), ("payload", payload));
        });
    // The string may be read only after every worker has finished, since the sink appends to it
    // from their threads.
    for (auto& worker : workers)
        worker.join();

    int counts[threads] = {};
    std::string_view rest = lines;
    std::string_view head = "2026-12-17T04:31:02.123456Z  INFO server: tick thread=";
    std::string tail = " payload=\"" + payload + "\"";
    while (!rest.empty()) {
        auto end = rest.find('\n');
        // These checks end the test on the first bad line, because the slicing and indexing that
        // follow rely on them.
        ASSERT_NE(end, std::string_view::npos);
        auto line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        ASSERT_TRUE(line.starts_with(head)) << line;
        ASSERT_TRUE(line.ends_with(tail)) << line;
        // What remains between head and tail is the thread number. It must be one digit to serve
        // as an index, so "7" adds to counts[7], and the thread count must stay at ten or fewer.
        auto t = line.substr(head.size(), line.size() - head.size() - tail.size());
        ASSERT_EQ(t.size(), 1u) << line;
        ++counts[t[0] - '0'];
    }
    // Exactly 200 lines per thread shows that none was lost or written twice.
    for (int count : counts)
        EXPECT_EQ(count, events);
}
