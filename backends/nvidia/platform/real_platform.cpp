/*
 * Forwards GPU calls to function pointers found at run time, and answers a fixed "not initialised"
 * kind of status when a pointer is null. The runtime and CUPTI pointers come from a CudaLibraries;
 * the driver's are asked of the runtime at the first driver call, so without a runtime there are
 * no driver calls either. Most methods are a single pass through call(), and those that are not
 * need a fallback, a translation or a check before the library may be entered. Library statuses
 * are otherwise handed back unchanged.
 */
#include "backends/nvidia/platform/real_platform.h"

#include <cudaTypedefs.h>
#include <dlfcn.h>

#include <cstring>
#include <type_traits>

namespace vexol::platform {

// A null member means the driver (or that symbol) is not there.
struct DriverCalls {
    // These types have to match the ABI version that resolveDriver asks for: the cast there checks
    // nothing, so a mismatch would call the driver with the wrong signature.
    PFN_cuCtxGetCurrent_v4000 ctxGetCurrent = nullptr;
    PFN_cuCtxPushCurrent_v4000 ctxPushCurrent = nullptr;
    PFN_cuCtxPopCurrent_v4000 ctxPopCurrent = nullptr;

    // Answers for the three as a set. The ctx methods test only their own pointer, so
    // ctxGetCurrent still works when, say, ctxPopCurrent is null.
    bool complete() const { return ctxGetCurrent && ctxPushCurrent && ctxPopCurrent; }
};

namespace {

// The entry points are requested by base name with the ABI of CUDA 12.0: that
// yields cuCtxPushCurrent_v2 and cuCtxPopCurrent_v2, exactly the signatures
// typed above.
constexpr unsigned int kDriverAbiVersion = 12000;

// What an operation returns when its library was not found.
constexpr cudaError_t kNoRuntime = cudaErrorSharedObjectInitFailed;
constexpr CUptiResult kNoCupti = CUPTI_ERROR_NOT_INITIALIZED;
// The same status the driver gives before cuInit, so callers handle an absent driver and an
// uninitialised one alike.
constexpr CUresult kNoDriver = CUDA_ERROR_NOT_INITIALIZED;

// Each symbol is resolved on its own: one that fails stays null and the others are still tried.
DriverCalls resolveDriver(const RuntimeCalls& runtime) {
    DriverCalls d;
    if (runtime.cudaGetDriverEntryPointByVersion == nullptr) return d;
    auto resolve = [&runtime](const char* symbol, auto& out) {
        void* fn = nullptr;
        // Starts as a failure, so a lookup that never writes the status cannot pass for a success.
        cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
        const cudaError_t err = runtime.cudaGetDriverEntryPointByVersion(symbol, &fn, kDriverAbiVersion,
                                                                          cudaEnableDefault, &status);
        // The return code speaks for the query and status for the symbol; the pointer is taken
        // only if both are good.
        if (err == cudaSuccess && status == cudaDriverEntryPointSuccess && fn != nullptr) {
            // out is a reference, and a function pointer cannot be cast to that type directly, so
            // the reference is stripped to get the member's own pointer type.
            out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(fn);
        }
    };
    resolve("cuCtxGetCurrent", d.ctxGetCurrent);
    resolve("cuCtxPushCurrent", d.ctxPushCurrent);
    resolve("cuCtxPopCurrent", d.ctxPopCurrent);
    return d;
}

// Calls fn if its library provided it, else answers `missing`.
template <typename Status, typename Fn, typename... Args>
Status call(Status missing, Fn fn, Args... args) {
    // When fn is null the out parameters are left untouched: getDeviceCount without a runtime
    // returns kNoRuntime and *count keeps its old value. Callers must test the status before
    // reading a result.
    return fn != nullptr ? fn(args...) : missing;
}

}  // namespace

// Only the pointer is kept, so the libraries passed in must outlive the platform.
RealPlatform::RealPlatform(const CudaLibraries* libraries) : libraries_(libraries) {}

// Defined here because DriverCalls is a complete type only in this file, and deleting driver_
// needs that.
RealPlatform::~RealPlatform() = default;

// Threads that race here store the same address, since the process has one CudaLibraries, so no
// lock is needed. The release store publishes the filled tables along with the pointer.
const CudaLibraries& RealPlatform::processLibraries_() {
    const CudaLibraries& found = processCudaLibraries();
    libraries_.store(&found, std::memory_order_release);
    return found;
}

// The outcome is kept even if every pointer is null: a driver that turns up later is not noticed
// by this platform.
const DriverCalls& RealPlatform::driver() {
    // Once per platform, at the first driver call; concurrent first callers wait.
    std::call_once(driverOnce_, [this] { driver_ = std::make_unique<DriverCalls>(resolveDriver(runtime())); });
    return *driver_;
}

// Looks at the process's libraries, not at those this platform may have been given, and does not
// touch driver_. The first answer stands for the rest of the process.
bool RealPlatform::driverAvailable() {
    static const bool available = resolveDriver(processCudaLibraries().runtime).complete();
    return available;
}

MissingLibraries RealPlatform::missingLibraries() { return libraries().missing(); }

// --- CUDA runtime ---

cudaError_t RealPlatform::getDeviceCount(int* count) { return call(kNoRuntime, runtime().cudaGetDeviceCount, count); }

cudaError_t RealPlatform::getDeviceProperties(cudaDeviceProp* prop, int device) {
    return call(kNoRuntime, runtime().cudaGetDeviceProperties, prop, device);
}

cudaError_t RealPlatform::eventCreate(cudaEvent_t* event) { return call(kNoRuntime, runtime().cudaEventCreate, event); }

cudaError_t RealPlatform::eventRecord(cudaEvent_t event, cudaStream_t stream) {
    return call(kNoRuntime, runtime().cudaEventRecord, event, stream);
}

// cudaErrorNotReady passes through as it is: it means the event is still pending, not that the
// call failed.
cudaError_t RealPlatform::eventQuery(cudaEvent_t event) { return call(kNoRuntime, runtime().cudaEventQuery, event); }

// The runtime can give a time only once both events have completed; before that it answers
// cudaErrorNotReady.
cudaError_t RealPlatform::eventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return call(kNoRuntime, runtime().cudaEventElapsedTime, ms, start, end);
}

