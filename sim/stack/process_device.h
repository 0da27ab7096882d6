#pragma once
// The one simulated device of a process that runs on the simulated CUDA stack.
// The runtime (libcudart.so.13), CUPTI (libcupti.so.13) and NVML
// (libnvidia-ml.so.1) replacements all forward to it, so a launch made
// through the runtime is seen by the CUPTI subscriber and counted by NVML.
//
// It is created on first use from the simulator's own settings, which the
// `vexol-sim` command passes in the environment (they configure the
// simulated hardware, not a monitoring session):
//   VEXOL_SIM_DEVICES  number of devices, 1 to 16 (default 1)
//   VEXOL_SIM_CLOCK    "realtime" (default) or "manual"
// and never destroyed: programs call into CUDA from atexit handlers and
// static destructors, after any static device would be gone.

#include "sim/device/simulated_device.h"

namespace vexol::sim {

SimulatedDevice& processDevice();

// The settings processDevice() is built from (parsed once, defaults for
// anything missing or malformed).
struct ProcessDeviceSettings {
    int devices = 1;
    ClockMode clock = ClockMode::RealTime;
};
ProcessDeviceSettings processDeviceSettings();

// Parses the two settings from their texts (null: unset). Exposed for tests.
ProcessDeviceSettings parseProcessDeviceSettings(const char* devices, const char* clock);

}  // namespace vexol::sim
