// The simulated NVML opened by path, as a management-library client would,
// reporting on a device the test drives with a manual clock.
#include <dlfcn.h>
#include <nvml.h>

#include <gtest/gtest.h>

#include <string>

#include "sim/device/simulated_device.h"
#include "sim/stack/nvml/sim_nvml_control.h"

namespace vexol::sim {
namespace {

// Nanoseconds in a millisecond. The simulated clock and the durations are in nanoseconds, so 30 *
// kMs is 30 ms.
constexpr uint64_t kMs = 1'000'000;

// The library's entry points, resolved by their symbol names.
struct SimNvml {
    // The pointers below are looked up through this handle and are valid only until TearDown
    // closes it.
    void* handle = nullptr;
    nvmlReturn_t (*init)() = nullptr;
    nvmlReturn_t (*shutdown)() = nullptr;
    nvmlReturn_t (*count)(unsigned*) = nullptr;
    nvmlReturn_t (*handleByIndex)(unsigned, nvmlDevice_t*) = nullptr;
    nvmlReturn_t (*name)(nvmlDevice_t, char*, unsigned) = nullptr;
    nvmlReturn_t (*uuid)(nvmlDevice_t, char*, unsigned) = nullptr;
    nvmlReturn_t (*pci)(nvmlDevice_t, nvmlPciInfo_t*) = nullptr;
    nvmlReturn_t (*memory)(nvmlDevice_t, nvmlMemory_t*) = nullptr;
    nvmlReturn_t (*util)(nvmlDevice_t, nvmlUtilization_t*) = nullptr;
    nvmlReturn_t (*temperature)(nvmlDevice_t, nvmlTemperature_t*) = nullptr;
    nvmlReturn_t (*power)(nvmlDevice_t, unsigned*) = nullptr;
    nvmlReturn_t (*clock)(nvmlDevice_t, nvmlClockType_t, unsigned*) = nullptr;
    nvmlReturn_t (*reasons)(nvmlDevice_t, unsigned long long*) = nullptr;
    nvmlReturn_t (*pcie)(nvmlDevice_t, nvmlPcieUtilCounter_t, unsigned*) = nullptr;
    // The last four are not NVML functions but the simulation's own controls, exported by the same
    // library.
    VexolSimNvmlAttachFn attach = nullptr;
    VexolSimNvmlSetStatusFn setStatus = nullptr;
    VexolSimNvmlLoseDeviceFn lose = nullptr;
    VexolSimNvmlResetFn reset = nullptr;

    // Fn is deduced from the member being filled, so that declaration alone fixes the signature
    // used for the call; dlsym cannot check it. A failed ASSERT leaves only this function, and
    // SetUp goes on to the next lookup.
    template <typename Fn>
    void get(Fn& fn, const char* symbol) {
        fn = reinterpret_cast<Fn>(dlsym(handle, symbol));
        ASSERT_NE(fn, nullptr) << symbol;
    }
};

class SimNvmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        nvml_.handle = dlopen(VEXOL_SIM_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nvml_.handle, nullptr) << dlerror();
        // nvml.h maps plain names such as nvmlInit to suffixed symbols with macros. dlsym sees no
        // macros, so the suffixes are spelled out.
        nvml_.get(nvml_.init, "nvmlInit_v2");
        nvml_.get(nvml_.shutdown, "nvmlShutdown");
        nvml_.get(nvml_.count, "nvmlDeviceGetCount_v2");
        nvml_.get(nvml_.handleByIndex, "nvmlDeviceGetHandleByIndex_v2");
        nvml_.get(nvml_.name, "nvmlDeviceGetName");
        nvml_.get(nvml_.uuid, "nvmlDeviceGetUUID");
        nvml_.get(nvml_.pci, "nvmlDeviceGetPciInfo_v3");
        nvml_.get(nvml_.memory, "nvmlDeviceGetMemoryInfo");
        nvml_.get(nvml_.util, "nvmlDeviceGetUtilizationRates");
        nvml_.get(nvml_.temperature, "nvmlDeviceGetTemperatureV");
        nvml_.get(nvml_.power, "nvmlDeviceGetPowerUsage");
        nvml_.get(nvml_.clock, "nvmlDeviceGetClockInfo");
        nvml_.get(nvml_.reasons, "nvmlDeviceGetCurrentClocksEventReasons");
        nvml_.get(nvml_.pcie, "nvmlDeviceGetPcieThroughput");
        nvml_.get(nvml_.attach, "vexolSimNvmlAttach");
        nvml_.get(nvml_.setStatus, "vexolSimNvmlSetStatus");
        nvml_.get(nvml_.lose, "vexolSimNvmlLoseDevice");
        nvml_.get(nvml_.reset, "vexolSimNvmlReset");
        // From here the library reports on this fixture's device_. gtest calls TearDown before it
        // destroys the fixture, so device_ is still alive during the reset and shutdowns there.
        nvml_.attach(&device_);
    }

