// vexol beside another CUPTI-based profiler in one process, on the simulated
// CUDA stack, in both orders: the other profiler started in a program vexol-run
// attached vexol to, and a vexol session opened while the other profiler holds
// CUPTI. Neither crashes or hangs, and the user is told what each gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inject_test_util.h"

// The probe program and its profiler: tests/inject/probe/two_profilers.cu, other_profiler.cpp.

namespace vexol::test {
namespace {

#ifndef VEXOL_TWO_PROFILERS_PATH
#define VEXOL_SIM_PATH ""
#define VEXOL_TWO_PROFILERS_PATH ""
#endif

class BesideProfilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(VEXOL_TWO_PROFILERS_PATH).empty())
            GTEST_SKIP() << "built without nvcc or the simulated CUDA stack";
    }
    // Runs the program (on the simulated stack, through vexol-run if asked)
    // with its standard error in a file; returns its exit status.
    int run(const std::vector<std::string>& launcher, const std::string& args) {
        std::string line = std::string(VEXOL_SIM_PATH) + " --";
        for (const auto& a : launcher) line += " " + a;
        line += std::string(" ") + VEXOL_TWO_PROFILERS_PATH + " " + args + " 2>" + dir_.file("stderr");
        ChildProcess child({"/usr/bin/timeout", "120", "/bin/sh", "-c", line}, {});
        out_ = child.readLine();
        return child.wait();
    }
    std::string err() {
        std::string text;
        for (const auto& l : readLines(dir_.file("stderr"))) text += l + "\n";
        return text;
    }
    std::vector<std::string> diagnostics(const std::string& systemLog, const std::string& kind) {
        std::vector<std::string> found;
        for (const auto& l : ofType(readLines(systemLog), "diagnostic"))
            if (str(l, "kind") == kind) found.push_back(l);
        return found;
    }

    TempDir dir_;
    std::string out_;  // the program's first line: the other profiler's count
};

// vexol first (vexol-run), then the other profiler starts: its subscription
// is refused and it goes on with activity records alone, which CUPTI then
// hands to it, vexol's unflushed ones included. vexol says so at its end.
TEST_F(BesideProfilerTest, AProfilerStartedUnderVexolRunTakesTheRecordsAndVexolSaysSo) {
    ASSERT_EQ(run({VEXOL_RUN_PATH, "--log", dir_.file("run"), "--engine", "none", "--"}, "inside-run"), 0) << err();
    EXPECT_EQ(out_, "other profiler: 7 kernels") << "its own four and the three vexol had not yet flushed";
    const std::string text = err();
    EXPECT_NE(text.find("other_profiler: cuptiSubscribe failed"), std::string::npos) << text;
    EXPECT_NE(text.find("vexol: kernel, copy and memset records missing from this run: another tool"),
              std::string::npos)
        << text;

    EXPECT_TRUE(completeFileSet(dir_.file("run")));
    EXPECT_TRUE(ofType(readLines(dir_.file("run.device.log")), "kernel_event").empty());
    const auto taken = diagnostics(dir_.file("run.system.log"), "cupti_activity_taken");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_GE(num(taken[0], "count"), 12) << "every one of the twelve launches awaited its record";
}

// The other profiler first, then a session of the program's own: vexol is
// refused, says so, and leaves the other profiler's records alone.
TEST_F(BesideProfilerTest, ASessionOpenedWhileAProfilerHoldsCuptiLeavesItsRecordsAlone) {
    ASSERT_EQ(run({}, "before-init " + dir_.file("own")), 0) << err();
    EXPECT_EQ(out_, "other profiler: 4 kernels");
    const std::string text = err();
    EXPECT_EQ(text.find("other_profiler:"), std::string::npos) << text;
    EXPECT_NE(text.find("vexol: no GPU records in this run: CUDA's profiling interface is taken by another tool"),
              std::string::npos)
        << text;

    EXPECT_TRUE(completeFileSet(dir_.file("own")));
    EXPECT_TRUE(ofType(readLines(dir_.file("own.device.log")), "kernel_event").empty());
    EXPECT_EQ(ofType(readLines(dir_.file("own.scope.log")), "scope_end").size(), 1u);
    EXPECT_EQ(diagnostics(dir_.file("own.system.log"), "cupti_subscription_refused").size(), 1u);
    EXPECT_TRUE(diagnostics(dir_.file("own.system.log"), "cupti_activity_taken").empty());
}

}  // namespace
}  // namespace vexol::test
