// InitializeInjection called in this process as the driver calls it at
// cuInit: a session with the handed-over options, opened once.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/runtime.h"
#include "core/session_test_util.h"
#include "core/vexol.h"
#include "inject/handover.h"
#include "sim/device/simulated_device.h"

namespace vexol {
namespace {

TEST(InjectionEntryTest, OpensOneSessionWithTheHandedOverOptions) {
    test::TempDir dir;
    InitOptions handed;
    handed.app_name = "entry";
    handed.log_path = dir.file("e.%p");
    handed.profiling_engine = ProfilingEngine::None;
    ::setenv(inject::kHandoverVariable, inject::encodeOptions(handed).c_str(), 1);

    sim::SimulatedDevice gpu;
    platform::setPlatform(&gpu);
    void* library = ::dlopen(VEXOL_INJECT_PATH, RTLD_NOW);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto* entry = reinterpret_cast<int (*)()>(::dlsym(library, "InitializeInjection"));
    ASSERT_NE(entry, nullptr);

    EXPECT_EQ(entry(), 1);
    ASSERT_NE(runtime(), nullptr);
    const std::string session = runtime()->session_id;
    EXPECT_EQ(runtime()->app_name, "entry");
    EXPECT_EQ(entry(), 1);
    EXPECT_EQ(runtime()->session_id, session) << "a second call keeps the session";
    gpu.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    shutdown();
    platform::setPlatform(nullptr);

    const auto lines = test::readLines(dir.file("e." + std::to_string(::getpid()) + ".device.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(test::str(lines[0], "type"), "init");
    EXPECT_EQ(test::str(lines[1], "type"), "kernel_event");
    EXPECT_EQ(test::str(lines[2], "type"), "shutdown");
    ::unsetenv(inject::kHandoverVariable);
}

}  // namespace
}  // namespace vexol