    // gtest calls this even when SetUp failed, so the handle and the pointers used here may still
    // be null.
    void TearDown() override {
        if (nvml_.handle == nullptr) return;
        if (nvml_.reset) nvml_.reset();
        // NVML counts initialisations, and most tests leave theirs open. Shutting down until the
        // call stops succeeding brings the count to zero before the library is closed.
        while (nvml_.shutdown && nvml_.shutdown() == NVML_SUCCESS) {
        }
        dlclose(nvml_.handle);
    }

    // Returns null, with a failure recorded, if the lookup does not succeed. It works only after
    // init.
    nvmlDevice_t device(unsigned index) {
        nvmlDevice_t h = nullptr;
        EXPECT_EQ(nvml_.handleByIndex(index, &h), NVML_SUCCESS);
        return h;
    }

    unsigned utilGpu(nvmlDevice_t h) {
        nvmlUtilization_t u{};
        EXPECT_EQ(nvml_.util(h, &u), NVML_SUCCESS);
        return u.gpu;
    }

    // Device 0 keeps the default properties; device 1 differs in name, bus, memory and the last
    // UUID byte, so a mix-up of the two shows. Static, because device_'s initialiser calls it.
    static std::vector<SimDeviceProps> twoDevices() {
        std::vector<SimDeviceProps> devices(2);
        devices[1].name = "NVIDIA A100-SXM4-40GB";
        devices[1].uuid[15] = 0x77;
        devices[1].pciBusID = 0x3b;
        // size_t{40} makes the shift 64 bits wide; 40 GiB does not fit in an int.
        devices[1].totalGlobalMem = size_t{40} << 30;
        return devices;
    }

    // With the manual clock, time moves only when a test advances it or a synchronous operation
    // does, so the expected figures are exact.
    SimulatedDevice device_{twoDevices(), SimOptions{ClockMode::Manual}};
    SimNvml nvml_;
};

TEST_F(SimNvmlTest, CallsBeforeInitAreUninitialised) {
    unsigned count = 0;
    EXPECT_EQ(nvml_.count(&count), NVML_ERROR_UNINITIALIZED);
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);
    EXPECT_EQ(nvml_.shutdown(), NVML_SUCCESS);
    EXPECT_EQ(nvml_.count(&count), NVML_ERROR_UNINITIALIZED);
    // One init allows one successful shutdown. This refusal is also what ends the loop in
    // TearDown.
    EXPECT_EQ(nvml_.shutdown(), NVML_ERROR_UNINITIALIZED);
}

TEST_F(SimNvmlTest, OneNvmlDevicePerSimulatedDeviceWithItsIdentity) {
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);
    unsigned count = 0;
    ASSERT_EQ(nvml_.count(&count), NVML_SUCCESS);
    ASSERT_EQ(count, 2u);

    char text[96];
    ASSERT_EQ(nvml_.name(device(1), text, sizeof(text)), NVML_SUCCESS);
    EXPECT_STREQ(text, "NVIDIA A100-SXM4-40GB");
    ASSERT_EQ(nvml_.uuid(device(0), text, sizeof(text)), NVML_SUCCESS);
    EXPECT_STREQ(text, "GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95210");  // the CUDA UUID's text
    ASSERT_EQ(nvml_.uuid(device(1), text, sizeof(text)), NVML_SUCCESS);
    // Only byte 15 was changed, to 0x77, so the text matches device 0's except for the last two
    // digits, 77 instead of 10.
    EXPECT_STREQ(text, "GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95277");
    // Four bytes leave room for three characters and the terminator. The name must be refused, not
    // cut short.
    EXPECT_EQ(nvml_.name(device(0), text, 4), NVML_ERROR_INSUFFICIENT_SIZE);

    nvmlPciInfo_t pci{};
    ASSERT_EQ(nvml_.pci(device(1), &pci), NVML_SUCCESS);
    EXPECT_EQ(pci.bus, 0x3bu);
    nvmlDevice_t none = nullptr;
    // Valid indices run from 0 to count - 1, so with two devices 2 is the first one out of range.
    EXPECT_EQ(nvml_.handleByIndex(2, &none), NVML_ERROR_INVALID_ARGUMENT);
}

