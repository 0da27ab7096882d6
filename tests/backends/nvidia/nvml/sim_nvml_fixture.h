#pragma once
// The simulated NVML, opened by path, reporting on a two-device simulated GPU
// with a manual clock that the test drives. Each test starts from a clean
// library (no injected statuses, nothing lost).

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <vector>

#include "sim/device/simulated_device.h"
#include "sim/stack/nvml/sim_nvml_control.h"

namespace vexol::test {

class SimNvmlFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kMs = 1'000'000;

    void SetUp() override {
        handle_ = dlopen(VEXOL_SIM_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        setStatus_ = reinterpret_cast<VexolSimNvmlSetStatusFn>(dlsym(handle_, "vexolSimNvmlSetStatus"));
        lose_ = reinterpret_cast<VexolSimNvmlLoseDeviceFn>(dlsym(handle_, "vexolSimNvmlLoseDevice"));
        reset_ = reinterpret_cast<VexolSimNvmlResetFn>(dlsym(handle_, "vexolSimNvmlReset"));
        hold_ = reinterpret_cast<VexolSimNvmlHoldCallsFn>(dlsym(handle_, "vexolSimNvmlHoldCalls"));
        auto attach = reinterpret_cast<VexolSimNvmlAttachFn>(dlsym(handle_, "vexolSimNvmlAttach"));
        ASSERT_TRUE(setStatus_ && lose_ && reset_ && hold_ && attach);
        reset_();
        attach(&device_);
    }

    void TearDown() override {
        if (handle_ == nullptr) return;
        reset_();
        dlclose(handle_);
    }

    void setStatus(const char* function, int status) { setStatus_(function, status); }
    void loseDevice(unsigned index) { lose_(index); }
    void holdCalls(const char* function, unsigned microseconds) { hold_(function, microseconds); }

    // Some of everything: a second of kernels on device 0 with 2 GiB held and
    // a host-to-device copy in the last 100 ms; device 1 idle.
    void makeLoad() {
        device_.advanceClock(1000 * kMs);
        sim::SimKernel k;
        k.durationNs = 1000 * kMs;
        ASSERT_EQ(device_.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
        device_.advanceClock(1000 * kMs);
        device_.addAllocation({reinterpret_cast<const void*>(uintptr_t{0x10000}), size_t{2} << 30,
                               CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, 0});
        sim::SimMemcpy up;
        up.bytes = 64u << 20;
        up.durationNs = 10 * kMs;
        ASSERT_EQ(device_.memcpy(up), cudaSuccess);
    }

    static std::vector<sim::SimDeviceProps> twoDevices() {
        std::vector<sim::SimDeviceProps> devices(2);
        devices[1].uuid[15] = 0x11;
        devices[1].pciBusID = 0x3b;
        return devices;
    }

    sim::SimulatedDevice device_{twoDevices(), sim::SimOptions{sim::ClockMode::Manual}};

private:
    void* handle_ = nullptr;
    VexolSimNvmlSetStatusFn setStatus_ = nullptr;
    VexolSimNvmlLoseDeviceFn lose_ = nullptr;
    VexolSimNvmlResetFn reset_ = nullptr;
    VexolSimNvmlHoldCallsFn hold_ = nullptr;
};

}  // namespace vexol::test
