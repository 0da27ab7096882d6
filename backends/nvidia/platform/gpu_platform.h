#pragma once
// The one seam between vexol and the GPU stack. Every CUDA runtime, driver and
// CUPTI operation the library performs goes through the installed
// GpuPlatform, with CUDA's and CUPTI's own types, statuses and structures, so
// the code above the seam is exactly the code that runs against a real GPU.
//
// The default platform forwards to the runtime and CUPTI the process uses,
// found at run time, and reaches the driver API through the runtime (the
// library links none of CUDA's libraries). A simulated device
// implementing the same interface is installed explicitly by tests, benchmarks
// and the demo, before init.

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_profiler_target.h>
#include <cupti_sass_metrics.h>
#include <cupti_target.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexol::platform {

// CUDA libraries a platform could not find: how many, and in words which
// and where each was looked for (empty when none is missing).
struct MissingLibraries {
    uint64_t count = 0;
    std::string detail;
};

// The calls every platform implements, in one list: X(result, name,
// (parameters)). The interface declares them pure and each platform
// declares its overrides with VEXOL_GPU_PLATFORM_OVERRIDES, so a call is
// added or changed in one place.
#define VEXOL_GPU_PLATFORM_CALLS(X)                                                            \
    /* CUDA runtime */                                                                         \
    X(cudaError_t, getDeviceCount, (int* count))                                               \
    X(cudaError_t, getDeviceProperties, (cudaDeviceProp* prop, int device))                    \
    X(cudaError_t, eventCreate, (cudaEvent_t* event))                                          \
    X(cudaError_t, eventRecord, (cudaEvent_t event, cudaStream_t stream))                      \
    X(cudaError_t, eventQuery, (cudaEvent_t event))                                            \
    X(cudaError_t, eventElapsedTime, (float* ms, cudaEvent_t start, cudaEvent_t end))          \
    X(cudaError_t, eventDestroy, (cudaEvent_t event))                                          \
    X(cudaError_t, deviceSynchronize, ())                                                      \
    /* CUDA driver */                                                                          \
    X(CUresult, ctxGetCurrent, (CUcontext* ctx))                                               \
    X(CUresult, ctxPushCurrent, (CUcontext ctx))                                               \
    X(CUresult, ctxPopCurrent, (CUcontext* ctx))                                               \
    /* CUPTI: callbacks and activity */                                                        \
    X(CUptiResult, subscribe,                                                                  \
      (CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback, void* userdata))       \
    X(CUptiResult, unsubscribe, (CUpti_SubscriberHandle subscriber))                           \
    X(CUptiResult, enableDomain,                                                               \
      (uint32_t enable, CUpti_SubscriberHandle subscriber, CUpti_CallbackDomain domain))       \
    X(CUptiResult, enableCallback,                                                             \
      (uint32_t enable, CUpti_SubscriberHandle subscriber, CUpti_CallbackDomain domain,        \
       CUpti_CallbackId cbid))                                                                 \
    X(CUptiResult, activityRegisterCallbacks,                                                  \
      (CUpti_BuffersCallbackRequestFunc requested, CUpti_BuffersCallbackCompleteFunc completed)) \
    X(CUptiResult, activityEnable, (CUpti_ActivityKind kind))                                  \
    X(CUptiResult, activityDisable, (CUpti_ActivityKind kind))                                 \
    X(CUptiResult, activityGetNextRecord,                                                      \
      (uint8_t* buffer, size_t validSize, CUpti_Activity** record))                            \
    X(CUptiResult, activityFlushAll, (uint32_t flag))                                          \
    X(CUptiResult, getTimestamp, (uint64_t* timestamp))                                        \
    X(CUptiResult, getResultString, (CUptiResult result, const char** str))                    \
    X(CUptiResult, getDeviceId, (CUcontext ctx, uint32_t* deviceId))                           \
    X(CUptiResult, deviceGetChipName, (CUpti_Device_GetChipName_Params* params))               \
    X(CUptiResult, getCubinCrc, (CUpti_GetCubinCrcParams* params))                             \
    /* CUPTI: PC sampling */                                                                   \
    X(CUptiResult, pcSamplingEnable, (CUpti_PCSamplingEnableParams* params))                   \
    X(CUptiResult, pcSamplingSetConfigurationAttribute,                                        \
      (CUpti_PCSamplingConfigurationInfoParams* params))                                       \
    X(CUptiResult, pcSamplingGetNumStallReasons,                                               \
      (CUpti_PCSamplingGetNumStallReasonsParams* params))                                      \
    X(CUptiResult, pcSamplingGetStallReasons, (CUpti_PCSamplingGetStallReasonsParams* params)) \
    X(CUptiResult, pcSamplingStart, (CUpti_PCSamplingStartParams* params))                     \
    X(CUptiResult, pcSamplingStop, (CUpti_PCSamplingStopParams* params))                       \
    X(CUptiResult, pcSamplingGetData, (CUpti_PCSamplingGetDataParams* params))                 \
    X(CUptiResult, pcSamplingDisable, (CUpti_PCSamplingDisableParams* params))                 \
    /* CUPTI: SASS metrics and source correlation */                                           \
    X(CUptiResult, profilerInitialize, (CUpti_Profiler_Initialize_Params* params))             \
    X(CUptiResult, sassMetricsGetProperties, (CUpti_SassMetrics_GetProperties_Params* params)) \
    X(CUptiResult, sassMetricsSetConfig, (CUpti_SassMetricsSetConfig_Params* params))          \
    X(CUptiResult, sassMetricsUnsetConfig, (CUpti_SassMetricsUnsetConfig_Params* params))      \
    X(CUptiResult, sassMetricsEnable, (CUpti_SassMetricsEnable_Params* params))                \
    X(CUptiResult, sassMetricsDisable, (CUpti_SassMetricsDisable_Params* params))              \
    X(CUptiResult, sassMetricsGetDataProperties,                                               \
      (CUpti_SassMetricsGetDataProperties_Params* params))                                     \
    X(CUptiResult, sassMetricsFlushData, (CUpti_SassMetricsFlushData_Params* params))          \
    X(CUptiResult, getSassToSourceCorrelation, (CUpti_GetSassToSourceCorrelationParams* params))

