/*
 * Gives callers outside the runtime one C-linkage entry to its internal functions: a table built
 * on the first call, whose address is the same at every later one.
 */
#include "sim/stack/cudart/internals.h"

#include "sim/stack/cudart/graphs.h"
#include "sim/stack/cudart/launch.h"
#include "sim/stack/cudart/memory.h"
#include "sim/stack/cudart/profiler_model.h"
#include "sim/stack/cudart/registry.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

extern "C" const RuntimeInternals* __cudaSimInternals() {
    // Entries are matched to RuntimeInternals by position, so both must keep the same order. The
    // lambdas wrap registry members, which need the instance to be called on.
    static const RuntimeInternals table{
        initialiseOnce,
        properties,
        deviceCount,
        deviceAttribute,
        [](const void* func) { return Registry::instance().kernel(func); },
        [](std::unique_ptr<Kernel> k) { return Registry::instance().adoptKernel(std::move(k)); },
        launch,
        memoryKindOf,
        isDeviceRange,
        checkCopy,
        captureCopy,
        captureMemset,
        fatBinaryImage,
        firstCubin,
        readKernelResources,
        modelModuleLoaded,
        createArray,
        destroyArray,
        arrayInfo,
        copyBlock,
        createObject,
        destroyObject,
        objectResource,
    };
    return &table;
}
