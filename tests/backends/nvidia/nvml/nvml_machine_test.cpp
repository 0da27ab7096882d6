// NVML is not CUDA: on a machine of four devices where the process sees
// devices 2 and 3 (CUDA_VISIBLE_DEVICES=2,3), the simulated NVML lists all
// four in its own order, and the collector samples the two the process sees,
// matched by UUID, under their CUDA ids.
#include <gtest/gtest.h>
#include <nvml.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "backends/nvidia/nvml/nvml_collector.h"

namespace vexol {
namespace {

std::string uuidOfMachineDevice(int physical) {
    // The simulated machine numbers its boards in the UUID's last byte.
    char last[3];
    std::snprintf(last, sizeof(last), "%02x", 0x10 + physical);
    return std::string("GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a952") + last;
}

class NvmlMachineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Read once, when the simulated stack first builds its device.
        ::setenv("VEXOL_SIM_DEVICES", "4", 1);
        ::setenv("CUDA_VISIBLE_DEVICES", "2,3", 1);
        ::setenv("VEXOL_SIM_NVML_PCIE_MS", "0", 1);
        // Kept loaded: the simulated stack's process-wide device lives in it.
        library = dlopen(VEXOL_SIM_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
    }
    static inline void* library = nullptr;
};

TEST_F(NvmlMachineTest, NvmlListsEveryDeviceInItsOwnOrder) {
    void* lib = library;
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<decltype(&nvmlInit_v2)>(dlsym(lib, "nvmlInit_v2"));
    auto count = reinterpret_cast<decltype(&nvmlDeviceGetCount_v2)>(dlsym(lib, "nvmlDeviceGetCount_v2"));
    auto handle = reinterpret_cast<decltype(&nvmlDeviceGetHandleByIndex_v2)>(dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
    auto uuid = reinterpret_cast<decltype(&nvmlDeviceGetUUID)>(dlsym(lib, "nvmlDeviceGetUUID"));
    auto shutdown = reinterpret_cast<decltype(&nvmlShutdown)>(dlsym(lib, "nvmlShutdown"));
    ASSERT_EQ(init(), NVML_SUCCESS);
    unsigned n = 0;
    ASSERT_EQ(count(&n), NVML_SUCCESS);
    ASSERT_EQ(n, 4u) << "CUDA_VISIBLE_DEVICES does not apply to NVML";
    std::vector<std::string> order;
    for (unsigned i = 0; i < n; ++i) {
        nvmlDevice_t d = nullptr;
        ASSERT_EQ(handle(i, &d), NVML_SUCCESS);
        char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
        ASSERT_EQ(uuid(d, text, sizeof(text)), NVML_SUCCESS);
        order.push_back(text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{uuidOfMachineDevice(3), uuidOfMachineDevice(2),
                                               uuidOfMachineDevice(1), uuidOfMachineDevice(0)}));
    shutdown();
}

TEST_F(NvmlMachineTest, TheCollectorSamplesTheVisibleDevicesUnderTheirCudaIds) {
    auto collector = nvidia::nvml::NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    collector->matchCudaDevices();
    EXPECT_TRUE(collector->sampleAll().empty()) << "none before CUDA names its devices";

    CudaStaticDeviceInfo first, second;
    first.id = 0;
    first.uuid = uuidOfMachineDevice(2);
    second.id = 1;
    second.uuid = uuidOfMachineDevice(3);
    collector->setCudaDevices({first, second});
    const auto samples = collector->sampleAll();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].id, 0);
    EXPECT_EQ(samples[0].uuid, uuidOfMachineDevice(2));
    EXPECT_EQ(samples[1].id, 1);
    EXPECT_EQ(samples[1].uuid, uuidOfMachineDevice(3));

    // Deferred: NVML is started by the first sample that needs it, and the
    // devices may come from a source asked on the sampling thread.
    auto deferred = nvidia::nvml::NvmlCollector::createDeferred(VEXOL_SIM_NVML_PATH);
    int asked = 0;
    deferred->setCudaDeviceSource([&] {
        ++asked;
        return std::vector<CudaStaticDeviceInfo>{second};
    });
    const auto later = deferred->sampleAll();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].id, 1);
    EXPECT_EQ(later[0].uuid, uuidOfMachineDevice(3));
    (void)deferred->sampleAll();
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace vexol