// The calls CUDA 13 added, which the interface answers by default as a
// stack without them would (see the defaults below).
#define VEXOL_GPU_PLATFORM_CUDA13_CALLS(X)                                                     \
    X(CUptiResult, subscribeNamed,                                                             \
      (CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback, void* userdata,        \
       const char* name, std::string* holder))                                                 \
    X(bool, driverInitialized, ())                                                             \
    X(CUptiResult, activityGetNumDroppedRecords,                                               \
      (CUcontext ctx, uint32_t streamId, size_t* dropped))

#define VEXOL_GPU_PLATFORM_PURE(result, name, params) virtual result name params = 0;
#define VEXOL_GPU_PLATFORM_OVERRIDE(result, name, params) result name params override;

// What a platform implementing every call (both lists) declares.
#define VEXOL_GPU_PLATFORM_OVERRIDES                         \
    VEXOL_GPU_PLATFORM_CALLS(VEXOL_GPU_PLATFORM_OVERRIDE)    \
    VEXOL_GPU_PLATFORM_CUDA13_CALLS(VEXOL_GPU_PLATFORM_OVERRIDE)

class GpuPlatform {
public:
    virtual ~GpuPlatform() = default;

    VEXOL_GPU_PLATFORM_CALLS(VEXOL_GPU_PLATFORM_PURE)

    // --- CUDA 13 additions (defaults: not available) ---
    // cuptiSubscribe_v2 under `name`. When another tool holds CUPTI's only
    // subscriber slot (CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED),
    // *holder receives its name as CUPTI reports it.
    virtual CUptiResult subscribeNamed(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                       void* userdata, const char* /*name*/, std::string* /*holder*/) {
        return subscribe(subscriber, callback, userdata);
    }
    // Whether CUDA's driver has finished initialising in this process,
    // asked without initialising it. A platform that stands for a process
    // whose CUDA is up answers true.
    virtual bool driverInitialized() { return true; }
    // cuptiActivityGetNumDroppedRecords: records CUPTI itself lost; the count
    // resets on each call.
    virtual CUptiResult activityGetNumDroppedRecords(CUcontext /*ctx*/, uint32_t /*streamId*/,
                                                     size_t* dropped) {
        if (dropped != nullptr) *dropped = 0;
        return CUPTI_ERROR_NOT_SUPPORTED;
    }

    // What the platform could not reach of CUDA's libraries, for the
    // session's diagnostic (nothing, for a platform that needs none).
    virtual MissingLibraries missingLibraries() { return {}; }
};

// The installed platform. Never null: the real platform until another is set.
GpuPlatform& gpu();

// Installs a platform (not owned; it must outlive every use). Null restores
// the real platform. Call it before init and after shutdown, not during a
// session.
void setPlatform(GpuPlatform* platform);

// The real platform (a process-wide instance).
GpuPlatform& realPlatform();

}  // namespace vexol::platform
