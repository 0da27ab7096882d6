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

class GpuPlatform {
public:
    virtual ~GpuPlatform() = default;

    // --- CUDA runtime ---
    virtual cudaError_t getDeviceCount(int* count) = 0;
    virtual cudaError_t getDeviceProperties(cudaDeviceProp* prop, int device) = 0;
    virtual cudaError_t getDevice(int* device) = 0;
    virtual cudaError_t occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                                  int blockSize,
                                                                  size_t dynamicSMemSize) = 0;
    virtual cudaError_t eventCreate(cudaEvent_t* event) = 0;
    virtual cudaError_t eventRecord(cudaEvent_t event, cudaStream_t stream) = 0;
    virtual cudaError_t eventQuery(cudaEvent_t event) = 0;
    virtual cudaError_t eventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) = 0;
    virtual cudaError_t eventDestroy(cudaEvent_t event) = 0;
    virtual cudaError_t deviceSynchronize() = 0;
    virtual cudaError_t free(void* devPtr) = 0;

    // --- CUDA driver ---
    virtual CUresult ctxGetCurrent(CUcontext* ctx) = 0;
    virtual CUresult ctxGetDevice(CUdevice* device) = 0;
    virtual CUresult deviceGetName(char* name, int len, CUdevice dev) = 0;
    virtual CUresult deviceGet(CUdevice* device, int ordinal) = 0;
    virtual CUresult devicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) = 0;
    virtual CUresult ctxPushCurrent(CUcontext ctx) = 0;
    virtual CUresult ctxPopCurrent(CUcontext* ctx) = 0;
    virtual CUresult devicePrimaryCtxRelease(CUdevice dev) = 0;

    // --- CUPTI: callbacks and activity ---
    virtual CUptiResult subscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                  void* userdata) = 0;
    virtual CUptiResult unsubscribe(CUpti_SubscriberHandle subscriber) = 0;
    virtual CUptiResult enableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                     CUpti_CallbackDomain domain) = 0;
    virtual CUptiResult enableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain, CUpti_CallbackId cbid) = 0;
    virtual CUptiResult activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                                  CUpti_BuffersCallbackCompleteFunc completed) = 0;
    virtual CUptiResult activityEnable(CUpti_ActivityKind kind) = 0;
    virtual CUptiResult activityDisable(CUpti_ActivityKind kind) = 0;
    virtual CUptiResult activityGetNextRecord(uint8_t* buffer, size_t validSize,
                                              CUpti_Activity** record) = 0;
    virtual CUptiResult activityFlushAll(uint32_t flag) = 0;
    virtual CUptiResult getTimestamp(uint64_t* timestamp) = 0;
    virtual CUptiResult getResultString(CUptiResult result, const char** str) = 0;
    virtual CUptiResult getDeviceId(CUcontext ctx, uint32_t* deviceId) = 0;
    virtual CUptiResult deviceGetChipName(CUpti_Device_GetChipName_Params* params) = 0;
    virtual CUptiResult getCubinCrc(CUpti_GetCubinCrcParams* params) = 0;

    // --- CUPTI: PC sampling ---
    virtual CUptiResult pcSamplingEnable(CUpti_PCSamplingEnableParams* params) = 0;
    virtual CUptiResult pcSamplingSetConfigurationAttribute(
        CUpti_PCSamplingConfigurationInfoParams* params) = 0;
    virtual CUptiResult pcSamplingGetNumStallReasons(
        CUpti_PCSamplingGetNumStallReasonsParams* params) = 0;
    virtual CUptiResult pcSamplingGetStallReasons(CUpti_PCSamplingGetStallReasonsParams* params) = 0;
    virtual CUptiResult pcSamplingStart(CUpti_PCSamplingStartParams* params) = 0;
    virtual CUptiResult pcSamplingStop(CUpti_PCSamplingStopParams* params) = 0;
    virtual CUptiResult pcSamplingGetData(CUpti_PCSamplingGetDataParams* params) = 0;
    virtual CUptiResult pcSamplingDisable(CUpti_PCSamplingDisableParams* params) = 0;

    // --- CUPTI: SASS metrics and source correlation ---
    virtual CUptiResult profilerInitialize(CUpti_Profiler_Initialize_Params* params) = 0;
    virtual CUptiResult sassMetricsGetProperties(CUpti_SassMetrics_GetProperties_Params* params) = 0;
    virtual CUptiResult sassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* params) = 0;
    virtual CUptiResult sassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* params) = 0;
    virtual CUptiResult sassMetricsEnable(CUpti_SassMetricsEnable_Params* params) = 0;
    virtual CUptiResult sassMetricsDisable(CUpti_SassMetricsDisable_Params* params) = 0;
    virtual CUptiResult sassMetricsGetDataProperties(
        CUpti_SassMetricsGetDataProperties_Params* params) = 0;
    virtual CUptiResult sassMetricsFlushData(CUpti_SassMetricsFlushData_Params* params) = 0;
    virtual CUptiResult getSassToSourceCorrelation(
        CUpti_GetSassToSourceCorrelationParams* params) = 0;

    // --- CUDA 13 additions (defaults: not available) ---
    // cuOccupancyMaxActiveBlocksPerMultiprocessor, for launches that name
    // their kernel by CUfunction (or a CUkernel cast to one).
    virtual CUresult driverOccupancyMaxActiveBlocksPerMultiprocessor(int* /*numBlocks*/,
                                                                     CUfunction /*func*/,
                                                                     int /*blockSize*/,
                                                                     size_t /*dynamicSMemSize*/) {
        return CUDA_ERROR_NOT_SUPPORTED;
    }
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
    // What the platform could not reach of CUDA's libraries, for the
    // session's diagnostic (nothing, for a platform that needs none).
    virtual MissingLibraries missingLibraries() { return {}; }
    // cuptiActivityGetNumDroppedRecords: records CUPTI itself lost; the count
    // resets on each call.
    virtual CUptiResult activityGetNumDroppedRecords(CUcontext /*ctx*/, uint32_t /*streamId*/,
                                                     size_t* dropped) {
        if (dropped != nullptr) *dropped = 0;
        return CUPTI_ERROR_NOT_SUPPORTED;
    }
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
