// A session opened before the program's first CUDA call neither initialises
// CUDA nor creates a context: init makes CUPTI calls only, and the devices
// are learnt at the program's first context. A subscription another tool
// holds leaves the session open and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "session/attach.h"
#include "session/monitor.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "session_test_util.h"
#include "sim/device/simulated_device.h"
#include "support/fork_with_threads.h"

namespace vexol {
namespace {

class SessionBeforeCudaTest : public ::testing::Test {
protected:
    static sim::SimOptions notYetInitialised() {
        sim::SimOptions o;
        o.driverInitialized = false;
        return o;
    }
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
    }
    InitOptions options(ProfilingEngine engine = ProfilingEngine::None) {
        InitOptions o;
        o.log_path = dir_.file("run.log");
        o.profiling_engine = engine;
        return o;
    }
    std::vector<std::string> lines(const std::string& channel) {
        return test::readLines(dir_.file("run." + channel + ".log"));
    }

    test::TempDir dir_;
};

TEST_F(SessionBeforeCudaTest, InitMakesCuptiCallsOnlyAndEnginesAttachToTheProgramsContexts) {
    sim::SimulatedDevice gpu({sim::SimDeviceProps{}, sim::SimDeviceProps{}}, notYetInitialised());
    platform::setPlatform(&gpu);
    gpu.clearCalls();
    ASSERT_TRUE(init(options(ProfilingEngine::PcSampling)));
    for (const std::string& call : gpu.calls()) EXPECT_EQ(call.rfind("cupti", 0), 0u) << call << " in init";
    EXPECT_TRUE(gpu.contextCreations().empty());

    // The program uses device 1 only: one context, its own.
    ASSERT_EQ(gpu.setDevice(1), cudaSuccess);
    ASSERT_EQ(gpu.launchKernel(sim::SimKernel{}, dim3(1), dim3(32)), cudaSuccess);
    auto* backend = dynamic_cast<CuptiBackend*>(Monitor::GetBackend());
    ASSERT_NE(backend, nullptr);
    {
        std::lock_guard<std::mutex> lock(backend->engines_mutex);
        EXPECT_EQ(backend->engine_contexts, std::vector<CUcontext>{gpu.primaryContext(1)})
            << "the engine attached to the program's context";
    }
    shutdown();
    const auto creations = gpu.contextCreations();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].device, 1);
    EXPECT_FALSE(creations[0].insideCallback);
    EXPECT_EQ(test::jsonRawValue(lines("device").front(), "cuda_static_devices"), "[]")
        << "CUDA was not up when the session opened";
}

TEST_F(SessionBeforeCudaTest, ARefusedSubscriptionIsSaidOnStderrAndInTheLog) {
    sim::SimulatedDevice gpu;
    gpu.holdSubscriberSlot("othertool");
    platform::setPlatform(&gpu);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(options()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("othertool"), std::string::npos) << err;
    { ScopedMonitor scope("still recorded"); }
    ASSERT_EQ(gpu.launchKernel(sim::SimKernel{}, dim3(1), dim3(32)), cudaSuccess);
    shutdown();
    EXPECT_EQ(lines("device").size(), 2u);
    EXPECT_EQ(test::ofType(lines("scope"), "scope_begin").size(), 1u);
    const auto system = lines("system");
    ASSERT_GE(system.size(), 4u);
    EXPECT_EQ(test::str(system[1], "type"), "session_options");
    EXPECT_EQ(test::str(system[2], "type"), "diagnostic") << "right after the init record and the options";
    EXPECT_EQ(test::str(system[2], "kind"), "cupti_subscription_refused");
    EXPECT_NE(test::str(system[2], "detail").find("othertool"), std::string::npos);
}

// The parent's subscription and CUDA are not the child's: a child that
// opened the parent's waiting session would write into the parent's file set.
TEST_F(SessionBeforeCudaTest, AForkedChildInheritsNoSessionWaitingForCuda) {
    sim::SimulatedDevice gpu({sim::SimDeviceProps{}}, notYetInitialised());
    platform::setPlatform(&gpu);
    (void)detail::initSubscribedAwaitingCuda(options());
    ASSERT_TRUE(detail::sessionAwaitsCuda());
    const int status = testing::runInChild([] {
        return !detail::sessionAwaitsCuda() && !detail::openSessionAwaitingCuda() && runtime() == nullptr;
    });
    EXPECT_EQ(status, 0) << testing::childStatusText(status);
    EXPECT_TRUE(detail::sessionAwaitsCuda()) << "the parent's session still waits";
    EXPECT_FALSE(std::filesystem::exists(dir_.file("run.system.log"))) << "the child wrote no file";
    shutdown();  // while the device is still there
}

}  // namespace
}  // namespace vexol
