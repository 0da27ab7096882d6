// The NVML collector against the simulated NVML, opened by path.
#include "backends/nvidia/nvml/nvml_collector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backends/nvidia/nvml/sim_nvml_fixture.h"
#include "core/debug_logger.h"
#include "model/json_format.h"

namespace vexol::nvidia::nvml {
namespace {

using test::SimNvmlFixture;

// Checks what NvmlCollector reads from the simulated NVML and how it behaves when queries, devices
// or the library fail. create() opens the library by path and initialises it, and sampleAll() then
// returns one DeviceSample for each device it can still read. The base fixture puts load on a
// device, forces a status on a named NVML function or loses a device; the tests then look at the
// samples and at stderr. Samples are compared as JSON, so that a mismatch shows every field.
// Logging is switched off before the base fixture is torn down.
class NvmlCollectorTest : public SimNvmlFixture {
protected:
    void TearDown() override {
        DebugLogger::setEnabled(false);
        SimNvmlFixture::TearDown();
    }

    static std::string json(const std::vector<DeviceSample>& devices) { return model::devicesToJson(devices); }
};

TEST_F(NvmlCollectorTest, FillsEveryFieldFromItsQuery) {
    makeLoad();
    auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    const std::vector<DeviceSample> devices = collector->sampleAll();
    ASSERT_EQ(devices.size(), 2u);
    // Device 0: kernels for 990 of the last 1000 ms (the copy took 10 ms
    // after them), 2 GiB held, 64 MiB copied up in the last 100 ms (in KB/s:
    // 64 MiB * 10 / 1024).
    EXPECT_EQ(json({devices[0]}),
              "[{\"id\":0,\"name\":\"NVIDIA H100 80GB HBM3\","
              "\"uuid\":\"GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95210\",\"vendor\":\"NVIDIA\",\"pci_bus\":24,"
              "\"used_mib\":2048,\"free_mib\":79872,\"total_mib\":81920,\"util_gpu\":90,\"util_mem\":45,"
              "\"temp_c\":75,\"power_mw\":693700,\"clk_gfx\":1980,\"clk_sm\":1980,\"clk_mem\":2619,"
              "\"throttle_pwr\":1,\"throttle_therm\":0,\"pcie_rx_bw\":655360,\"pcie_tx_bw\":0}]");
    // The second device has no load, so its idle values show that nothing of device 0 carries over
    // into it.
    EXPECT_EQ(json({devices[1]}),
              "[{\"id\":1,\"name\":\"NVIDIA H100 80GB HBM3\","
              "\"uuid\":\"GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95211\",\"vendor\":\"NVIDIA\",\"pci_bus\":59,"
              "\"used_mib\":0,\"free_mib\":81920,\"total_mib\":81920,\"util_gpu\":0,\"util_mem\":0,"
              "\"temp_c\":30,\"power_mw\":70000,\"clk_gfx\":345,\"clk_sm\":345,\"clk_mem\":2619,"
              "\"throttle_pwr\":0,\"throttle_therm\":0,\"pcie_rx_bw\":0,\"pcie_tx_bw\":0}]");
}

TEST_F(NvmlCollectorTest, AnUnsupportedQueryZeroesOnlyItsOwnFields) {
    makeLoad();
    DeviceSample baseline;
    {
        auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
        ASSERT_NE(collector, nullptr);
        // Taken while every query still works. The inner block ends this collector, so each case
        // below starts with one of its own.
        baseline = collector->sampleAll().at(0);
    }
    struct Case {
        const char* function;
        void (*zero)(DeviceSample&);
    };
    // One query can feed several fields, and then all of them go to zero: the memory query fills
    // three, the clock query three and the throughput query two.
    const Case cases[] = {
        {"nvmlDeviceGetName", [](DeviceSample& s) { s.name.clear(); }},
        {"nvmlDeviceGetUUID", [](DeviceSample& s) { s.uuid.clear(); }},
        {"nvmlDeviceGetPciInfo_v3", [](DeviceSample& s) { s.pci_bus = 0; }},
        {"nvmlDeviceGetMemoryInfo", [](DeviceSample& s) { s.used_mib = s.free_mib = s.total_mib = 0; }},
        {"nvmlDeviceGetUtilizationRates", [](DeviceSample& s) { s.util_gpu = s.util_mem = 0; }},
        {"nvmlDeviceGetTemperatureV", [](DeviceSample& s) { s.temp_c = 0; }},
        {"nvmlDeviceGetPowerUsage", [](DeviceSample& s) { s.power_mw = 0; }},
        {"nvmlDeviceGetClockInfo", [](DeviceSample& s) { s.clk_gfx = s.clk_sm = s.clk_mem = 0; }},
        {"nvmlDeviceGetCurrentClocksEventReasons",
         [](DeviceSample& s) { s.throttle_pwr = s.throttle_therm = false; }},
        {"nvmlDeviceGetPcieThroughput", [](DeviceSample& s) { s.pcie_rx_bw = s.pcie_tx_bw = 0; }},
    };
    DebugLogger::setEnabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Set before the collector is created, so the status applies to queries made during
        // creation as well as to those made by sampleAll().
        setStatus(c.function, NVML_ERROR_NOT_SUPPORTED);
        ::testing::internal::CaptureStderr();
        auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
        ASSERT_NE(collector, nullptr);
        const std::vector<DeviceSample> devices = collector->sampleAll();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "not supported is no error";
        ASSERT_EQ(devices.size(), 2u);
        // Starts from the full sample and clears only the fields of this query, so a change in any
        // other field fails the comparison.
        DeviceSample expected = baseline;
        c.zero(expected);
        EXPECT_EQ(json({devices[0]}), json({expected}));
        // Back to success; otherwise the failures would pile up and the next case would find more
        // fields cleared than its own.
        setStatus(c.function, 0);
    }
}

TEST_F(NvmlCollectorTest, AFailedQueryIsReportedOnceAndTheSampleGoesOn) {
    makeLoad();
    auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    // Set after creation, so that the collector starts normally and meets the failure while
    // sampling.
    setStatus("nvmlDeviceGetPowerUsage", NVML_ERROR_NO_PERMISSION);
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    const auto first = collector->sampleAll();
    const auto second = collector->sampleAll();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].power_mw, 0u);
    EXPECT_EQ(first[0].temp_c, 75u);
    EXPECT_EQ(second[1].power_mw, 0u);
    // One line per device, not per sample.
    const std::string tail = ": [NVML] nvmlDeviceGetPowerUsage failed for device 0: Insufficient Permissions (4)\n";
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // of the output.
    EXPECT_EQ(err.rfind("[VEXOL-ERROR] backends/nvidia/nvml/nvml_collector:", 0), 0u) << err;
    EXPECT_NE(err.find(tail), std::string::npos) << err;
    EXPECT_NE(err.find("failed for device 1: Insufficient Permissions (4)\n"), std::string::npos) << err;
    // Two samples of two devices make four failed queries but only two lines, one for each device.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(NvmlCollectorTest, ALostDeviceIsReportedOnceAndLeftOut) {
    auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    ASSERT_EQ(collector->sampleAll().size(), 2u);
    // Lost only after a complete sample, so the collector already knows the device when it goes.
    loseDevice(0);
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    const auto after = collector->sampleAll();
    const auto later = collector->sampleAll();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(after.size(), 1u);
    // The remaining device keeps its id 1 and is not renumbered when device 0 drops out.
    EXPECT_EQ(after[0].id, 1);
    EXPECT_EQ(later.size(), 1u);
    EXPECT_NE(err.find(": [NVML] device 0 lost (nvmlDeviceGetMemoryInfo: GPU is lost (15)); "
                       "left out of later samples\n"),
              std::string::npos)
        << err;
    // One line covers the loss: neither the lost device's other queries nor the second sample adds
    // another.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(NvmlCollectorTest, FailedInitialisationIsReportedAndGivesNoCollector) {
    // Has to be set before create(), which is where NVML is initialised.
    setStatus("nvmlInit_v2", NVML_ERROR_DRIVER_NOT_LOADED);
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(NvmlCollector::create(VEXOL_SIM_NVML_PATH), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[VEXOL-ERROR] backends/nvidia/nvml/nvml_collector:", 0), 0u) << err;
    EXPECT_NE(err.find(": [NVML] nvmlInit_v2 failed: Driver Not Loaded (9)\n"), std::string::npos) << err;
}