cudaError_t RealPlatform::eventDestroy(cudaEvent_t event) { return call(kNoRuntime, runtime().cudaEventDestroy, event); }

// Blocks the calling thread until the current device has finished its work.
cudaError_t RealPlatform::deviceSynchronize() { return call(kNoRuntime, runtime().cudaDeviceSynchronize); }

// --- CUDA driver ---

CUresult RealPlatform::ctxGetCurrent(CUcontext* ctx) {
    return call(kNoDriver, driver().ctxGetCurrent, ctx);
}

// The driver keeps a context stack for each thread, so a successful push needs its pop on the same
// thread. After kNoDriver nothing was pushed and no pop is due.
CUresult RealPlatform::ctxPushCurrent(CUcontext ctx) {
    return call(kNoDriver, driver().ctxPushCurrent, ctx);
}

CUresult RealPlatform::ctxPopCurrent(CUcontext* ctx) {
    return call(kNoDriver, driver().ctxPopCurrent, ctx);
}

// --- CUPTI: callbacks and activity ---

CUptiResult RealPlatform::subscribe(CUpti_SubscriberHandle* subscriber,
                                    CUpti_CallbackFunc callback, void* userdata) {
    return call(kNoCupti, cupti().cuptiSubscribe, subscriber, callback, userdata);
}

CUptiResult RealPlatform::subscribeNamed(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                         void* userdata, const char* name, std::string* holder) {
    // A CUPTI without named subscribers still takes an anonymous one.
    if (cupti().cuptiSubscribe_v2 == nullptr) return subscribe(subscriber, callback, userdata);
    // Zero-filled and one byte longer than the size CUPTI is told, so the name is terminated even
    // if CUPTI fills all of its space.
    char other[CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN + 1] = {};
    CUpti_SubscriberParams params{};
    params.structSize = CUpti_SubscriberParams_STRUCT_SIZE;
    params.subscriberName = name;
    params.oldSubscriberName = other;
    params.oldSubscriberSize = CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN;
    const CUptiResult status = call(kNoCupti, cupti().cuptiSubscribe_v2, subscriber, callback, userdata, &params);
    // With any other status *holder keeps what it had. If CUPTI refuses but writes no name,
    // *holder becomes empty.
    if (status == CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED && holder != nullptr) {
        holder->assign(other, strnlen(other, CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN));
    }
    return status;
}

