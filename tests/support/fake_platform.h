/*
 * Stands in for the GPU runtime, driver and CUPTI so that code can be tested without them. A test
 * builds the fake or a subclass and hands its address to a ScopedPlatform, which installs it
 * through platform::setPlatform until the guard goes out of scope. Calls made on the installed
 * GpuPlatform then reach the overrides by virtual dispatch. The fake holds no state, so no call
 * changes what a later one returns. Two methods depart from the plain failure codes:
 * activityGetNextRecord reports the end of the records, and getResultString succeeds.
 */
#pragma once
// A GPU platform for tests: every operation fails (no device, no driver, no
// CUPTI) unless a test subclass overrides it. Small tests override the one or
// two calls they care about; whole-pipeline tests use the simulated device.

#include "backends/nvidia/platform/gpu_platform.h"

namespace vexol::testing {

// The failing methods ignore their arguments and leave output parameters unwritten, so a caller
// must check the status before reading them.
class FakePlatform : public platform::GpuPlatform {
public:
    // The runtime, driver and CUPTI each have their own result enum, and C++ does not convert
    // between them, hence one constant per API. They are public, so tests can compare against
    // them.
    static constexpr cudaError_t kRuntimeFailure = cudaErrorNoDevice;
    static constexpr CUresult kDriverFailure = CUDA_ERROR_NOT_INITIALIZED;
    static constexpr CUptiResult kCuptiFailure = CUPTI_ERROR_NOT_INITIALIZED;

    cudaError_t getDeviceCount(int*) override { return kRuntimeFailure; }
    cudaError_t getDeviceProperties(cudaDeviceProp*, int) override { return kRuntimeFailure; }
    cudaError_t eventCreate(cudaEvent_t*) override { return kRuntimeFailure; }
    cudaError_t eventRecord(cudaEvent_t, cudaStream_t) override { return kRuntimeFailure; }
    // This differs from cudaErrorNotReady, the status for work still pending, so a loop that polls
    // only while it sees that status ends at once.
    cudaError_t eventQuery(cudaEvent_t) override { return kRuntimeFailure; }
    cudaError_t eventElapsedTime(float*, cudaEvent_t, cudaEvent_t) override {
        return kRuntimeFailure;
    }
    cudaError_t eventDestroy(cudaEvent_t) override { return kRuntimeFailure; }
    cudaError_t deviceSynchronize() override { return kRuntimeFailure; }

    CUresult ctxGetCurrent(CUcontext*) override { return kDriverFailure; }
    CUresult ctxPushCurrent(CUcontext) override { return kDriverFailure; }
    CUresult ctxPopCurrent(CUcontext*) override { return kDriverFailure; }

    // The callback and its user data are not stored, so the fake never invokes them.
    CUptiResult subscribe(CUpti_SubscriberHandle*, CUpti_CallbackFunc, void*) override {
        return kCuptiFailure;
    }
    CUptiResult unsubscribe(CUpti_SubscriberHandle) override { return kCuptiFailure; }
    CUptiResult enableDomain(uint32_t, CUpti_SubscriberHandle, CUpti_CallbackDomain) override {
        return kCuptiFailure;
    }
    CUptiResult enableCallback(uint32_t, CUpti_SubscriberHandle, CUpti_CallbackDomain,
                               CUpti_CallbackId) override {
        return kCuptiFailure;
    }
    // Neither function is kept, so no activity buffer is ever requested or handed back from here.
    CUptiResult activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc,
                                          CUpti_BuffersCallbackCompleteFunc) override {
        return kCuptiFailure;
    }
    CUptiResult activityEnable(CUpti_ActivityKind) override { return kCuptiFailure; }
    CUptiResult activityDisable(CUpti_ActivityKind) override { return kCuptiFailure; }
    // CUPTI's status for no more records in the buffer, so a loop reading records stops on its
    // first call as if the buffer were empty. The record pointer is not set.
    CUptiResult activityGetNextRecord(uint8_t*, size_t, CUpti_Activity**) override {
        return CUPTI_ERROR_MAX_LIMIT_REACHED;
    }
    CUptiResult activityFlushAll(uint32_t) override { return kCuptiFailure; }
    CUptiResult getTimestamp(uint64_t*) override { return kCuptiFailure; }
    // Succeeds so that error reporting has text to print. Every code gives the same text, so a
    // message does not tell which one was passed. The string is a literal with static lifetime and
    // must not be freed.
    CUptiResult getResultString(CUptiResult, const char** str) override {
        if (str != nullptr) *str = "FAKE_CUPTI_ERROR";
        return CUPTI_SUCCESS;
    }
    CUptiResult getDeviceId(CUcontext, uint32_t*) override { return kCuptiFailure; }
    CUptiResult deviceGetChipName(CUpti_Device_GetChipName_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult getCubinCrc(CUpti_GetCubinCrcParams*) override { return kCuptiFailure; }

    CUptiResult pcSamplingEnable(CUpti_PCSamplingEnableParams*) override { return kCuptiFailure; }
    CUptiResult pcSamplingSetConfigurationAttribute(
        CUpti_PCSamplingConfigurationInfoParams*) override {
        return kCuptiFailure;
    }
    // The count in the params struct stays as the caller set it, so it must not be used to size
    // arrays after this fails.
    CUptiResult pcSamplingGetNumStallReasons(CUpti_PCSamplingGetNumStallReasonsParams*) override {
        return kCuptiFailure;
    }
    CUptiResult pcSamplingGetStallReasons(CUpti_PCSamplingGetStallReasonsParams*) override {
        return kCuptiFailure;
    }
    CUptiResult pcSamplingStart(CUpti_PCSamplingStartParams*) override { return kCuptiFailure; }
    CUptiResult pcSamplingStop(CUpti_PCSamplingStopParams*) override { return kCuptiFailure; }
    CUptiResult pcSamplingGetData(CUpti_PCSamplingGetDataParams*) override {
        return kCuptiFailure;
    }
    CUptiResult pcSamplingDisable(CUpti_PCSamplingDisableParams*) override {
        return kCuptiFailure;
    }

    CUptiResult profilerInitialize(CUpti_Profiler_Initialize_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsGetProperties(CUpti_SassMetrics_GetProperties_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsEnable(CUpti_SassMetricsEnable_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsDisable(CUpti_SassMetricsDisable_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsGetDataProperties(CUpti_SassMetricsGetDataProperties_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult sassMetricsFlushData(CUpti_SassMetricsFlushData_Params*) override {
        return kCuptiFailure;
    }
    CUptiResult getSassToSourceCorrelation(CUpti_GetSassToSourceCorrelationParams*) override {
        return kCuptiFailure;
    }
};

// Installs a platform for the lifetime of the guard and restores the real one.
class ScopedPlatform {
public:
    // The guard does not own p, which must stay alive until the guard is destroyed. Declaring the
    // platform before the guard in the same scope ensures this, since locals are destroyed in
    // reverse order.
    explicit ScopedPlatform(platform::GpuPlatform* p) { platform::setPlatform(p); }
    // Resets to null, not to the platform that was installed before. With guard A outside and
    // guard B inside, the end of B leaves null installed, not A's platform, so guards should not
    // be nested.
    ~ScopedPlatform() { platform::setPlatform(nullptr); }
    // A copy's destructor would reset the platform while the first guard is still in scope.
    // Deleting the copy operations also keeps the compiler from adding moves.
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace vexol::testing
