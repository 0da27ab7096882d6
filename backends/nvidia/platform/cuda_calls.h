#pragma once
// The entry points vexol calls in CUDA's runtime and in CUPTI, as tables of
// function pointers filled from the libraries the process uses (found at run
// time: libvexol links neither). Each pointer has the type of the header's
// declaration; a null one means the library, or that symbol in it, is not
// there.

#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_profiler_target.h>
#include <cupti_sass_metrics.h>
#include <cupti_target.h>

#include "backends/nvidia/platform/library_search.h"

namespace vexol::platform {

// X(name) for every runtime entry point used.
#define VEXOL_RUNTIME_CALLS(X)                         \
    X(cudaGetDeviceCount)                              \
    X(cudaGetDeviceProperties)                         \
    X(cudaEventCreate)                                 \
    X(cudaEventRecord)                                 \
    X(cudaEventQuery)                                  \
    X(cudaEventElapsedTime)                            \
    X(cudaEventDestroy)                                \
    X(cudaDeviceSynchronize)                           \
    X(cudaGetDriverEntryPointByVersion)

// X(name) for every CUPTI entry point used.
#define VEXOL_CUPTI_CALLS(X)                    \
    X(cuptiSubscribe)                           \
    X(cuptiSubscribe_v2)                        \
    X(cuptiUnsubscribe)                         \
    X(cuptiEnableDomain)                        \
    X(cuptiEnableCallback)                      \
    X(cuptiActivityRegisterCallbacks)           \
    X(cuptiActivityEnable)                      \
    X(cuptiActivityDisable)                     \
    X(cuptiActivityGetNextRecord)               \
    X(cuptiActivityFlushAll)                    \
    X(cuptiActivityGetNumDroppedRecords)        \
    X(cuptiGetTimestamp)                        \
    X(cuptiGetResultString)                     \
    X(cuptiGetDeviceId)                         \
    X(cuptiDeviceGetChipName)                   \
    X(cuptiGetCubinCrc)                         \
    X(cuptiPCSamplingEnable)                    \
    X(cuptiPCSamplingSetConfigurationAttribute) \
    X(cuptiPCSamplingGetNumStallReasons)        \
    X(cuptiPCSamplingGetStallReasons)           \
    X(cuptiPCSamplingStart)                     \
    X(cuptiPCSamplingStop)                      \
    X(cuptiPCSamplingGetData)                   \
    X(cuptiPCSamplingDisable)                   \
    X(cuptiProfilerInitialize)                  \
    X(cuptiSassMetricsGetProperties)            \
    X(cuptiSassMetricsSetConfig)                \
    X(cuptiSassMetricsUnsetConfig)              \
    X(cuptiSassMetricsEnable)                   \
    X(cuptiSassMetricsDisable)                  \
    X(cuptiSassMetricsGetDataProperties)        \
    X(cuptiSassMetricsFlushData)                \
    X(cuptiGetSassToSourceCorrelation)

#define VEXOL_CALL_POINTER(name) decltype(&::name) name = nullptr;

struct RuntimeCalls {
    VEXOL_RUNTIME_CALLS(VEXOL_CALL_POINTER)
};

struct CuptiCalls {
    VEXOL_CUPTI_CALLS(VEXOL_CALL_POINTER)
};

#undef VEXOL_CALL_POINTER

// Fills the table from a library `opener` opened (null: none); symbols the
// library lacks stay null.
void bindRuntimeCalls(LibraryOpener& opener, void* library, RuntimeCalls& calls);
void bindCuptiCalls(LibraryOpener& opener, void* library, CuptiCalls& calls);

}  // namespace vexol::platform
