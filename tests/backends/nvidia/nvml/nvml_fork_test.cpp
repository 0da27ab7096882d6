// fork() while the session's own threads query NVML (the sample cache
// refreshes the device list every 100 ms). NVML keeps a lock of its own
// during a query; here the simulated NVML holds one query open, as a slow
// driver would. However the forks fall, the child finds NVML free and can
// make a collector of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "backends/nvidia/nvml/nvml_collector.h"
#include "backends/nvidia/nvml/sim_nvml_fixture.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/session_test_util.h"
#include "core/vexol.h"
#include "support/fork_with_threads.h"

namespace vexol {
namespace {

constexpr int kForks = 120;

class NvmlForkTest : public test::SimNvmlFixture {
protected:
    void SetUp() override {
        SimNvmlFixture::SetUp();
        platform::setPlatform(&device_);
    }
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
        SimNvmlFixture::TearDown();
    }
    void holdCalls(const char* function, unsigned microseconds) {
        void* loaded = dlopen(VEXOL_SIM_NVML_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        ASSERT_NE(loaded, nullptr);
        auto hold = reinterpret_cast<VexolSimNvmlHoldCallsFn>(dlsym(loaded, "vexolSimNvmlHoldCalls"));
        if (hold != nullptr) hold(function, microseconds);
        dlclose(loaded);
        ASSERT_NE(hold, nullptr);
    }

    test::TempDir dir_;
};

TEST_F(NvmlForkTest, ChildFindsNvmlFreeWhateverTheSessionsThreadsWereAskingIt) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    InitOptions o;
    o.log_path = dir_.file("fork.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    holdCalls("nvmlDeviceGetPowerUsage", 30'000);
    // Spread over several refreshes: about one fork in three would land
    // inside a held query.
    for (int i = 0; i < kForks; ++i) {
        const int status = testing::runInChild(
            [] { return nvidia::nvml::NvmlCollector::create(VEXOL_SIM_NVML_PATH) != nullptr; });
        if (status != 0) {
            ADD_FAILURE() << "child " << i << " ended with " << testing::childStatusText(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    holdCalls("nvmlDeviceGetPowerUsage", 0);
}

}  // namespace
}  // namespace vexol