TEST_F(SimNvmlTest, MemoryFollowsAllocationsAndFrees) {
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);
    nvmlMemory_t m{};
    ASSERT_EQ(nvml_.memory(device(1), &m), NVML_SUCCESS);
    EXPECT_EQ(m.total, 40ull << 30);
    EXPECT_EQ(m.used, 0u);
    EXPECT_EQ(m.free, m.total);

    // What cudaMalloc/cudaFree put into the device's memory table.
    auto at = [](uintptr_t a) { return reinterpret_cast<const void*>(a); };
    // The addresses are made up and far enough apart that the blocks do not overlap. The last
    // member is the index of the device holding the block.
    device_.addAllocation({at(0x10000), size_t{1} << 30, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, 1});
    device_.addAllocation({at(0x50000000000), size_t{1} << 30, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED, 1});
    device_.addAllocation({at(0x90000000000), size_t{1} << 30, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, 1});
    device_.addAllocation({at(0xd0000000000), size_t{4} << 30, CUPTI_ACTIVITY_MEMORY_KIND_PINNED, 1});
    // The base address alone identifies the block to remove.
    ASSERT_TRUE(device_.removeAllocation(at(0x90000000000)).has_value());
    ASSERT_EQ(nvml_.memory(device(1), &m), NVML_SUCCESS);
    // The 1 GiB device block and the 1 GiB managed block remain. The freed block no longer counts,
    // and the 4 GiB of pinned memory is host memory, so 2 GiB are used and 40 - 2 = 38 are free.
    EXPECT_EQ(m.used, 2ull << 30);
    EXPECT_EQ(m.free, 38ull << 30);
    ASSERT_EQ(nvml_.memory(device(0), &m), NVML_SUCCESS);
    EXPECT_EQ(m.used, 0u) << "the other device holds nothing";
}

TEST_F(SimNvmlTest, UtilisationFollowsKernelBusyTime) {
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);
    const nvmlDevice_t h = device(0);
    // Puts a full window of idle time behind the clock before the first reading.
    device_.advanceClock(1000 * kMs);
    EXPECT_EQ(utilGpu(h), 0u);

    // 30 ms of kernels on two streams that overlap by 10 ms: 50 ms busy in
    // the last 100 ms once the clock passes them.
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(device_.streamCreate(&a), cudaSuccess);
    ASSERT_EQ(device_.streamCreate(&b), cudaSuccess);
    SimKernel k;
    k.durationNs = 30 * kMs;
    // Kernels on one stream run one after the other. Counting from this launch, stream a is busy
    // over [0,30) and then [30,60) ms.
    ASSERT_EQ(device_.launchKernel(k, dim3(1), dim3(32), 0, a), cudaSuccess);
    ASSERT_EQ(device_.launchKernel(k, dim3(1), dim3(32), 0, a), cudaSuccess);
    device_.advanceClock(10 * kMs);
    // Launched at 10 ms on the other stream, this kernel covers [10,40) ms, entirely inside stream
    // a's work. At this moment the last 100 ms contain 10 busy ones, hence 10 percent.
    ASSERT_EQ(device_.launchKernel(k, dim3(1), dim3(32), 0, b), cudaSuccess);
    EXPECT_EQ(utilGpu(h), 10u) << "queued work counts only once the clock reaches it";
    device_.advanceClock(90 * kMs);
    // Overlapping work counts once: the three kernels add up to 90 ms, but their union is 60 ms of
    // the 100 ms window.
    EXPECT_EQ(utilGpu(h), 60u);  // [0,60) of the last 100 ms
    EXPECT_EQ(utilGpu(device(1)), 0u) << "the other device stayed idle";

    // The clock is now at 300 ms, and the window reaches back to 200 ms, well after the last
    // kernel ended.
    device_.advanceClock(200 * kMs);
    EXPECT_EQ(utilGpu(h), 0u);
}

