#pragma once
// Controls of the simulated NVML (libnvidia-ml.so.1 of the simulated stack),
// exported beside NVML's own entry points. A test or a program on the
// simulated stack reaches them with dlsym on the loaded library.
//
// Each device of the simulated device is one NVML device with the same name,
// UUID, PCI bus and memory size. What NVML reports follows the device:
//   utilisation  GPU: share of the last 100 ms of the GPU clock in which a
//                kernel ran (any stream); memory: memsets and on-device
//                copies, plus half the kernel time, capped at 100
//   memory       used = device memory the application holds (cudaMalloc
//                minus cudaFree), free = total - used
//   temperature  30 C idle, rising linearly to 75 C with the kernel load of
//                the last second
//   power        70 W idle, rising linearly to 700 W with the same load;
//                power-capped (a clock-event reason) from 95 % of that
//   clocks       graphics and SM 1980 MHz while kernels ran in the last
//                100 ms, 345 MHz idle; memory 2619 MHz
//   PCIe         KB/s moved host->device (RX) and device->host (TX) in the
//                last 100 ms
//
// Failures to inject:
// - a status for any NVML function, by its symbol name ("nvmlInit_v2",
//   "nvmlDeviceGetPowerUsage", ...), returned by every later call until
//   cleared with status 0; also read once at load from the simulator's
//   environment, VEXOL_SIM_NVML_STATUS="nvmlInit_v2=9,nvmlDeviceGetPowerUsage=3";
// - a lost device: every later query on it returns NVML_ERROR_GPU_IS_LOST;
// - an absent library: run without it (the loader finds none);
// - a call held open: every later call of that function keeps the library's
//   lock (which every call takes) for the given time before it answers, as
//   a slow query of a real driver does; 0 ends it. A fork that lands inside
//   it copies the lock held into the child.

namespace vexol::sim {
class SimulatedDevice;
}

extern "C" {
// Reports on `device` instead of the process-wide device (null: back to it).
void vexolSimNvmlAttach(vexol::sim::SimulatedDevice* device);
void vexolSimNvmlSetStatus(const char* function, int status);
void vexolSimNvmlLoseDevice(unsigned int index);
void vexolSimNvmlHoldCalls(const char* function, unsigned int microseconds);
// Clears statuses, lost devices, held calls and the attachment.
void vexolSimNvmlReset(void);
}

// Function pointer types for dlsym.
using VexolSimNvmlAttachFn = void (*)(vexol::sim::SimulatedDevice*);
using VexolSimNvmlSetStatusFn = void (*)(const char*, int);
using VexolSimNvmlLoseDeviceFn = void (*)(unsigned int);
using VexolSimNvmlResetFn = void (*)(void);
using VexolSimNvmlHoldCallsFn = void (*)(const char*, unsigned int);
