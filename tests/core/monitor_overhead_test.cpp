/*
 * Opens HeldThread intervals inside a real session, closes the session and compares the
 * monitor_overhead records in its system log with an expected list. The fixture supplies the order
 * this needs: open() starts a session under a given log name, the intervals run and end, and
 * held() shuts the session down before reading the log back.
 */
#include "core/monitor_overhead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using detail::HeldThread;
using test::num;
using test::str;

class MonitorOverheadTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setPlatform(&gpu_); }
    void TearDown() override {
        // The session goes down before the platform pointer is cleared, because gpu_ has to stay
        // installed while a session runs.
        shutdown();
        platform::setPlatform(nullptr);
    }
    void open(const std::string& base) {
        base_ = base;
        InitOptions o;
        o.log_path = dir_.file(base + ".log");
        o.profiling_engine = ProfilingEngine::None;
        ASSERT_TRUE(init(o));
    }
    // The session's monitor_overhead records, once it is closed.
    std::vector<std::string> held() {
        shutdown();
        return test::ofType(test::readLines(dir_.file(base_ + ".system.log")), "monitor_overhead");
    }

    testing::FakePlatform gpu_;
    test::TempDir dir_;
    std::string base_;
};

// What gets written for intervals nested on one thread: the outermost only,
// and an unarmed one only when something inside it held the thread.
TEST_F(MonitorOverheadTest, NestedIntervalsBecomeOneRecordWhenAnyOfThemHeld) {
    struct Case {
        const char* name;
        void (*run)();
        std::vector<std::string> expected;  // kind:detail of each record
    } cases[] = {
        {"armed", [] { HeldThread h(kFlushWait); h.setDetail("d"); }, {"flush_wait:d"}},
        {"unarmed, nothing held", [] { HeldThread h(kEngineCollect, false); }, {}},
        {"unarmed around an armed one",
         [] {
             // Both intervals end inside the lambda, inner first. The armed inner one causes the
             // record, yet kind and detail come from the outer one.
             HeldThread outer(kEngineCollect, false);
             outer.setDetail("outer");
             { HeldThread inner(kRingBackoff); }
         },
         {"engine_collect:outer"}},
        {"described from inside",
         [] {
             HeldThread outer(kEngineCollect, false);
             HeldThread inner(kEngineCollect, false);
             // Neither interval is armed, so the description alone makes the outermost one worth a
             // record.
             HeldThread::describe("what held it");
         },
         {"engine_collect:what held it"}},
        {"outside any interval", [] { HeldThread::describe("nothing to describe"); }, {}},
        {"on a thread of vexol's own",
         [] {
             std::thread([] {
                 detail::markMonitorThread();
                 HeldThread h(kRingBackoff);
             }).join();
         },
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log name for each case (case0, case1 and so on) keeps one case's records out of
        // the next one's list.
        open("case" + std::to_string(n++));
        c.run();
        std::vector<std::string> got;
        for (const auto& line : held()) {
            got.push_back(str(line, "kind") + ":" + str(line, "detail"));
            EXPECT_EQ(num(line, "tid"), static_cast<int64_t>(::gettid()));
            EXPECT_LE(num(line, "start_ns"), num(line, "end_ns"));
        }
        // Comparing whole vectors also catches an extra or missing record.
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(MonitorOverheadTest, NothingIsWrittenWithoutASession) {
    { HeldThread h(kFlushWait); }
    open("later");
    EXPECT_TRUE(held().empty());
}

}  // namespace
}  // namespace vexol