TEST_F(NvmlCollectorTest, AnAbsentLibraryGivesNoCollectorSilently) {
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Unlike a failed initialisation, a missing library prints nothing on either stream, even with
    // debug output on.
    EXPECT_EQ(NvmlCollector::create("/nonexistent/libnvidia-ml.so.1"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A sample that throws reaches the call that took it, and leaves no sample
// "under way" behind for later calls to wait for.
TEST_F(NvmlCollectorTest, AThrownSampleReachesItsCallerAndSamplingGoesOn) {
    auto collector = NvmlCollector::createDeferred(VEXOL_SIM_NVML_PATH);
    collector->setCudaDeviceSource([]() -> std::vector<CudaStaticDeviceInfo> { throw std::runtime_error("no CUDA"); });
    // The source of CUDA devices is asked during the sample, and its exception passes through. The
    // next call does not throw, so the source is not asked again, and without named devices the
    // result is empty.
    EXPECT_THROW(collector->sampleAll(), std::runtime_error);
    EXPECT_TRUE(collector->sampleAll().empty()) << "no CUDA devices named yet";

    // An ordinary collector, which lives only for this statement, supplies the real UUIDs of both
    // devices.
    const auto all = NvmlCollector::create(VEXOL_SIM_NVML_PATH)->sampleAll();
    ASSERT_EQ(all.size(), 2u);
    CudaStaticDeviceInfo second;
    second.id = 1;
    second.uuid = all[1].uuid;
    // Naming the CUDA devices limits sampling to them: of the two boards, only the one with this
    // UUID is returned.
    collector->setCudaDevices({second});
    const auto samples = collector->sampleAll();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].uuid, all[1].uuid);
}

TEST_F(NvmlCollectorTest, DestructionEndsNvml) {
    auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    // Destroying the collector must shut NVML down, which the count query below observes from
    // outside.
    collector.reset();
    // Without an NVML session the library answers no device call.
    void* lib = dlopen(VEXOL_SIM_NVML_PATH, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD returns a handle only if the library is already loaded. The test therefore asks
    // the very instance the collector used, and needs it to be still in memory after the reset.
    ASSERT_NE(lib, nullptr);
    auto count = reinterpret_cast<nvmlReturn_t (*)(unsigned*)>(dlsym(lib, "nvmlDeviceGetCount_v2"));
    unsigned n = 0;
    // An NVML initialisation left open would let this call succeed, so the error shows that the
    // shutdown took place.
    EXPECT_EQ(count(&n), NVML_ERROR_UNINITIALIZED);
    // dlopen adds a reference even with RTLD_NOLOAD, so it has to be given back here.
    dlclose(lib);
}

}  // namespace
}  // namespace vexol::nvidia::nvml
