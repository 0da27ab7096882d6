// Scopes and ranges whose end comes from another thread, a later session or
// a busy pool of threads handing them around.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/monitor.h"
#include "session/portable_range.h"
#include "session/portable_scope.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "named_sessions.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// One scope record cut down to the four fields the tests compare. The defaulted operator== lets a
// whole log be checked as a single vector, so a wrong order fails just as a wrong field does.
struct Line {
    std::string type, name, path;
    int64_t depth;
    bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed vector comparison prints
// readable fields instead of raw bytes.
void PrintTo(const Line& l, std::ostream* os) { *os << l.type << " " << l.name << " " << l.path << " " << l.depth; }

class PortableScopeTest : public test::NamedSessionsTest {
protected:
    // Keeps the begin and end records in file order and skips every other record type of the
    // channel. Call it after the session has been closed, as the tests do, so that the file is
    // complete.
    std::vector<Line> scopes(const std::string& name) {
        std::vector<Line> out;
        for (const auto& l : lines(name, "scope")) {
            const std::string type = str(l, "type");
            if (type == "scope_begin" || type == "scope_end")
                out.push_back({type, str(l, "name"), str(l, "user_scope"), num(l, "scope_depth")});
        }
        return out;
    }

    std::vector<std::string> diagnostics(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& l : test::ofType(lines(name, "system"), "diagnostic"))
            out.push_back(str(l, "kind") + ": " + str(l, "detail"));
        return out;
    }
};

// "handed" begins on the main thread but ends while the other thread's stack holds "own". Popping
// whatever is on top there would remove "own"; end() has to leave it alone. Both scopes have depth
// 0 because each is the first entry on its own thread's stack.
TEST_F(PortableScopeTest, EndOnAnotherThreadTakesOnlyItsOwnEntry) {
    auto handed = std::make_unique<PortableScope>("handed", "");
    std::thread other([&] {
        ScopedMonitor own("own");
        handed->end();
        EXPECT_EQ(getThreadScopeStack(), std::vector<std::string>{"own"});
    });
    // The join fixes the record order: "own" ends as its thread leaves the lambda, so its end
    // always precedes the begin of "next".
    other.join();
    // The owner takes the entry off at its next scope.
    { PortableScope next("next", ""); }
    // "next" is logged at depth 0, which shows that the stale "handed" entry went before the new
    // depth was taken, not afterwards.
    EXPECT_TRUE(getThreadScopeStack().empty());
    shutdown();
    EXPECT_EQ(scopes("p"), (std::vector<Line>{{"scope_begin", "handed", "handed", 0},
                                              {"scope_begin", "own", "own", 0},
                                              {"scope_end", "handed", "handed", 0},
                                              {"scope_end", "own", "own", 0},
                                              {"scope_begin", "next", "next", 0},
                                              {"scope_end", "next", "next", 0}}));
    EXPECT_TRUE(diagnostics("p").empty());
}

TEST_F(PortableScopeTest, ScopesHandedAroundAPoolEndOnceAndLeaveNoEntryBehind) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::mutex mutex;
    std::deque<std::unique_ptr<PortableScope>> handedOver;
    std::atomic<int> ended{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto mine = std::make_unique<PortableScope>("t" + std::to_string(t), "");
                std::unique_ptr<PortableScope> theirs;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    handedOver.push_back(std::move(mine));
                    // The queue never keeps more than two scopes, so a thread usually ends a scope
                    // begun elsewhere, though it may get its own back. Of the 1200 scopes pushed,
                    // 1198 are ended in the loops and two stay queued.
                    if (handedOver.size() > 2) {
                        theirs = std::move(handedOver.front());
                        handedOver.pop_front();
                    }
                }
                if (theirs) {
                    // end() runs outside the lock, so ends overlap with begins on other threads.
                    // The destructor follows at the end of the round and must not write a second
                    // end record.
                    theirs->end();
                    ended.fetch_add(1);
                }
            }
            // Only this thread's own scopes are on its stack, whoever ended
            // the others.
            PortableScope last("last", "");
            // The names are checked rather than the number of entries, since a scope of this
            // thread that is still queued may rightly be on its stack.
            for (const auto& name : getThreadScopeStack())
                EXPECT_TRUE(name == "last" || name == "t" + std::to_string(t)) << name;
        });
    }
    for (auto& th : pool) th.join();
    ended += static_cast<int>(handedOver.size());
    // The scopes left over end here through their destructors, on a thread that began none of
    // them.
    handedOver.clear();
    EXPECT_EQ(ended.load(), kThreads * kRounds);
    shutdown();
    size_t begins = 0;
    size_t ends = 0;
    for (const auto& l : scopes("p")) (l.type == "scope_begin" ? begins : ends) += 1;
    // Each thread begins 300 scopes in its loop and "last" after it: 4 * 301 = 1204 begins.
    EXPECT_EQ(begins, static_cast<size_t>(kThreads * (kRounds + 1)));
    EXPECT_EQ(ends, begins);
}

// The scope and the range both outlive session "p". Their ends must not leak into the log of "q",
// which would then hold an end without a begin; a diagnostic in "q" takes their place.
TEST_F(PortableScopeTest, EndAfterANewInitIsNotRecordedAndSaysSo) {
    auto scope = std::make_unique<PortableScope>("across", "");
    PortableRange range("gpu");
    open("q");
    scope->end();
    range.end();
    EXPECT_TRUE(getThreadScopeStack().empty());
    // The range must give its events back even though its end is not recorded.
    EXPECT_EQ(gpu_.destroyed.load(), 2);  // the range's two events
    shutdown();
    EXPECT_EQ(scopes("p"), (std::vector<Line>{{"scope_begin", "across", "across", 0}}));
    EXPECT_TRUE(scopes("q").empty());
    EXPECT_EQ(diagnostics("q"),
              (std::vector<std::string>{
                  "scope_end_not_recorded: scope \"across\" began in an earlier session; its end is not recorded",
                  "range_end_not_recorded: range \"gpu\" began in an earlier session; its end is not recorded"}));
}

TEST_F(PortableScopeTest, RangeEndedOnAnotherThreadIsTimedByTheGpu) {
    auto range = std::make_unique<PortableRange>("fwd");
    // The range ends on a temporary thread and is destroyed on this one. Exactly two records named
    // "fwd" are expected, so the destructor must add nothing.
    std::thread([&] { range->end(); }).join();
    range.reset();
    PortableRange noSession("x");  // still in the session: ends with the test
    noSession.end();
    shutdown();
    std::vector<int64_t> ts;
    for (const auto& l : lines("p", "scope"))
        if (str(l, "name") == "fwd") ts.push_back(num(l, "ts_ns"));
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts[1] - ts[0], 1000000);  // the events are 1 ms apart
    EXPECT_TRUE(diagnostics("p").empty());
}

}  // namespace
}  // namespace vexol
