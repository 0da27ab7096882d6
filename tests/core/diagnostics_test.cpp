/*
 * Runs short sessions against fake CUPTI platforms and reads the log files back to check when,
 * where and how often diagnostic records appear. The fixture installs a platform that refuses the
 * subscription, so a session started on it logs one diagnostic of its own, which the tests count
 * or filter out. Most tests open a session, raise a diagnostic or bump a loss counter, shut down
 * and then parse the files in a temporary directory. Shutdown comes before the final read because
 * it writes out losses still unreported.
 */
#include "core/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "core/debug_logger.h"
#include "session/monitor.h"
#include "core/loss_report.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "support/fork_with_threads.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// A CUPTI that refuses the subscription; the backend says so in the log
// while the monitor starts (before the init record exists).
class RefusingCupti : public testing::FakePlatform {
public:
    CUptiResult subscribe(CUpti_SubscriberHandle*, CUpti_CallbackFunc, void*) override {
        return CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
    }
};

// A CUPTI that lets the backend start (and does nothing else).
class AcceptingCupti : public testing::FakePlatform {
public:
    CUptiResult subscribe(CUpti_SubscriberHandle* s, CUpti_CallbackFunc, void*) override {
        *s = reinterpret_cast<CUpti_SubscriberHandle>(&handle);
        return CUPTI_SUCCESS;
    }
    CUptiResult activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc,
                                          CUpti_BuffersCallbackCompleteFunc) override {
        return CUPTI_SUCCESS;
    }
    // Only its address is used, as a non-null subscriber handle that stays valid as long as this
    // platform object.
    int handle = 0;
};

class DiagnosticsTest : public ::testing::Test {
protected:
    // Must precede init(), since the backend subscribes through the installed platform while the
    // session starts.
    void SetUp() override { platform::setPlatform(&gpu_); }
    void TearDown() override {
        // Closes a session that a failed ASSERT left open, while the platform is still installed.
        // After a test that has already shut down, this is a second call with no session open.
        shutdown();
        platform::setPlatform(nullptr);
    }
    // The base name is split per channel: "run.log" gives run.system.log, run.device.log and
    // run.scope.log.
    InitOptions optionsAt(const std::string& base) {
        InitOptions o;
        o.log_path = dir_.file(base);
        return o;
    }
    std::vector<std::string> lines(const std::string& file) { return test::readLines(dir_.file(file)); }
    std::vector<std::string> types(const std::string& file) {
        std::vector<std::string> out;
        for (const auto& l : lines(file)) out.push_back(str(l, "type"));
        return out;
    }

    RefusingCupti gpu_;
    test::TempDir dir_;
};

TEST_F(DiagnosticsTest, WrittenOnTheSystemChannelOfTheSessionOnly) {
    writeDiagnostic("before", 1, "no session yet");  // nothing to write to
    ASSERT_TRUE(init(optionsAt("run.log")));
    const std::string id = runtime()->session_id;
    writeDiagnostic("ring_full", 12, "records dropped");
    shutdown();
    writeDiagnostic("after", 1, "session closed");

    const auto system = lines("run.system.log");
    const auto diags = test::ofType(system, "diagnostic");
    // An ASSERT, because diags[1] is read next. A count of 2 also shows that the writes before
    // init() and after shutdown() left nothing here.
    ASSERT_EQ(diags.size(), 2u);  // the refused subscription, then ours
    const std::string& d = diags[1];
    EXPECT_EQ(str(d, "kind"), "ring_full");
    EXPECT_EQ(num(d, "count"), 12);
    EXPECT_EQ(str(d, "detail"), "records dropped");
    EXPECT_EQ(str(d, "session_id"), id);
    EXPECT_EQ(num(d, "pid"), detail::GetPid());
    EXPECT_EQ(str(d, "app"), "vexol");
    EXPECT_GT(num(d, "ts_ns"), 0);
    EXPECT_EQ(types("run.system.log").back(), "shutdown");
    for (const char* other : {"run.device.log", "run.scope.log"})
        EXPECT_TRUE(test::ofType(lines(other), "diagnostic").empty()) << other;
}

TEST_F(DiagnosticsTest, RaisedWhileTheMonitorStartsFollowsTheInitRecord) {
    ASSERT_TRUE(init(optionsAt("early.log")));
    shutdown();
    const auto system = lines("early.system.log");
    // Comparing the whole list fixes the order and guards the indexing of system[0] and system[2]
    // below.
    ASSERT_EQ(types("early.system.log"),
              (std::vector<std::string>{"init", "session_options", "diagnostic", "shutdown"}));
    const std::string& d = system[2];
    EXPECT_EQ(str(d, "kind"), "cupti_subscription_refused");
    // Held, it keeps the time it was raised at.
    EXPECT_LE(num(d, "ts_ns"), num(system[0], "ts_ns"));
    EXPECT_EQ(str(d, "session_id"), str(system[0], "session_id"));
}

