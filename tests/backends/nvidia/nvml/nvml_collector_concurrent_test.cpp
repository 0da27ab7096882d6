// The collector is sampled by the session's cache thread and by the sampler
// at once, while the application launches work and a device falls off the
// bus: every sample stays whole and the loss is reported once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/nvml/nvml_collector.h"
#include "backends/nvidia/nvml/sim_nvml_fixture.h"
#include "core/debug_logger.h"

namespace vexol::nvidia::nvml {
namespace {

using NvmlCollectorConcurrentTest = test::SimNvmlFixture;

TEST_F(NvmlCollectorConcurrentTest, SamplersLaunchesAndALossAtOnce) {
    auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    DebugLogger::setEnabled(true);
    testing::internal::CaptureStderr();

    std::atomic<bool> lost{false};
    std::atomic<int> badSamples{0};
    std::atomic<bool> appDone{false};
    auto sampler = [&] {
        // Sampling all through the launches, and a few times after the loss.
        for (int afterLoss = 0; !appDone.load() || afterLoss < 5;) {
            const bool lostBefore = lost.load();
            afterLoss += lostBefore ? 1 : 0;
            const auto devices = collector->sampleAll();
            const bool whole = devices.size() == 2 || devices.size() == 1;
            const bool identities = !devices.empty() && devices.back().id == 1 &&
                                    devices.back().name == "NVIDIA H100 80GB HBM3" &&
                                    devices.back().total_mib == 81920;
            if (!whole || !identities || (lostBefore && devices.size() != 1)) badSamples.fetch_add(1);
        }
    };
    std::thread cache(sampler);
    std::thread periodic(sampler);
    std::thread app([&] {
        sim::SimKernel k;
        k.durationNs = 50'000;
        for (int i = 0; i < 300; ++i) {
            device_.launchKernel(k, dim3(1), dim3(32));
            device_.advanceClock(25'000);
            if (i == 150) {
                loseDevice(0);
                lost.store(true);
            }
        }
    });
    app.join();
    appDone.store(true);
    cache.join();
    periodic.join();
    const std::string err = testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(false);

    EXPECT_EQ(badSamples.load(), 0);
    size_t lines = 0;
    for (char c : err) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(err.find("[NVML] device 0 lost"), std::string::npos) << err;
}

// The sampler, once a sample takes longer than its period (NVML's PCIe
// counters take 20 ms a call), samples back to back. The session's cache
// thread sampling meanwhile must still get its turn, or records carry no
// device list for as long as the sampler keeps up. A call waits for the
// sample under way and the next one, so the sampler ends two samples during
// it; the bound leaves a caller woken late two more. A caller starved by
// the sampler re-taking a lock first sees tens go by in some of its calls.
// The samples are slow here, as on real boards: a caller woken late on a
// busy machine is late by milliseconds, far less than a sample, whereas
// with instant samples the sampler could end many while the caller merely
// waited for a core.
TEST_F(NvmlCollectorConcurrentTest, ABackToBackSamplerDoesNotStarveAnotherCaller) {
    auto collector = NvmlCollector::create(VEXOL_SIM_NVML_PATH);
    ASSERT_NE(collector, nullptr);
    holdCalls("nvmlDeviceGetPcieThroughput", 10'000);  // 40 ms a sample: two counters of two devices
    constexpr int kCalls = 10;
    constexpr uint64_t kStarved = 5;  // sampler samples during one call
    std::atomic<uint64_t> samplerSamples{0};
    std::atomic<bool> callsDone{false};
    std::thread sampler([&] {
        // Bounded, so that a starved caller still ends.
        while (!callsDone.load() && samplerSamples.load() < kCalls * kStarved * 2) {
            EXPECT_EQ(collector->sampleAll().size(), 2u);
            samplerSamples.fetch_add(1);
        }
    });
    uint64_t longestWait = 0;
    for (int i = 0; i < kCalls; ++i) {
        while (samplerSamples.load() == 0) std::this_thread::yield();  // the sampler is under way
        const uint64_t before = samplerSamples.load();
        EXPECT_EQ(collector->sampleAll().size(), 2u);
        longestWait = std::max(longestWait, samplerSamples.load() - before);
    }
    callsDone.store(true);
    sampler.join();
    EXPECT_LT(longestWait, kStarved) << "the back-to-back sampler kept the other caller out";
}

}  // namespace
}  // namespace vexol::nvidia::nvml