// The runtime loads the driver library when it initialises CUDA; before
// cuInit the driver answers CUDA_ERROR_NOT_INITIALIZED without initialising.
bool RealPlatform::driverInitialized() {
    // RTLD_NOLOAD keeps the question from loading the driver: a process that has not loaded it
    // gets false.
    void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    auto count = reinterpret_cast<CUresult (*)(int*)>(dlsym(library, "cuDeviceGetCount"));
    int devices = 0;
    // Only the status matters, not the number: success with zero devices still counts as up.
    const bool up = count != nullptr && count(&devices) == CUDA_SUCCESS;
    // Gives back just the reference taken above. It comes after the call because count points into
    // the library.
    dlclose(library);
    return up;
}

CUptiResult RealPlatform::unsubscribe(CUpti_SubscriberHandle subscriber) {
    return call(kNoCupti, cupti().cuptiUnsubscribe, subscriber);
}

// enable is a switch: 1 turns the domain's callbacks on and 0 turns them off.
CUptiResult RealPlatform::enableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
    return call(kNoCupti, cupti().cuptiEnableDomain, enable, subscriber, domain);
}

CUptiResult RealPlatform::enableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                         CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
    return call(kNoCupti, cupti().cuptiEnableCallback, enable, subscriber, domain, cbid);
}

// CUPTI keeps both pointers and calls them later, possibly on a thread of its own, so they must
// stay valid as long as buffers can arrive.
CUptiResult RealPlatform::activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                                    CUpti_BuffersCallbackCompleteFunc completed) {
    return call(kNoCupti, cupti().cuptiActivityRegisterCallbacks, requested, completed);
}

CUptiResult RealPlatform::activityEnable(CUpti_ActivityKind kind) {
    return call(kNoCupti, cupti().cuptiActivityEnable, kind);
}

CUptiResult RealPlatform::activityDisable(CUpti_ActivityKind kind) {
    return call(kNoCupti, cupti().cuptiActivityDisable, kind);
}

// Steps through one buffer: *record is null for the first call and the previous record after that.
// CUPTI_ERROR_MAX_LIMIT_REACHED marks the end of the buffer, not a failure.
CUptiResult RealPlatform::activityGetNextRecord(uint8_t* buffer, size_t validSize,
                                                CUpti_Activity** record) {
    return call(kNoCupti, cupti().cuptiActivityGetNextRecord, buffer, validSize, record);
}

// The completion callback may run on this thread before the flush returns, so a caller must not
// hold a lock that the callback takes.
CUptiResult RealPlatform::activityFlushAll(uint32_t flag) { return call(kNoCupti, cupti().cuptiActivityFlushAll, flag); }

CUptiResult RealPlatform::getTimestamp(uint64_t* timestamp) {
    return call(kNoCupti, cupti().cuptiGetTimestamp, timestamp);
}

// Does not use call(), which would leave *str unset when CUPTI is absent, just when a caller wants
// text for kNoCupti. It succeeds with a fixed literal instead, which nobody has to free.
CUptiResult RealPlatform::getResultString(CUptiResult result, const char** str) {
    const auto resultString = cupti().cuptiGetResultString;
    if (resultString == nullptr) {
        // The text of every status while there is no CUPTI to ask.
        if (str == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
        *str = "CUPTI library not found";
        return CUPTI_SUCCESS;
    }
    return resultString(result, str);
}

CUptiResult RealPlatform::getDeviceId(CUcontext ctx, uint32_t* deviceId) {
    return call(kNoCupti, cupti().cuptiGetDeviceId, ctx, deviceId);
}

CUptiResult RealPlatform::deviceGetChipName(CUpti_Device_GetChipName_Params* params) {
    if (params == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    // CUPTI faults (SIGSEGV) when asked for a chip name while no driver is
    // loaded, so the index is checked against the runtime's device count
    // first; an index the runtime does not know is refused the same way.
    int count = 0;
    // A runtime failure of whatever kind, kNoRuntime included, becomes a CUPTI status here, as the
    // two enums do not mix.
    if (getDeviceCount(&count) != cudaSuccess) return CUPTI_ERROR_NOT_INITIALIZED;
    // count is tested as a signed number first, because a negative one cast to size_t would be
    // huge and let every index through. With a count of 2, indexes 0 and 1 go on to CUPTI and 2 is
    // refused.
    if (count <= 0 || params->deviceIndex >= static_cast<size_t>(count)) {
        return CUPTI_ERROR_INVALID_DEVICE;
    }
    return call(kNoCupti, cupti().cuptiDeviceGetChipName, params);
}

CUptiResult RealPlatform::getCubinCrc(CUpti_GetCubinCrcParams* params) {
    return call(kNoCupti, cupti().cuptiGetCubinCrc, params);
}

// --- CUPTI: PC sampling ---

CUptiResult RealPlatform::pcSamplingEnable(CUpti_PCSamplingEnableParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingEnable, params);
}

CUptiResult RealPlatform::pcSamplingSetConfigurationAttribute(
    CUpti_PCSamplingConfigurationInfoParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingSetConfigurationAttribute, params);
}

