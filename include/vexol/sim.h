#pragma once
// The simulated GPU: a device with CUDA's and CUPTI's own types, statuses,
// callbacks and activity records, for tests, benchmarks and demos on machines
// without a GPU. Link the CMake target vexol::sim and install the device as
// the platform before init:
//
//     #include <vexol/vexol.h>
//     #include <vexol/sim.h>
//
//     vexol::sim::SimulatedDevice sim;
//     vexol::platform::setPlatform(&sim);
//     vexol::init(options);
//     sim.launchKernel(kernel, dim3(64), dim3(256));
//     vexol::shutdown();
//     vexol::platform::setPlatform(nullptr);

#include "sim/device/simulated_device.h"
