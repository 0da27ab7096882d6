// InitializeInjection called in this process as the driver calls it, from
// inside CUDA's initialisation: it makes CUPTI calls only, and the session
// (with the handed-over options) opens at the first context the program
// creates, with CUDA's device facts.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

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

TEST(InjectionEntryTest, SubscribesOnlyAndOpensTheSessionAtTheProgramsFirstContext) {
    test::TempDir dir;
    InitOptions handed;
    handed.app_name = "entry";
    handed.log_path = dir.file("e.%p");
    handed.profiling_engine = ProfilingEngine::PcSampling;

    sim::SimulatedDevice gpu;
    platform::setPlatform(&gpu);
    auto* entry = test::injectionEntry(handed);
    ASSERT_NE(entry, nullptr) << ::dlerror();

    gpu.clearCalls();
    EXPECT_EQ(entry(), 1);
    for (const std::string& call : gpu.calls()) EXPECT_EQ(call.rfind("cupti", 0), 0u) << call << " inside the entry";
    EXPECT_EQ(runtime(), nullptr) << "the session waits for CUDA to be up";
    EXPECT_TRUE(gpu.contextCreations().empty());

    // The program's first launch creates its context: the session opens
    // there, and the launch is recorded.
    gpu.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    ASSERT_NE(runtime(), nullptr);
    const std::string session = runtime()->session_id;
    EXPECT_EQ(runtime()->app_name, "entry");
    EXPECT_EQ(entry(), 1);
    EXPECT_EQ(runtime()->session_id, session) << "a second call keeps the session";
    gpu.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    shutdown();
    platform::setPlatform(nullptr);

    const auto creations = gpu.contextCreations();
    ASSERT_EQ(creations.size(), 1u) << "a context of ours";
    EXPECT_FALSE(creations[0].insideCallback);

    const auto lines = test::readLines(dir.file("e." + std::to_string(::getpid()) + ".device.log"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(test::str(lines[0], "type"), "init");
    EXPECT_NE(test::jsonRawValue(lines[0], "cuda_static_devices")->find("NVIDIA H100 80GB HBM3"), std::string::npos);
    EXPECT_EQ(test::str(lines[1], "type"), "kernel_event");
    EXPECT_EQ(test::str(lines[2], "type"), "kernel_event");
    EXPECT_EQ(test::str(lines[3], "type"), "shutdown");
    ::unsetenv(inject::kHandoverVariable);
}

}  // namespace
}  // namespace vexol
