// Sessions with NVML present: the simulated NVML is loaded first (by path),
// so the session's own dlopen of "libnvidia-ml.so.1" finds it by its soname.
// It reports on the test's simulated device, which is also the session's GPU.
#include <gtest/gtest.h>
#include <nvml.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/nvml/nvml_collector.h"
#include "backends/nvidia/nvml/sim_nvml_fixture.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/debug_logger.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "core/session_test_util.h"
#include "support/fork_with_threads.h"

namespace vexol {
namespace {

using test::num;
using test::ofType;
using test::str;

class NvmlSessionTest : public test::SimNvmlFixture {
protected:
    void SetUp() override {
        SimNvmlFixture::SetUp();
        platform::setPlatform(&device_);
    }
    void TearDown() override {
        shutdown();
        DebugLogger::setEnabled(false);
        platform::setPlatform(nullptr);
        SimNvmlFixture::TearDown();
    }

    InitOptions options() {
        InitOptions o;
        o.log_path = dir_.file("run.log");
        o.profiling_engine = ProfilingEngine::None;
        return o;
    }
    std::vector<std::string> lines(const std::string& channel) {
        return test::readLines(dir_.file("run." + channel + ".log"));
    }
    // The devices array of a record, one raw object per device.
    static std::vector<std::string> devicesOf(const std::string& line) {
        std::vector<std::string> out;
        const std::string raw = test::jsonRawValue(line, "devices").value_or("");
        const std::regex object("\\{[^{}]*\\}");
        for (auto it = std::sregex_iterator(raw.begin(), raw.end(), object); it != std::sregex_iterator(); ++it)
            out.push_back(it->str());
        return out;
    }
    // Waits (flushing the log) until the system channel holds a
    // system_sample record that `want` accepts; false after a generous bound.
    template <typename Pred>
    bool waitForSample(Pred want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            runtime()->logger->flush();
            for (const auto& l : ofType(lines("system"), "system_sample"))
                if (want(l)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The session's first device sample, taken on its sampling thread.
    static bool waitForDevices() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (runtime()->samples->devices()->empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    test::TempDir dir_;
};

TEST_F(NvmlSessionTest, RecordsCarryTheDevicesAndTheSamplerRuns) {
    InitOptions o = options();
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 50;
    o.enable_debug_output = true;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init(o));
    const std::string initErr = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(initErr.find("Failed to initialize GPU backend"), std::string::npos) << initErr;
    DebugLogger::setEnabled(false);

    // Idle first, then a second of kernels on device 0: the samples follow.
    device_.advanceClock(2000 * kMs);
    ASSERT_TRUE(waitForSample([](const std::string& l) {
        return devicesOf(l).size() == 2 && num(devicesOf(l)[0], "util_gpu") == 0;
    }));
    sim::SimKernel k;
    k.durationNs = 1000 * kMs;
    ASSERT_EQ(device_.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    device_.advanceClock(500 * kMs);
    ASSERT_TRUE(waitForSample([](const std::string& l) {
        return devicesOf(l).size() == 2 && num(devicesOf(l)[0], "util_gpu") == 100 &&
               num(devicesOf(l)[1], "util_gpu") == 0;
    }));
    // Records read the cache's device list, which its own thread fills:
    // the sampler's samples above do not say it has been filled yet.
    ASSERT_TRUE(waitForDevices());
    { ScopedMonitor scope("step"); }
    shutdown();

    const auto system = lines("system");
    // The first device sample is taken off the start-up path: the init
    // record has none yet, the first system sample has them.
    EXPECT_EQ(devicesOf(system.at(0)).size(), 0u) << system.at(0);
    const auto first = devicesOf(ofType(system, "system_sample").at(0));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(str(first[0], "name"), "NVIDIA H100 80GB HBM3");
    EXPECT_EQ(str(first[1], "uuid"), "GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95211");
    EXPECT_EQ(str(first[0], "vendor"), "NVIDIA");
    // The NVML identity is the CUDA identity of the same device.
    EXPECT_NE(system.at(0).find("\"uuid\":\"GPU-5a1e7c03-9b44-4d1f-8e62-0cd137a95211\",\"compute_major\""),
              std::string::npos);

    std::vector<std::string> order;
    for (const auto& l : system)
        if (str(l, "type") != "system_sample") order.push_back(str(l, "type") + ":" + str(l, "name"));
    EXPECT_EQ(order, (std::vector<std::string>{"init:", "session_options:", "system_start:sampling_start",
                                               "system_stop:sampling_end", "shutdown:"}));
    const auto samples = ofType(system, "system_sample");
    ASSERT_GE(samples.size(), 2u);
    for (const auto& s : samples) {
        EXPECT_EQ(str(s, "name"), "vexol");
        EXPECT_EQ(devicesOf(s).size(), 2u) << s;
        EXPECT_EQ(test::jsonRawValue(s, "host"), "{\"cpu_pct\":0.0,\"ram_used_mib\":0,\"ram_total_mib\":0}");
    }
    EXPECT_EQ(devicesOf(ofType(system, "system_stop").at(0)).size(), 2u);
    for (const auto& s : ofType(lines("scope"), "scope_begin")) EXPECT_EQ(devicesOf(s).size(), 2u) << s;
    for (const auto& s : ofType(lines("scope"), "scope_end")) EXPECT_EQ(devicesOf(s).size(), 2u) << s;
}

TEST_F(NvmlSessionTest, SystemMarkersRestartTheSamplerUnderTheirName) {
    InitOptions o = options();
    o.system_sample_rate_ms = 50;
    ASSERT_TRUE(init(o));
    systemStart("warmup");
    ASSERT_TRUE(waitForSample([](const std::string& l) { return str(l, "name") == "warmup"; }));
    systemStart("train");
    ASSERT_TRUE(waitForSample([](const std::string& l) { return str(l, "name") == "train"; }));
    systemStop("train");
    runtime()->logger->flush();
    const size_t samplesAtStop = ofType(lines("system"), "system_sample").size();
    shutdown();
    EXPECT_EQ(ofType(lines("system"), "system_sample").size(), samplesAtStop) << "stopped with the marker";
    // Samples of one phase never follow the next phase's start.
    std::string phase;
    for (const auto& l : lines("system")) {
        if (str(l, "type") == "system_start") phase = str(l, "name");
        if (str(l, "type") == "system_sample") EXPECT_EQ(str(l, "name"), phase) << l;
    }
}

TEST_F(NvmlSessionTest, BackendsOtherThanNvidiaLeaveNvmlAlone) {
    InitOptions o = options();
    o.backend = BackendKind::None;
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 50;
    ASSERT_TRUE(init(o));
    shutdown();
    for (const auto& l : lines("system")) EXPECT_EQ(test::jsonRawValue(l, "devices").value_or("[]"), "[]") << l;
    EXPECT_TRUE(ofType(lines("system"), "system_sample").empty());
}

// The failure rows: the session goes on, the console says what the
// documentation says, and the records keep their exact layout.
TEST_F(NvmlSessionTest, FailedInitialisationReportsAndRecordsNoDevices) {
    setStatus("nvmlInit_v2", NVML_ERROR_DRIVER_NOT_LOADED);
    InitOptions o = options();
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 50;
    o.enable_debug_output = true;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init(o));
    { ScopedMonitor scope("step"); }
    shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    const std::regex expected(
        "\\[VEXOL-ERROR\\] backends/nvidia/nvml/nvml_collector:[0-9]+: \\[NVML\\] nvmlInit_v2 failed: "
        "Driver Not Loaded \\(9\\)\n"
        "\\[VEXOL-ERROR\\] core/vexol:162: Failed to initialize GPU backend: NVIDIA telemetry not available "
        "\\(VEXOL_ENABLE_NVIDIA=OFF or NVML not found\\)\\.\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;

    const auto system = test::withoutType(lines("system"), "session_options");
    EXPECT_TRUE(ofType(system, "system_sample").empty());
    EXPECT_EQ(system.size(), 4u);  // init, sampling_start, sampling_end, shutdown
    for (const auto& l : system) {
        if (test::has(l, "devices")) EXPECT_EQ(test::jsonRawValue(l, "devices"), "[]") << l;
    }
    for (const auto& l : lines("scope")) {
        if (test::has(l, "devices")) EXPECT_EQ(test::jsonRawValue(l, "devices"), "[]") << l;
    }
}

TEST_F(NvmlSessionTest, AnUnsupportedFieldIsZeroAndTheRestStays) {
    setStatus("nvmlDeviceGetPowerUsage", NVML_ERROR_NOT_SUPPORTED);
    InitOptions o = options();
    o.enable_debug_output = true;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init(o));
    ASSERT_TRUE(waitForDevices());
    { ScopedMonitor scope("step"); }
    shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::GetCapturedStdout();
    const auto scopes = lines("scope");
    ASSERT_EQ(scopes.size(), 4u);  // init, scope_begin, scope_end, shutdown
    for (const auto& l : {scopes[1], scopes[2]}) {
        const auto devices = devicesOf(l);
        ASSERT_EQ(devices.size(), 2u) << l;
        EXPECT_EQ(num(devices[0], "power_mw"), 0) << l;
        EXPECT_EQ(num(devices[0], "temp_c"), 30) << l;
        EXPECT_EQ(num(devices[0], "total_mib"), 81920) << l;
        EXPECT_EQ(test::jsonKeys(devices[0]).size(), 19u) << l;
    }
}

TEST_F(NvmlSessionTest, ADeviceLostMidSessionIsLeftOutAndTheSessionGoesOn) {
    InitOptions o = options();
    o.system_sample_rate_ms = 50;
    o.enable_debug_output = true;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init(o));
    systemStart("phase");
    ASSERT_TRUE(waitForSample([](const std::string& l) { return devicesOf(l).size() == 2; }));
    ::testing::internal::CaptureStderr();
    loseDevice(0);
    ASSERT_TRUE(waitForSample([](const std::string& l) {
        return devicesOf(l).size() == 1 && num(devicesOf(l)[0], "id") == 1;
    }));
    // Records take the cached list, refreshed at least every 100 ms: scopes
    // soon carry the one device left.
    bool scopeSeesOneDevice = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!scopeSeesOneDevice && std::chrono::steady_clock::now() < deadline) {
        { ScopedMonitor scope("after"); }
        runtime()->logger->flush();
        scopeSeesOneDevice = devicesOf(ofType(lines("scope"), "scope_end").back()).size() == 1;
        if (!scopeSeesOneDevice) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(scopeSeesOneDevice);
    systemStop("phase");
    shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    const std::regex expected(
        "\\[VEXOL-ERROR\\] backends/nvidia/nvml/nvml_collector:[0-9]+: \\[NVML\\] device 0 lost "
        "\\(nvmlDevice[A-Za-z]+: GPU is lost \\(15\\)\\); left out of later samples\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
    const auto system = lines("system");
    EXPECT_EQ(devicesOf(ofType(system, "system_stop").at(0)).size(), 1u);
    EXPECT_EQ(str(system.back(), "type"), "shutdown");
}

// fork() while the session's own threads query NVML (the sample cache
// refreshes the device list every 100 ms). NVML keeps a lock of its own
// during a query; here one query is held open, as a slow driver would.
// However the forks fall, the child finds NVML free and can make a
// collector of its own.
TEST_F(NvmlSessionTest, ForkedChildFindsNvmlFreeWhateverTheSessionsThreadsWereAskingIt) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_TRUE(init(options()));
    holdCalls("nvmlDeviceGetPowerUsage", 30'000);
    // Spread over several refreshes: about one fork in three would land
    // inside a held query.
    for (int i = 0; i < 120; ++i) {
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
