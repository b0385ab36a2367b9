// Helper processes: work that never ends, grows without bound or crashes costs its call one error; the
// pool kills and reaps that helper, keeps serving with a new one, and leaves no process behind, also when
// the process that owns it is ended by a signal.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "common/eventually.hpp"
#include "support/helpers.hpp"

namespace {

using namespace std::chrono_literals;

support::HelperOptions stand_in(std::size_t count = 1) {
    return {.program = HELPER_STAND_IN, .arguments = {}, .count = count, .deadline = 3s};
}

support::Result<std::string> ask(support::HelperPool& pool, std::string request, std::uint64_t tag = 0) {
    return pool.call("the work", tag, [&](bool) { return request; });
}

// Gone for good: no such process, or one that has ended and waits only for its reaper.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    stat >> id >> name >> state;
    return state == "Z" || state == "X";
}

// Every child of this process has been reaped.
bool no_children_left() {
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(HelperPool, HostileWorkCostsOneErrorAndTheHelperIsReplaced) {
    struct Case {
        std::string request;
        std::string error; // the whole error, or its start
    };
    const Case cases[] = {
        {"spin", "spinning takes more than the limit of 1 s of processor time"},
        {"grow", "the process holds more than the limit of 256 MiB of memory"},
        {"sleep", "the work takes more than the limit of 3 s"},
        {"crash", "the work failed: its helper process ended by signal 6"},
        {"quit", "the work failed: its helper process exited with status 0"},
        {"fail", "no such work: fail"},
    };
    support::HelperPool pool(stand_in());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto before = ask(pool, "pid");
        ASSERT_TRUE(before) << before.error().message();
        const auto started = std::chrono::steady_clock::now();
        const auto failed = ask(pool, c.request);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with(c.error)) << failed.error().message();
        // The pool goes on serving; a helper that failed its work without ending it is kept.
        const auto after = ask(pool, "pid");
        ASSERT_TRUE(after) << after.error().message();
        const pid_t old = std::stoi(*before);
        EXPECT_EQ(*after == *before, c.request == "fail");
        if (c.request != "fail") {
            EXPECT_TRUE(ended(old));
        }
        EXPECT_EQ(pool.running(), 1u);
    }
}

TEST(HelperPool, RequestsKnowWhatTheirHelperHolds) {
    support::HelperPool pool(stand_in());
    std::vector<bool> known;
    const auto call = [&](std::string request, std::uint64_t tag) {
        return pool.call("the work", tag, [&](bool holds) {
            known.push_back(holds);
            return request;
        });
    };
    ASSERT_TRUE(call("echo:a", 7));
    ASSERT_TRUE(call("echo:b", 7)); // held
    ASSERT_TRUE(call("echo:c", 8)); // another tag
    ASSERT_FALSE(call("crash", 8)); // a new helper follows
    ASSERT_TRUE(call("echo:d", 8)); // new: holds nothing
    ASSERT_FALSE(call("fail", 8));  // an error answer: its holdings are not trusted
    ASSERT_TRUE(call("echo:e", 8));
    ASSERT_TRUE(call("echo:f", 0)); // tag 0 is never held
    ASSERT_TRUE(call("echo:g", 0));
    EXPECT_EQ(known, (std::vector<bool>{false, true, false, true, false, true, false, false, false}));
}

// Notes reach the caller while the work goes on, each starting the deadline afresh: work that reports
// every 100 ms outlasts a deadline of 500 ms twice over; silence ends the call.
TEST(HelperPool, NotesKeepLongWorkAliveAndReachTheCaller) {
    support::HelperOptions options = stand_in();
    options.deadline = 500ms;
    support::HelperPool pool(options);
    std::vector<int> notes;
    const auto started = std::chrono::steady_clock::now();
    const auto answer = pool.call(
        "the work", 0, [](bool) { return std::string("notes:20"); }, nullptr,
        [&](std::string_view note) { notes.push_back(std::stoi(std::string(note))); });
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "done");
    EXPECT_GT(std::chrono::steady_clock::now() - started, 900ms);
    ASSERT_EQ(notes.size(), 20u);
    std::sort(notes.begin(), notes.end());
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(notes[static_cast<std::size_t>(i)], i + 1);
    // A note outside a call is not sent; nor is an answer left for the next call.
    EXPECT_FALSE(support::send_helper_note("stray"));
    EXPECT_EQ(ask(pool, "echo:next").value(), "next");
    const auto silent = ask(pool, "sleep");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message(), "the work takes more than the limit of 0.5 s");
}

