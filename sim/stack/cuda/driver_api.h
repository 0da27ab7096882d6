#pragma once
// Shared by the translation units of the simulated driver library
// (libcuda.so.1). Every exported function runs in `call`: CUDA must be
// initialised (cuInit, or the runtime's first initialising call), no
// exception escapes, and the call is reported in the driver domain with the
// parameter block of the toolkit's generated_cuda_meta.h.
//
// The driver keeps no state of its own beside what the runtime keeps: its
// modules' kernels are adopted by the runtime's kernel registry, memory is
// the device's memory table and the runtime's allocator, so the two
// libraries see one device.

#include <cuda.h>
#include <cudaTypedefs.h>

#include <functional>
#include <utility>

#include "sim/stack/cudart/internals.h"
#include "sim/stack/process_device.h"

#define VEXOL_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace vexol::sim::driver {

inline SimulatedDevice& device() { return processDevice(); }

// The simulated runtime's state and helpers (see cudart/internals.h): the
// runtime beside this library, opened by path.
const cudart::RuntimeInternals& runtime();
// One of that runtime's exported functions, by name.
void* runtimeFunction(const char* name);
#define VEXOL_RUNTIME(name) reinterpret_cast<decltype(&::name)>(::vexol::sim::driver::runtimeFunction(#name))

CUresult toDriver(cudaError_t e);

// CUDA is up in this process (cuInit ran, or the runtime initialised it),
// waiting for an initialisation running on another thread.
bool initialised();

// The body of an exported call that fires no callback of its own.
template <typename Body>
CUresult guarded(Body&& body) noexcept {
    try {
        if (!initialised()) return CUDA_ERROR_NOT_INITIALIZED;
        return std::forward<Body>(body)();
    } catch (...) {
        return CUDA_ERROR_OUT_OF_MEMORY;
    }
}

// The body of an exported call, reported as `name` (a literal) with its
// callback id and parameter block.
template <typename Body>
CUresult call(const char* name, CUpti_CallbackId cbid, const void* params, Body&& body) noexcept {
    return guarded([&] {
        return device().driverCall(name, cbid, params, std::function<CUresult()>(std::forward<Body>(body)));
    });
}

// The calling thread's current context (null: none).
CUcontext currentContext();

// The device of the current context, or CUDA_ERROR_INVALID_CONTEXT.
CUresult currentDevice(CUdevice* dev);

// The per-thread default stream of the _ptsz / _ptds entry points.
inline CUstream perThread(CUstream s) { return s == nullptr ? CU_STREAM_PER_THREAD : s; }
inline cudaStream_t runtimeStream(CUstream s) { return reinterpret_cast<cudaStream_t>(s); }

}  // namespace vexol::sim::driver
