// Shutdown racing callbacks: CUPTI's unsubscribe only stops new callbacks, so
// the backend waits for the ones still running on other threads before it is
// destroyed, and the active-backend pointer the completion threads read is
// never torn. Run under the sanitizers, a use after free or a data race here
// fails the build's test run.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "backends/nvidia/callbacks_in_flight.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/handler_test_util.h"
#include "sim/device/simulated_device.h"

namespace vexol {
namespace {

TEST(Cuda13ShutdownConcurrent, CallbacksStillRunningAreWaitedForBeforeTheBackendGoes) {
    sim::SimOptions o;
    o.clock = sim::ClockMode::Manual;
    sim::SimulatedDevice device({sim::SimDeviceProps{}}, o);
    platform::setPlatform(&device);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto backend = std::make_unique<CuptiBackend>();
        MonitorOptions opts;
        opts.enable_kernel_details = true;
        opts.enable_stack_trace = true;
        backend->initialize(opts);
        ASSERT_TRUE(backend->initialized);
        backend->start();

        std::atomic<bool> stop{false};
        std::atomic<int> launched{0};
        std::vector<std::thread> apps;
        for (int t = 0; t < 2; ++t) {
            apps.emplace_back([&] {
                sim::SimKernel k;
                k.name = "k";
                while (!stop.load(std::memory_order_relaxed)) {
                    device.launchKernel(k, dim3(2), dim3(64));
                    launched.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        // Let the launches get going (a count, not a time), then end the
        // session while they continue.
        while (launched.load() < 50) std::this_thread::yield();
        backend->stop();
        backend->shutdown();
        EXPECT_EQ(g_activeBackend.load(), nullptr);
        backend.reset();  // callbacks still running were waited for
        stop.store(true);
        for (auto& t : apps) t.join();
        EXPECT_EQ(callbacksInFlightElsewhere(), 0);
        testing::drainRing();
    }
    device.activityFlushAll(1);
    platform::setPlatform(nullptr);
    detail::ResetSMPropsCacheForTesting();
    testing::drainRing();
}

}  // namespace
}  // namespace vexol
