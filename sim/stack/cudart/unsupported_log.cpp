// The answer of every runtime function the simulation does not implement
// (unsupported.cpp): logged by name, so that a test sees what a program
// asked for, and cudaErrorNotSupported.

#include "sim/stack/cudart/runtime.h"

extern "C" int vexolSimRuntimeUnsupported(const char* name) {
    try {
        vexol::sim::cudart::device().noteCall(name);
    } catch (...) {
    }
    return vexol::sim::cudart::record(cudaErrorNotSupported);
}
