#pragma once
// Shared by the translation units of the simulated runtime library
// (libcudart.so.13): the process's device, the first-call initialisation
// (the driver's injection entry), per-thread last errors and the guard every
// exported call runs in: no exception and no error escapes into the program
// other than as a cudaError_t.

#include <cuda_runtime_api.h>

#include <utility>

#include "sim/stack/process_device.h"

namespace vexol::sim::cudart {

// Loads the library named by CUDA_INJECTION64_PATH and calls its
// InitializeInjection, once per process (the driver does this when it
// initialises). False for a call the injected library makes from inside it
// (CUDA is not initialised yet: the call must fail as "not initialised",
// unless VEXOL_SIM_LENIENT_INIT=1); other threads wait until it has
// returned.
bool initialiseOnce();

// Records a failed status as the thread's last error (cudaErrorNotReady is
// a status, not an error) and returns it.
cudaError_t record(cudaError_t status);
cudaError_t takeLastError();
cudaError_t peekLastError();

// The body of an exported runtime call: initialises the process, runs the
// body, records its error. Exceptions (allocation failures) become
// cudaErrorMemoryAllocation.
template <typename Body>
cudaError_t api(Body&& body) noexcept {
    try {
        if (!initialiseOnce()) return record(cudaErrorInitializationError);
        return record(std::forward<Body>(body)());
    } catch (...) {
        return record(cudaErrorMemoryAllocation);
    }
}

// The same without initialisation, for the calls that do not initialise
// CUDA (fat-binary registration, runs from static constructors).
template <typename Body>
cudaError_t apiNoInit(Body&& body) noexcept {
    try {
        return record(std::forward<Body>(body)());
    } catch (...) {
        return record(cudaErrorMemoryAllocation);
    }
}

inline SimulatedDevice& device() { return processDevice(); }

// The device's properties, read once per process (null for a bad ordinal),
// so that attribute queries do not show up as property queries.
const cudaDeviceProp* properties(int device);
int deviceCount();
// The calling thread's device (cudaSetDevice), without an API call of its own.
int currentDevice();
// An attribute of a device (the driver's ids are the runtime's), without
// an API call of its own.
cudaError_t deviceAttribute(int device, cudaDeviceAttr attr, int* value);

// The stream a call names, with the per-thread default stream of _ptsz
// entries (cudaStreamPerThread) for the default stream.
inline cudaStream_t perThread(cudaStream_t stream) {
    return stream == nullptr ? cudaStreamPerThread : stream;
}

}  // namespace vexol::sim::cudart
