#pragma once
// The options a session is opened with (vexol::init), and their enumerations.

#include <cstdint>
#include <string>

namespace vexol {

// Amd names a backend this build does not have: init with it opens a session
// without GPU records and says so ("AMD telemetry not available ..."), and
// session_options records it by name, so the value stays.
enum class BackendKind : int { Auto = 0, Nvidia = 1, Amd = 2, None = 3 };

enum class ProfilingEngine : int { None = 0, PcSampling = 1, SassMetrics = 2, RangeProfiler = 3 };

struct InitOptions {
    std::string app_name = "vexol";
    std::string log_path;
    int32_t system_sample_rate_ms = 0;
    int32_t kernel_sample_rate_ms = 0;
    BackendKind backend = BackendKind::Auto;
    bool sampling_auto_start = false;
    bool enable_kernel_details = false;
    bool enable_debug_output = false;
    bool enable_stack_trace = true;
    ProfilingEngine profiling_engine = ProfilingEngine::PcSampling;
    // Launch calls also become api_event records (synchronising and
    // allocating calls always do). Off: a launch-heavy log would double.
    bool record_launch_api_events = false;
};

}  // namespace vexol
