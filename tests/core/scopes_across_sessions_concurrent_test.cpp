// Scopes still open on some thread when their session closes, by shutdown or
// by a new init: the closing session counts them in its own log, and their
// later ends write nothing into the next session but say so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/portable_scope.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "named_sessions.h"

namespace vexol {
namespace {

using test::num;
using test::str;

constexpr const char* kOpenAtShutdown = "scopes_open_at_shutdown";

class ScopesAcrossSessionsTest : public test::NamedSessionsTest {
protected:
    // "type name user_scope" of the scope records of one file set.
    std::vector<std::string> scopes(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& l : lines(name, "scope")) {
            const std::string type = str(l, "type");
            if (type == "scope_begin" || type == "scope_end")
                out.push_back(type + " " + str(l, "name") + " " + str(l, "user_scope"));
        }
        return out;
    }

    std::vector<std::string> ofKind(const std::string& name, const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& l : test::ofType(lines(name, "system"), "diagnostic"))
            if (str(l, "kind") == kind) out.push_back(l);
        return out;
    }
};

// Threads that each hold two nested scopes (one of them a portable one, as
// Python's) until after `between` ran, then end them and check their stacks.
void holdScopesAcross(int threads, const std::function<void()>& between) {
    std::latch opened(threads);
    std::latch closed(1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            {
                ScopedMonitor outer("w" + std::to_string(t));
                PortableScope inner("step", "");
                opened.count_down();
                closed.wait();
            }
            // The ended scopes took their own entries off, session or not.
            EXPECT_TRUE(getThreadScopeStack().empty());
            ScopedMonitor after("after");
        });
    }
    opened.wait();
    between();
    closed.count_down();
    for (auto& th : pool) th.join();
}

TEST_F(ScopesAcrossSessionsTest, ScopesOpenAtShutdownAreCountedBeforeTheShutdownRecord) {
    std::thread([] { ScopedMonitor done("done"); }).join();  // ended in time: not counted
    holdScopesAcross(3, [] { shutdown(); });

    std::vector<std::string> scopeLines = scopes("p");
    EXPECT_EQ(scopeLines.size(), 8u);  // done's pair, six begins
    for (const auto& l : scopeLines) EXPECT_TRUE(l.rfind("scope_begin", 0) == 0 || l == "scope_end done done") << l;

    const auto system = lines("p", "system");
    const auto diags = ofKind("p", kOpenAtShutdown);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(num(diags[0], "count"), 6);
    const std::string detail = str(diags[0], "detail");
    // A few of the paths, not all: the detail stays short however many.
    EXPECT_NE(detail.find("|step\""), std::string::npos) << detail;
    EXPECT_NE(detail.find("and 1 more"), std::string::npos) << detail;
    ASSERT_GE(system.size(), 2u);
    EXPECT_EQ(str(system.back(), "type"), "shutdown");
    EXPECT_EQ(str(system[system.size() - 2], "kind"), kOpenAtShutdown);
}

TEST_F(ScopesAcrossSessionsTest, ScopesOpenAcrossANewInitEndOnlyInADiagnosticOfTheNewSession) {
    holdScopesAcross(2, [this] { open("q"); });
    shutdown();

    const auto diags = ofKind("p", kOpenAtShutdown);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(num(diags[0], "count"), 4);

    // The new session holds the scopes begun in it, with paths of their own.
    // The two threads run side by side, so their pairs may interleave.
    EXPECT_THAT(scopes("q"), ::testing::UnorderedElementsAre("scope_begin after after", "scope_end after after",
                                                             "scope_begin after after", "scope_end after after"));
    EXPECT_TRUE(ofKind("q", kOpenAtShutdown).empty());
    std::map<std::string, int> notRecorded;
    for (const auto& l : ofKind("q", kScopeEndNotRecorded)) notRecorded[str(l, "detail")] += num(l, "count");
    EXPECT_EQ(notRecorded, (std::map<std::string, int>{
                               {"scope \"step\" began in an earlier session; its end is not recorded", 2},
                               {"scope \"w0\" began in an earlier session; its end is not recorded", 1},
                               {"scope \"w1\" began in an earlier session; its end is not recorded", 1}}));
}

// Scopes opening and closing on busy threads while sessions close and open
// under them: in every session, each begin has its end or is counted open.
TEST_F(ScopesAcrossSessionsTest, EveryBeginIsEndedOrCountedWhileSessionsChangeUnderBusyThreads) {
    constexpr int kThreads = 4;
    constexpr int kSessions = 12;
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            // Names of this thread's own, so that its records pair with no
            // other thread's whatever is on its stack.
            const std::string id = std::to_string(t);
            while (!stop.load(std::memory_order_relaxed)) {
                ScopedMonitor outer("t" + id);
                PortableScope inner("in" + id, "");
                ScopedMonitor innermost("k" + id);
            }
            EXPECT_TRUE(getThreadScopeStack().empty());
        });
    }
    for (int s = 1; s <= kSessions; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        open(s % 2 == 0 ? "p" : "q");
    }
    stop = true;
    for (auto& th : pool) th.join();
    shutdown();

    // Per session and path, the scopes begun and not ended. An end whose
    // begin the session does not hold is of a scope begun while no session
    // was open: recorded, and owing nothing.
    std::map<std::string, std::map<std::string, int64_t>> open;
    std::map<std::string, int64_t> counted;
    for (const char* set : {"p", "q"}) {
        for (const auto& l : lines(set, "scope")) {
            const std::string type = str(l, "type");
            int64_t& n = open[str(l, "session_id")][str(l, "user_scope")];
            if (type == "scope_begin") ++n;
            if (type == "scope_end" && n > 0) --n;
        }
        for (const auto& l : ofKind(set, kOpenAtShutdown)) counted[str(l, "session_id")] += num(l, "count");
    }
    for (const auto& [session, paths] : open) {
        int64_t unended = 0;
        for (const auto& [path, n] : paths) unended += n;
        EXPECT_EQ(unended, counted[session]) << session;
    }
}

}  // namespace
}  // namespace vexol