TEST_F(SimNvmlTest, TemperaturePowerAndClocksRiseWithLoad) {
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);
    const nvmlDevice_t h = device(0);
    device_.advanceClock(2000 * kMs);

    // Returns nothing so that it can use ASSERT, which leaves only the lambda when it fails. Power
    // is in milliwatts and the clock in MHz.
    auto read = [&](unsigned* temp, unsigned* power, unsigned* sm, unsigned long long* reasons) {
        nvmlTemperature_t t{};
        // The caller fills in both version and sensorType before the call; the struct's version
        // tells NVML which layout it was given.
        t.version = nvmlTemperature_v1;
        t.sensorType = NVML_TEMPERATURE_GPU;
        ASSERT_EQ(nvml_.temperature(h, &t), NVML_SUCCESS);
        *temp = unsigned(t.temperature);
        ASSERT_EQ(nvml_.power(h, power), NVML_SUCCESS);
        ASSERT_EQ(nvml_.clock(h, NVML_CLOCK_SM, sm), NVML_SUCCESS);
        ASSERT_EQ(nvml_.reasons(h, reasons), NVML_SUCCESS);
    };
    unsigned idleTemp = 0, idlePower = 0, idleSm = 0;
    unsigned long long idleReasons = 0;
    read(&idleTemp, &idlePower, &idleSm, &idleReasons);
    EXPECT_EQ(idleTemp, 30u);
    EXPECT_EQ(idlePower, 70'000u);
    EXPECT_EQ(idleSm, 345u);
    EXPECT_EQ(idleReasons, nvmlClocksEventReasonGpuIdle);

    SimKernel k;
    k.durationNs = 1000 * kMs;
    ASSERT_EQ(device_.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    // Halfway through the 1000 ms kernel. Temperature and power only have to lie above idle here,
    // while the SM clock must already be at its loaded value.
    device_.advanceClock(500 * kMs);
    unsigned temp = 0, power = 0, sm = 0;
    unsigned long long reasons = 0;
    read(&temp, &power, &sm, &reasons);
    EXPECT_GT(temp, idleTemp);
    EXPECT_GT(power, idlePower);
    EXPECT_EQ(sm, 1980u);
    EXPECT_EQ(reasons, nvmlClocksEventReasonNone);

    device_.advanceClock(500 * kMs);  // a full second of kernels
    read(&temp, &power, &sm, &reasons);
    // The kernel ends exactly at this reading, so these values reflect the second just past. At
    // 700 W the clock reason changes from none to the software power cap.
    EXPECT_EQ(temp, 75u);
    EXPECT_EQ(power, 700'000u);
    EXPECT_EQ(reasons, nvmlClocksEventReasonSwPowerCap);
}

TEST_F(SimNvmlTest, PcieThroughputFollowsCopiesByDirection) {
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);
    const nvmlDevice_t h = device(0);
    device_.advanceClock(1000 * kMs);
    SimMemcpy up;
    up.bytes = 100u << 20;
    up.kind = cudaMemcpyHostToDevice;
    up.durationNs = 50 * kMs;
    ASSERT_EQ(device_.memcpy(up), cudaSuccess);  // synchronous: the clock moves past it
    unsigned rx = 0, tx = 0;
    ASSERT_EQ(nvml_.pcie(h, NVML_PCIE_UTIL_RX_BYTES, &rx), NVML_SUCCESS);
    ASSERT_EQ(nvml_.pcie(h, NVML_PCIE_UTIL_TX_BYTES, &tx), NVML_SUCCESS);
    // RX is the device's receiving side, so a host-to-device copy counts there and TX stays 0. The
    // bytes are averaged over the 100 ms window, not the copy's 50 ms: 104857600 * 10 / 1024 =
    // 1024000. The product still fits in 32 bits.
    EXPECT_EQ(rx, (100u << 20) * 10u / 1024u);  // 100 MiB within the last 100 ms, in KB/s
    EXPECT_EQ(tx, 0u);
}

TEST_F(SimNvmlTest, InjectedStatusesAndLostDevices) {
    // Statuses are injected by exported symbol name, so this one needs the _v2 suffix too.
    nvml_.setStatus("nvmlInit_v2", NVML_ERROR_DRIVER_NOT_LOADED);
    EXPECT_EQ(nvml_.init(), NVML_ERROR_DRIVER_NOT_LOADED);
    // Passing 0 lifts the injected error, and the init after it must then succeed.
    nvml_.setStatus("nvmlInit_v2", 0);
    ASSERT_EQ(nvml_.init(), NVML_SUCCESS);

    nvml_.setStatus("nvmlDeviceGetPowerUsage", NVML_ERROR_NOT_SUPPORTED);
    unsigned power = 0;
    EXPECT_EQ(nvml_.power(device(0), &power), NVML_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(utilGpu(device(0)), 0u) << "other queries are unaffected";

    nvml_.lose(1);
    nvmlMemory_t m{};
    // device(1) still has to return a handle for the lost device; it is the query made with it
    // that fails. Device 0 must keep answering.
    EXPECT_EQ(nvml_.memory(device(1), &m), NVML_ERROR_GPU_IS_LOST);
    EXPECT_EQ(nvml_.memory(device(0), &m), NVML_SUCCESS);
}

}  // namespace
}  // namespace vexol::sim
