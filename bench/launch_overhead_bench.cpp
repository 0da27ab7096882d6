// Host cost the monitor adds to one kernel launch on the simulated device:
// the entry and exit callbacks of the runtime launch and its nested driver
// launch, plus the activity path for the kernel record (buffer walk, join,
// occupancy breakdown, push). Read the monitored figure minus the bare one of
// the same run.
//
// Every 256 launches the buffers are flushed (timed: that is the activity
// path) and the ring is drained with the timer paused (that is the
// collector's work, on its own thread in a real session).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "backends/nvidia/cupti_backend.h"
#include "sim/device/simulated_device.h"
#include "core/activity_record.h"
#include "core/call_stack.h"
#include "core/ring_buffer.h"

namespace {

using vexol::sim::SimKernel;
using vexol::sim::SimulatedDevice;

constexpr int kBatch = 256;

SimKernel benchKernel() {
    SimKernel k;
    k.name = "bench_kernel";
    k.registersPerThread = 64;
    k.durationNs = 1'000;
    return k;
}

void drainRing() {
    vexol::ActivityRecord rec;
    while (vexol::g_monitorBuffer.pop(rec)) {
    }
}

// A fixed, repeated call site: the application's loop launching its kernel.
__attribute__((noinline)) void launchSite(SimulatedDevice& sim, const SimKernel& k) {
    sim.launchKernel(k, dim3(1024), dim3(256));
    benchmark::ClobberMemory();
}

void BM_LaunchBare(benchmark::State& state) {
    SimulatedDevice sim;
    vexol::platform::setPlatform(&sim);
    const SimKernel k = benchKernel();
    for (auto _ : state) launchSite(sim, k);
    vexol::platform::setPlatform(nullptr);
}
BENCHMARK(BM_LaunchBare);

// The simulated device writing kernel records into buffers nobody reads: the
// part of the monitored figure that is the device's, not the monitor's.
void CUPTIAPI requestBuffer(uint8_t** buffer, size_t* size, size_t* maxRecords) {
    *buffer = static_cast<uint8_t*>(std::malloc(65536));
    *size = 65536;
    *maxRecords = 0;
}
void CUPTIAPI discardBuffer(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t) {
    std::free(buffer);
}

void BM_LaunchDeviceRecordingOnly(benchmark::State& state) {
    SimulatedDevice sim;
    vexol::platform::setPlatform(&sim);
    sim.activityRegisterCallbacks(requestBuffer, discardBuffer);
    sim.activityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    const SimKernel k = benchKernel();
    int n = 0;
    for (auto _ : state) {
        launchSite(sim, k);
        if (++n % kBatch == 0) sim.activityFlushAll(1);
    }
    sim.activityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    sim.activityFlushAll(1);
    vexol::platform::setPlatform(nullptr);
}
BENCHMARK(BM_LaunchDeviceRecordingOnly);

// Monitored with the session's default launch options (details on); the
// argument switches call-stack capture.
void BM_LaunchMonitored(benchmark::State& state) {
    SimulatedDevice sim;
    vexol::platform::setPlatform(&sim);
    drainRing();
    {
        vexol::CuptiBackend backend;
        vexol::MonitorOptions opts;
        opts.enable_kernel_details = true;
        opts.enable_stack_trace = state.range(0) != 0;
        backend.initialize(opts);
        backend.start();
        const SimKernel k = benchKernel();
        launchSite(sim, k);  // the call site is symbolised once, before timing
        sim.activityFlushAll(1);
        drainRing();

        const uint64_t missesBefore = vexol::CleanStackCacheMisses();
        int n = 0;
        for (auto _ : state) {
            launchSite(sim, k);
            if (++n % kBatch == 0) {
                sim.activityFlushAll(1);
                state.PauseTiming();
                drainRing();
                state.ResumeTiming();
            }
        }
        backend.stop();
        backend.shutdown();
        state.counters["stacks_symbolised"] =
            benchmark::Counter(static_cast<double>(vexol::CleanStackCacheMisses() - missesBefore));
        state.counters["kernels_emitted"] =
            benchmark::Counter(static_cast<double>(backend.kernels_emitted.load()));
    }
    drainRing();
    vexol::platform::setPlatform(nullptr);
}
BENCHMARK(BM_LaunchMonitored)->ArgName("stacks")->Arg(0)->Arg(1);

}  // namespace
