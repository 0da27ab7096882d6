// The answer of every runtime function the simulation does not implement
// (unsupported.cpp): logged by name, so that a test sees what a program
// asked for, and cudaErrorNotSupported as the thread's last error.

#include "sim/stack/cudart/runtime.h"

extern "C" int vexolSimRuntimeUnsupported(const char* name) {
    return vexol::sim::cudart::record(cudaError_t(vexol::sim::unsupportedCall(name, cudaErrorNotSupported)));
}
