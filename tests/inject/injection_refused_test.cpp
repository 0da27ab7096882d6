// InitializeInjection when another tool holds CUPTI's only subscriber slot:
// the session still opens, one line on standard error names the other tool
// (debug output off), and the log's diagnostic record says it too.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/runtime.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "inject/handover.h"
#include "inject_test_util.h"
#include "sim/device/simulated_device.h"

namespace vexol {
namespace {

// A refused subscription means no context callback can open the session later, so the entry has to
// open it itself. The test runs the entry, one launch and the shutdown in this process, then reads
// the two channel files.
TEST(InjectionRefusedTest, TheSessionOpensAndSaysWhichToolHoldsTheSlot) {
    test::TempDir dir;
    InitOptions handed;
    handed.app_name = "refused";
    handed.log_path = dir.file("r.%p");
    handed.profiling_engine = ProfilingEngine::None;

    sim::SimulatedDevice gpu;
    // The slot has to be taken before the entry runs, because the entry is what tries to
    // subscribe.
    gpu.holdSubscriberSlot("othertool");
    platform::setPlatform(&gpu);
    auto* entry = test::injectionEntry(handed);
    ASSERT_NE(entry, nullptr) << ::dlerror();

    ::testing::internal::CaptureStderr();
    // Refusal is not reported as a failure: the entry returns 1 as it does when it subscribes.
    EXPECT_EQ(entry(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gpu.contextCreations().empty());
    EXPECT_NE(err.find("othertool"), std::string::npos) << err;
    // One newline means one line of output, so the message is neither repeated nor split.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_NE(runtime(), nullptr) << "no callback will come: the session opens at once";

    gpu.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    shutdown();
    // gpu is local to this test, so the global platform pointer is cleared before it goes away,
    // and after shutdown.
    platform::setPlatform(nullptr);
    EXPECT_EQ(gpu.contextCreations().size(), 1u) << "the program's only";

    const test::ChannelFiles files(dir.file("r." + std::to_string(::getpid())));
    const auto device = test::readLines(files.device);
    // The two lines are the init and shutdown records; the launch above left none.
    ASSERT_EQ(device.size(), 2u) << "no GPU records";
    const auto diagnostics = test::ofType(test::readLines(files.system), "diagnostic");
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(test::str(diagnostics[0], "kind"), "cupti_subscription_refused");
    EXPECT_NE(test::str(diagnostics[0], "detail").find("othertool"), std::string::npos);
    ::unsetenv(inject::kHandoverVariable);
}

}  // namespace
}  // namespace vexol
