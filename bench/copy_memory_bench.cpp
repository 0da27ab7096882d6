// What a session costs in memory over many small asynchronous copies (a data
// loader's pattern): the resident set's growth after the first quarter of
// 400,000 cudaMemcpyAsync calls on the simulated device, monitored by a full
// session (collector, log, stacks) and, as the baseline of the same run,
// unmonitored. The two growth counters should stay within a few MiB of each
// other: nothing the monitor keeps per copy may outlive the copy's record.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "vexol/vexol.h"
#include "resident_memory.h"
#include "sim/device/simulated_device.h"

namespace {

using vexol::bench::residentMiB;
using vexol::sim::SimulatedDevice;

constexpr long kCopies = 400'000;
constexpr long kBurst = 1'000;
constexpr std::chrono::milliseconds kPause{10};

// The loader's copy site.
__attribute__((noinline)) void copySite(SimulatedDevice& sim, cudaStream_t stream) {
    sim.memcpyAsync(4096, cudaMemcpyHostToDevice, stream);
    benchmark::ClobberMemory();
}

void runCopies(benchmark::State& state, bool monitored) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vexol_copy_memory_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        SimulatedDevice sim;
        vexol::platform::setPlatform(&sim);
        if (monitored) {
            vexol::InitOptions o;
            o.app_name = "copy_memory";
            o.log_path = (dir / "copies.log").string();
            o.profiling_engine = vexol::ProfilingEngine::None;
            if (!vexol::init(o)) state.SkipWithError("no session");
        }
        cudaStream_t stream = nullptr;
        sim.streamCreate(&stream);
        double quarter = 0;
        for (long i = 0; i < kCopies; ++i) {
            copySite(sim, stream);
            if (i == kCopies / 4) quarter = residentMiB();
            // A loader's pace, which the log keeps up with: what is
            // measured is what the monitor keeps, not a backlog of records
            // not yet written.
            if (i % kBurst == kBurst - 1) std::this_thread::sleep_for(kPause);
        }
        sim.streamSynchronize(stream);
        const double end = residentMiB();
        if (monitored) vexol::shutdown();
        vexol::platform::setPlatform(nullptr);
        state.counters["growth_after_quarter_MiB"] = end - quarter;
        state.counters["resident_MiB"] = end;
    }
    std::filesystem::remove_all(dir);
}

void BM_SmallAsyncCopiesUnmonitored(benchmark::State& state) { runCopies(state, false); }
void BM_SmallAsyncCopiesMonitored(benchmark::State& state) { runCopies(state, true); }

BENCHMARK(BM_SmallAsyncCopiesUnmonitored)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallAsyncCopiesMonitored)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