// Asked before pcSamplingGetStallReasons, whose arrays the caller allocates from this count.
CUptiResult RealPlatform::pcSamplingGetNumStallReasons(
    CUpti_PCSamplingGetNumStallReasonsParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingGetNumStallReasons, params);
}

CUptiResult RealPlatform::pcSamplingGetStallReasons(
    CUpti_PCSamplingGetStallReasonsParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingGetStallReasons, params);
}

CUptiResult RealPlatform::pcSamplingStart(CUpti_PCSamplingStartParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingStart, params);
}

CUptiResult RealPlatform::pcSamplingStop(CUpti_PCSamplingStopParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingStop, params);
}

// One call need not drain CUPTI: remainingNumPcs in the returned data tells whether to call again.
CUptiResult RealPlatform::pcSamplingGetData(CUpti_PCSamplingGetDataParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingGetData, params);
}

CUptiResult RealPlatform::pcSamplingDisable(CUpti_PCSamplingDisableParams* params) {
    return call(kNoCupti, cupti().cuptiPCSamplingDisable, params);
}

// --- CUPTI: SASS metrics and source correlation ---

CUptiResult RealPlatform::profilerInitialize(CUpti_Profiler_Initialize_Params* params) {
    return call(kNoCupti, cupti().cuptiProfilerInitialize, params);
}

CUptiResult RealPlatform::sassMetricsGetProperties(
    CUpti_SassMetrics_GetProperties_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsGetProperties, params);
}

// The configuration has to be set before sassMetricsEnable, and is unset only after
// sassMetricsDisable.
CUptiResult RealPlatform::sassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsSetConfig, params);
}

CUptiResult RealPlatform::sassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsUnsetConfig, params);
}

CUptiResult RealPlatform::sassMetricsEnable(CUpti_SassMetricsEnable_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsEnable, params);
}

CUptiResult RealPlatform::sassMetricsDisable(CUpti_SassMetricsDisable_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsDisable, params);
}

// Gives the sizes from which the caller allocates the buffers that sassMetricsFlushData fills, so
// it comes before each flush.
CUptiResult RealPlatform::sassMetricsGetDataProperties(
    CUpti_SassMetricsGetDataProperties_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsGetDataProperties, params);
}

CUptiResult RealPlatform::sassMetricsFlushData(CUpti_SassMetricsFlushData_Params* params) {
    return call(kNoCupti, cupti().cuptiSassMetricsFlushData, params);
}

// CUPTI allocates the file and directory names it returns in params, and the caller has to free
// them.
CUptiResult RealPlatform::getSassToSourceCorrelation(
    CUpti_GetSassToSourceCorrelationParams* params) {
    return call(kNoCupti, cupti().cuptiGetSassToSourceCorrelation, params);
}

// --- CUDA 13 additions ---

CUptiResult RealPlatform::activityGetNumDroppedRecords(CUcontext ctx, uint32_t streamId,
                                                       size_t* dropped) {
    // Unlike the interface's default, which sets *dropped to 0, an absent function leaves it
    // untouched, so the count means something only on success.
    return call(kNoCupti, cupti().cuptiActivityGetNumDroppedRecords, ctx, streamId, dropped);
}

}  // namespace vexol::platform