TEST_F(DiagnosticsTest, LossesAreWrittenBeforeTheShutdownRecord) {
    ASSERT_TRUE(init(optionsAt("loss.log")));
    // The counters are bumped directly, without overflowing the ring. Two drops must come out as
    // one record with count 2.
    g_monitorBuffer.countDrop();
    g_monitorBuffer.countDrop();
    countCuptiDroppedRecords(5);
    shutdown();
    ASSERT_TRUE(init(optionsAt("loss.log")));  // a session without losses says nothing of them
    shutdown();

    std::vector<std::pair<std::string, int64_t>> seen;
    for (const auto& l : lines("loss.system.log")) {
        const std::string type = str(l, "type");
        // Both sessions log a refused subscription, which says nothing about losses.
        if (type == "diagnostic" && str(l, "kind") != "cupti_subscription_refused")
            seen.emplace_back(str(l, "kind"), num(l, "count"));
        else if (type == "shutdown")
            seen.emplace_back("shutdown", 0);
    }
    // Both sessions append to the same file, hence two shutdown entries. Counts carried over from
    // the first session would show up between them.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{
                        {"records_dropped", 2}, {"cupti_records_dropped", 5}, {"shutdown", 0}, {"shutdown", 0}}));
}

TEST_F(DiagnosticsTest, LossesReachTheLogWhileTheSessionRuns) {
    ASSERT_TRUE(init(optionsAt("live.log")));
    g_monitorBuffer.countDrop();
    // The collector reports about once a second; a process killed now has
    // its losses in the log already.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop ends at the first sighting; the 60 seconds only bound a run in which the record
    // never comes.
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < giveUp) {
        for (const auto& l : test::ofType(lines("live.system.log"), "diagnostic"))
            written = written || str(l, "kind") == "records_dropped";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(written);
    shutdown();
    // Counted once: the sum over a kind is the session's total.
    int64_t total = 0;
    // Read again after shutdown, which reports losses too: a drop written both live and at
    // shutdown would add up to 2.
    for (const auto& l : test::ofType(lines("live.system.log"), "diagnostic"))
        if (str(l, "kind") == "records_dropped") total += num(l, "count");
    EXPECT_EQ(total, 1);
}

TEST_F(DiagnosticsTest, KernelsLeftOutBySamplingAreCountedSoSharesReadAsSampled) {
    AcceptingCupti cupti;
    // With the fixture's refusing platform, the log would hold a second diagnostic and the count
    // of 1 below would fail.
    platform::setPlatform(&cupti);
    InitOptions o = optionsAt("sampled.log");
    o.kernel_sample_rate_ms = 5;
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    auto* backend = dynamic_cast<CuptiBackend*>(Monitor::GetBackend());
    ASSERT_NE(backend, nullptr);
    // Set by hand, as no kernel is launched, and before shutdown so that the closing report
    // includes it.
    backend->kernels_throttled.store(6);  // as the kernel handler counts them
    shutdown();
    // The local cupti is gone by the time TearDown runs, so the fixture's platform goes back in
    // first.
    platform::setPlatform(&gpu_);
    const auto diags = test::ofType(lines("sampled.system.log"), "diagnostic");
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(str(diags[0], "kind"), "kernels_sampled_out");
    EXPECT_EQ(num(diags[0], "count"), 6);
    EXPECT_NE(str(diags[0], "detail").find("kernel_sample_rate_ms=5"), std::string::npos);
}

TEST_F(DiagnosticsTest, ForkWhileAnotherThreadWritesLeavesTheChildFreeToReport) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_TRUE(init(optionsAt("parent.log")));
    std::atomic<bool> stop{false};
    // Writes without a pause, so that some of the 20 forks are likely to land inside a write.
    std::thread writer([&] {
        while (!stop.load()) writeDiagnostic("busy", 1, "written around the forks");
    });
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Neither waits for a lock the writer held at the fork nor
            // reaches the parent's files.
            writeDiagnostic("in_child", 1, "must not reach the parent's log");
            // Skips the exit handlers and stdio flushing that the child inherited from the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code means something only if the child exited; one killed by a signal fails the
        // first half.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    writer.join();
    shutdown();
    // Every child has been waited for by now, so a stray record from one would already be in the
    // file.
    for (const auto& l : test::ofType(lines("parent.system.log"), "diagnostic"))
        EXPECT_NE(str(l, "kind"), "in_child");
}

}  // namespace
}  // namespace vexol
