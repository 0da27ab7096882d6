#pragma once
// The one simulated device of a process that runs on the simulated CUDA stack.
// The runtime (libcudart.so.13), CUPTI (libcupti.so.13) and NVML
// (libnvidia-ml.so.1) replacements all forward to it, so a launch made
// through the runtime is seen by the CUPTI subscriber and counted by NVML.
//
// It is created on first use from the simulator's own settings, which the
// `vexol-sim` command passes in the environment (they configure the
// simulated hardware, not a monitoring session):
//   VEXOL_SIM_DEVICES     number of devices of the machine, 1 to 16 (default 1)
//   VEXOL_SIM_CLOCK       "realtime" (default) or "manual"
//   VEXOL_SIM_CUPTI_SUBSCRIBER
//                         another tool's name: it holds CUPTI's only
//                         subscriber slot, so every subscription is refused
//   VEXOL_SIM_REPORT_DIR  a directory: each process writes sim.<pid> there
//                         at exit (see writeProcessReport)
//   VEXOL_SIM_DRIVER_VERSION
//                         the CUDA version the simulated driver reports
//                         (cuDriverGetVersion, cudaDriverGetVersion) and
//                         serves entry points up to (default 13050)
// and the program's own CUDA_VISIBLE_DEVICES, which the device honours as
// CUDA does: it holds the visible devices only, in that order (NVML still
// lists every device of the machine). The device is never destroyed:
// programs call into CUDA from atexit handlers and static destructors,
// after any static device would be gone.

#include <string>
#include <vector>

#include "sim/device/simulated_device.h"

namespace vexol::sim {

SimulatedDevice& processDevice();

// The settings processDevice() is built from (parsed once, defaults for
// anything missing or malformed).
struct ProcessDeviceSettings {
    int devices = 1;  // of the machine
    ClockMode clock = ClockMode::RealTime;
    // The machine's devices CUDA shows the program, in CUDA's order.
    std::vector<int> visible{0};
    std::string cuptiHolder;  // empty: the subscriber slot is free
};
ProcessDeviceSettings processDeviceSettings();

// Parses the settings from their texts (null: unset). Exposed for tests.
ProcessDeviceSettings parseProcessDeviceSettings(const char* devices, const char* clock,
                                                 const char* visibleDevices = nullptr,
                                                 const char* cuptiHolder = nullptr);

// The machine's device `physical` (0 .. devices-1), visible or not.
SimDeviceProps machineDeviceProps(int physical);

// CUDA's initialisation as the driver runs it: `initialising` while the
// injection entry runs (every runtime and driver entry point then answers
// "not initialised", NVML is not usable), `initialised` from its start on.
// VEXOL_SIM_LENIENT_INIT=1 lets calls made from inside the injection entry
// through (a switch: no header promises either way).
struct CudaInitState {
    bool initialising = false;
    bool initialised = false;
};
CudaInitState cudaInitState();
void setCudaInitialising(bool initialising);
bool lenientInitialisation();

// The simulated driver's CUDA version (1000 * major + 10 * minor). Clients
// ask the entry-point query at their own version and fail when the driver
// is older, so the default is at least the newest client's.
constexpr int kDefaultDriverVersion = 13050;
int simulatedDriverVersion();

// Logs a call of a function the stack's libraries export but do not model
// (`name` a literal) in the device's call log, and returns `status`, the
// library's "not supported". Never throws.
int unsupportedCall(const char* name, int status) noexcept;

// Writes VEXOL_SIM_REPORT_DIR/sim.<pid>: "cuda_initialised=0|1",
// "contexts=<device>,<device>..." (every context created, in order) and
// "tool_contexts=N" (those made inside a subscriber's callback). Runs at
// exit by itself once the device exists.
void writeProcessReport();

}  // namespace vexol::sim
