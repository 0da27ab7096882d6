#pragma once
// The platform that talks to the CUDA runtime and CUPTI the process uses.
//
// None of CUDA's libraries is a link dependency. The runtime and CUPTI are
// found at run time (cuda_libraries.h) and the driver API's entry points are
// fetched from the runtime at first use, so the library loads on a machine
// without a driver or a toolkit; an operation whose library is missing
// reports a failure status (CUPTI_ERROR_NOT_INITIALIZED,
// cudaErrorSharedObjectInitFailed, CUDA_ERROR_NOT_INITIALIZED).

#include "backends/nvidia/platform/cuda_libraries.h"
#include "backends/nvidia/platform/gpu_platform.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vexol::platform {

// The driver entry points, fetched from the runtime (real_platform.cpp).
struct DriverCalls;

class RealPlatform final : public GpuPlatform {
public:
    // On the process's libraries (looked for at the first call), or on the
    // ones given (not owned; they must outlive the platform).
    explicit RealPlatform(const CudaLibraries* libraries = nullptr);
    ~RealPlatform() override;

    // True when every driver entry point the library uses was found in the
    // process's libraries. The lookup runs once per process.
    static bool driverAvailable();

    MissingLibraries missingLibraries() override;

    cudaError_t getDeviceCount(int* count) override;
    cudaError_t getDeviceProperties(cudaDeviceProp* prop, int device) override;
    cudaError_t getDevice(int* device) override;
    cudaError_t occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, const void* func,
                                                          int blockSize,
                                                          size_t dynamicSMemSize) override;
    cudaError_t eventCreate(cudaEvent_t* event) override;
    cudaError_t eventRecord(cudaEvent_t event, cudaStream_t stream) override;
    cudaError_t eventQuery(cudaEvent_t event) override;
    cudaError_t eventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) override;
    cudaError_t eventDestroy(cudaEvent_t event) override;
    cudaError_t deviceSynchronize() override;
    cudaError_t free(void* devPtr) override;

    CUresult ctxGetCurrent(CUcontext* ctx) override;
    CUresult ctxGetDevice(CUdevice* device) override;
    CUresult deviceGetName(char* name, int len, CUdevice dev) override;
    CUresult deviceGet(CUdevice* device, int ordinal) override;
    CUresult devicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) override;
    CUresult ctxPushCurrent(CUcontext ctx) override;
    CUresult ctxPopCurrent(CUcontext* ctx) override;
    CUresult devicePrimaryCtxRelease(CUdevice dev) override;

    CUptiResult subscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                          void* userdata) override;
    CUptiResult subscribeNamed(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                               void* userdata, const char* name, std::string* holder) override;
    bool driverInitialized() override;
    CUptiResult unsubscribe(CUpti_SubscriberHandle subscriber) override;
    CUptiResult enableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                             CUpti_CallbackDomain domain) override;
    CUptiResult enableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                               CUpti_CallbackDomain domain, CUpti_CallbackId cbid) override;
    CUptiResult activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                          CUpti_BuffersCallbackCompleteFunc completed) override;
    CUptiResult activityEnable(CUpti_ActivityKind kind) override;
    CUptiResult activityDisable(CUpti_ActivityKind kind) override;
    CUptiResult activityGetNextRecord(uint8_t* buffer, size_t validSize,
                                      CUpti_Activity** record) override;
    CUptiResult activityFlushAll(uint32_t flag) override;
    CUptiResult getTimestamp(uint64_t* timestamp) override;
    CUptiResult getResultString(CUptiResult result, const char** str) override;
    CUptiResult getDeviceId(CUcontext ctx, uint32_t* deviceId) override;
    CUptiResult deviceGetChipName(CUpti_Device_GetChipName_Params* params) override;
    CUptiResult getCubinCrc(CUpti_GetCubinCrcParams* params) override;

    CUptiResult pcSamplingEnable(CUpti_PCSamplingEnableParams* params) override;
    CUptiResult pcSamplingSetConfigurationAttribute(
        CUpti_PCSamplingConfigurationInfoParams* params) override;
    CUptiResult pcSamplingGetNumStallReasons(
        CUpti_PCSamplingGetNumStallReasonsParams* params) override;
    CUptiResult pcSamplingGetStallReasons(CUpti_PCSamplingGetStallReasonsParams* params) override;
    CUptiResult pcSamplingStart(CUpti_PCSamplingStartParams* params) override;
    CUptiResult pcSamplingStop(CUpti_PCSamplingStopParams* params) override;
    CUptiResult pcSamplingGetData(CUpti_PCSamplingGetDataParams* params) override;
    CUptiResult pcSamplingDisable(CUpti_PCSamplingDisableParams* params) override;

    CUptiResult profilerInitialize(CUpti_Profiler_Initialize_Params* params) override;
    CUptiResult sassMetricsGetProperties(CUpti_SassMetrics_GetProperties_Params* params) override;
    CUptiResult sassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* params) override;
    CUptiResult sassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* params) override;
    CUptiResult sassMetricsEnable(CUpti_SassMetricsEnable_Params* params) override;
    CUptiResult sassMetricsDisable(CUpti_SassMetricsDisable_Params* params) override;
    CUptiResult sassMetricsGetDataProperties(
        CUpti_SassMetricsGetDataProperties_Params* params) override;
    CUptiResult sassMetricsFlushData(CUpti_SassMetricsFlushData_Params* params) override;
    CUptiResult getSassToSourceCorrelation(CUpti_GetSassToSourceCorrelationParams* params) override;

    CUresult driverOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func,
                                                             int blockSize,
                                                             size_t dynamicSMemSize) override;
    CUptiResult activityGetNumDroppedRecords(CUcontext ctx, uint32_t streamId,
                                             size_t* dropped) override;

private:
    // Every call passes here: after the first, one load and a branch.
    const CudaLibraries& libraries() {
        const CudaLibraries* found = libraries_.load(std::memory_order_acquire);
        return found != nullptr ? *found : processLibraries_();
    }
    const CudaLibraries& processLibraries_();
    const RuntimeCalls& runtime() { return libraries().runtime; }
    const CuptiCalls& cupti() { return libraries().cupti; }

    const DriverCalls& driver();

    std::atomic<const CudaLibraries*> libraries_;
    std::once_flag driverOnce_;
    std::unique_ptr<DriverCalls> driver_;
};

}  // namespace vexol::platform
