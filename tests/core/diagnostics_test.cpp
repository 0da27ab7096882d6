#include "core/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/debug_logger.h"
#include "core/runtime.h"
#include "core/vexol.h"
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

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setPlatform(&gpu_); }
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
    }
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
    ASSERT_EQ(types("early.system.log"),
              (std::vector<std::string>{"init", "diagnostic", "shutdown"}));
    const std::string& d = system[1];
    EXPECT_EQ(str(d, "kind"), "cupti_subscription_refused");
    // Held, it keeps the time it was raised at.
    EXPECT_LE(num(d, "ts_ns"), num(system[0], "ts_ns"));
    EXPECT_EQ(str(d, "session_id"), str(system[0], "session_id"));
}

TEST_F(DiagnosticsTest, ForkWhileAnotherThreadWritesLeavesTheChildFreeToReport) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_TRUE(init(optionsAt("parent.log")));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) writeDiagnostic("busy", 1, "written around the forks");
    });
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Neither waits for a lock the writer held at the fork nor
            // reaches the parent's files.
            writeDiagnostic("in_child", 1, "must not reach the parent's log");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    writer.join();
    shutdown();
    for (const auto& l : test::ofType(lines("parent.system.log"), "diagnostic"))
        EXPECT_NE(str(l, "kind"), "in_child");
}

}  // namespace
}  // namespace vexol
