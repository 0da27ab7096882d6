#pragma once
// The simulated driver's loaded modules, for the functions and launches.

#include "sim/stack/cuda/driver_api.h"
#include "sim/stack/cuda/module_image.h"
#include "sim/stack/cudart/registry.h"

namespace vexol::sim::driver {

CUresult loadModule(CUmodule* out, ModuleImage image);
CUresult unloadModule(CUmodule hmod);
// The kernel `name` of a module (made and adopted by the runtime's registry
// on first use): CUDA_ERROR_NOT_FOUND when the image has no such kernel.
CUresult moduleKernel(cudart::Kernel** out, CUmodule hmod, const char* name);
CUresult moduleGlobal(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name);
// The module a CUfunction or CUkernel of a loaded module belongs to.
CUmodule moduleOf(const void* kernelOrFunction);

}  // namespace vexol::sim::driver
