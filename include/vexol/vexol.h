#pragma once
// vexol: in-process GPU monitoring for CUDA applications.
//
//     #include <vexol/vexol.h>
//
//     vexol::InitOptions options;
//     options.app_name = "train";
//     vexol::init(options);
//     {
//         vexol::ScopedMonitor step("step");   // scope_begin ... scope_end
//         vexol::Monitor::PushRange("forward"); // GPU-timed range
//         ...
//         vexol::Monitor::PopRange();
//     }
//     vexol::shutdown();
//
// Link with the CMake target vexol::vexol (add_subdirectory, or
// find_package(vexol CONFIG) after installing).

// Session API: options, init/shutdown, scopes and system markers.
#include "core/vexol.h"
#include "core/runtime.h"

// The monitor facade: GPU-timed ranges and the backend's scope hooks.
#include "core/monitor.h"

// The activity pipeline: the record, the process-wide ring, the collector.
#include "core/activity_record.h"
#include "core/collector.h"
#include "core/ring_buffer.h"

// Console diagnostics and the clock helpers.
#include "core/debug_logger.h"

// The GPU platform seam (the simulated device of <vexol/sim.h> plugs in here).
#include "backends/nvidia/platform/gpu_platform.h"

// Static SASS metrics and source correlation.
#if __has_include("backends/nvidia/sampler/cupti_sass.h")
#include "backends/nvidia/sampler/cupti_sass.h"
#endif