TEST(HelperPool, ANewSetupReplacesTheHelpers) {
    support::HelperPool pool(stand_in());
    pool.set_setup("first");
    EXPECT_EQ(ask(pool, "setup").value(), "first");
    const std::string first_pid = ask(pool, "pid").value();
    pool.set_setup("second");
    EXPECT_EQ(ask(pool, "setup").value(), "second");
    EXPECT_NE(ask(pool, "pid").value(), first_pid);
    EXPECT_TRUE(ended(std::stoi(first_pid)));
}

// Stopping ends a call that waits on a hung helper at once, and every later call; destroying the pool
// reaps every helper.
TEST(HelperPool, StopEndsWaitingCallsAndNothingIsLeft) {
    {
        support::HelperPool pool(stand_in(3));
        std::vector<std::thread> callers;
        std::atomic<int> given_up{0};
        for (int i = 0; i < 3; ++i)
            callers.emplace_back([&] {
                const auto answer = ask(pool, "sleep");
                if (!answer && answer.error().message().find("given up") != std::string::npos)
                    ++given_up;
            });
        ASSERT_TRUE(test_common::eventually([&] { return pool.running() == 3; }, 10s, 10ms));
        std::this_thread::sleep_for(200ms);
        const auto started = std::chrono::steady_clock::now();
        pool.stop();
        for (auto& caller : callers)
            caller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(given_up.load(), 3);
        EXPECT_FALSE(ask(pool, "echo:late"));
        EXPECT_EQ(pool.running(), 0u);
    }
    EXPECT_TRUE(no_children_left());
}

// Many calls from several threads, a third of them hostile: each hostile one fails alone, the others
// are answered, the helpers never outnumber the pool, and none is left at the end.
TEST(HelperPool, SoakOfGoodAndHostileWork) {
    {
        support::HelperPool pool(stand_in(2));
        std::atomic<int> answered{0};
        std::atomic<int> failed{0};
        std::atomic<std::size_t> most{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const bool hostile = (i + t) % 3 == 0;
                    const std::string text = std::to_string(t * 100 + i);
                    const auto answer = ask(pool, hostile ? (i % 2 ? "crash" : "quit") : "echo:" + text);
                    if (hostile ? !answer : answer && *answer == text)
                        ++(hostile ? failed : answered);
                    std::size_t running = pool.running();
                    for (std::size_t seen = most.load();
                         running > seen && !most.compare_exchange_weak(seen, running);) {
                    }
                }
            });
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(answered.load() + failed.load(), 120);
        EXPECT_EQ(failed.load(), 40);
        EXPECT_LE(most.load(), 2u);
    }
    EXPECT_TRUE(no_children_left());
}

// A process ended by SIGTERM while its helper works takes the helper with it.
TEST(HelperPool, HelpersDieWithTheirProcess) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::close(report[0]);
        support::HelperPool pool(stand_in());
        const std::string pid = ask(pool, "pid").value_or("0") + "\n";
        (void)!::write(report[1], pid.data(), pid.size());
        (void)ask(pool, "sleep");
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n')
        text += c;
    ::close(report[0]);
    const pid_t helper = std::stoi(text.empty() ? "0" : text);
    ASSERT_GT(helper, 0);
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    ::kill(owner, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(owner, &status, 0), owner);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(test_common::eventually([&] { return ended(helper); }, 5s, 10ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

} // namespace
