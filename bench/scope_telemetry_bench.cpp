// The cost of a user scope with device telemetry on (the simulated NVML,
// one GPU) beside the same scope with telemetry off, in the same run. Records
// take the cached device sample, so the difference is the device object each
// line carries, not an NVML query.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backends/nvidia/platform/gpu_platform.h"
#include "vexol/vexol.h"
#include "sim/device/simulated_device.h"
#include "sim/stack/nvml/sim_nvml_control.h"

namespace {

constexpr int kScopes = 50'000;

void runScopes(benchmark::State& state, vexol::BackendKind backend, const char* tag) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vexol-scope-telemetry-bench-" + std::to_string(::getpid()) + "-" + tag);
    std::filesystem::create_directories(dir);
    vexol::sim::SimulatedDevice device;
    vexol::platform::setPlatform(&device);
    // Loaded first, so the session's dlopen("libnvidia-ml.so.1") finds it.
    void* nvml = dlopen(VEXOL_SIM_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
    if (nvml == nullptr) {
        state.SkipWithError("simulated NVML not found");
        return;
    }
    reinterpret_cast<VexolSimNvmlAttachFn>(dlsym(nvml, "vexolSimNvmlAttach"))(&device);

    vexol::InitOptions opts;
    opts.app_name = "bench";
    opts.log_path = (dir / "bench.log").string();
    opts.backend = backend;
    opts.profiling_engine = vexol::ProfilingEngine::None;
    vexol::init(opts);
    {
        vexol::ScopedMonitor outer("step");
        for (auto _ : state) {
            vexol::ScopedMonitor layer("decoder.layer.attention", "fwd");
        }
    }
    vexol::shutdown();
    reinterpret_cast<VexolSimNvmlAttachFn>(dlsym(nvml, "vexolSimNvmlAttach"))(nullptr);
    dlclose(nvml);
    vexol::platform::setPlatform(nullptr);
    std::filesystem::remove_all(dir);
}

void BM_ScopeTelemetryOff(benchmark::State& state) { runScopes(state, vexol::BackendKind::None, "off"); }
BENCHMARK(BM_ScopeTelemetryOff)->Iterations(kScopes)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ScopeTelemetryOn(benchmark::State& state) { runScopes(state, vexol::BackendKind::Nvidia, "on"); }
BENCHMARK(BM_ScopeTelemetryOn)->Iterations(kScopes)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
