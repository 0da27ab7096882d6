/*
 * Forwards each GPU operation to the CUDA runtime, the CUDA driver or CUPTI and hands the
 * library's own status back. Runtime and CUPTI calls are linked directly; driver calls go through
 * a table of function pointers that driver() fills on first use and callDriver() checks for null
 * at each call. A few methods do more than forward: subscribeNamed reports who holds the
 * subscription, driverInitialized probes without loading anything, and deviceGetChipName checks
 * the index first. No method makes a LibraryCall itself, so marking a call for the fork gate is
 * left to the caller.
 */
#include "backends/nvidia/platform/real_platform.h"

#include <cudaTypedefs.h>
#include <dlfcn.h>

#include <cstring>

namespace vexol::platform {

namespace {

// The driver entry points, fetched from the runtime once per process. A null
// member means the driver (or that symbol) is not there.
struct DriverApi {
    // The type of each pointer carries the version suffix of the ABI it must be called with. It
    // has to agree with what kDriverAbiVersion makes the lookup return, because resolve() casts
    // the address without any check of the signature.
    PFN_cuCtxGetCurrent_v4000 ctxGetCurrent = nullptr;
    PFN_cuCtxGetDevice_v2000 ctxGetDevice = nullptr;
    PFN_cuDeviceGetName_v2000 deviceGetName = nullptr;
    PFN_cuDeviceGet_v2000 deviceGet = nullptr;
    PFN_cuDevicePrimaryCtxRetain_v7000 devicePrimaryCtxRetain = nullptr;
    PFN_cuCtxPushCurrent_v4000 ctxPushCurrent = nullptr;
    PFN_cuCtxPopCurrent_v4000 ctxPopCurrent = nullptr;
    PFN_cuDevicePrimaryCtxRelease_v11000 devicePrimaryCtxRelease = nullptr;
    // Optional: only launches named by CUfunction use it.
    PFN_cuOccupancyMaxActiveBlocksPerMultiprocessor_v6050 occupancyMaxActiveBlocks = nullptr;

    // The occupancy pointer is left out on purpose: it is optional, so a driver without it still
    // counts as complete. A new entry point that the library cannot work without has to be added
    // to this list as well as to the lookups in driver().
    bool complete() const {
        return ctxGetCurrent && ctxGetDevice && deviceGetName && deviceGet &&
               devicePrimaryCtxRetain && ctxPushCurrent && ctxPopCurrent && devicePrimaryCtxRelease;
    }
};

// The entry points are requested by base name with the ABI of CUDA 12.0: that
// yields cuCtxPushCurrent_v2 and cuDevicePrimaryCtxRelease_v2, and the
// one-argument cuCtxGetDevice (13.0 added a two-argument variant under the
// same base name), which is exactly the signature typed above.
constexpr unsigned int kDriverAbiVersion = 12000;

// Looks one driver symbol up and stores it in out, with Fn deduced from the member passed in. On
// failure out is not touched, so the member keeps its null default and callDriver() turns that
// into an error status.
template <typename Fn>
void resolve(const char* symbol, Fn& out) {
    void* fn = nullptr;
    // Starts at the not-found value so that a lookup that returns without writing a status is not
    // mistaken for a hit.
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    cudaError_t err = cudaGetDriverEntryPointByVersion(symbol, &fn, kDriverAbiVersion,
                                                       cudaEnableDefault, &status);
    // The call's own status and the query result are separate answers: the call can succeed while
    // the symbol is reported as missing. The pointer is stored only when both agree and it is not
    // null.
    if (err == cudaSuccess && status == cudaDriverEntryPointSuccess && fn != nullptr) {
        out = reinterpret_cast<Fn>(fn);
    }
}

// Hands out the process-wide table. Its result is fixed by the first call, so a symbol that was
// not found then stays null for the life of the process, even if a driver appears later.
const DriverApi& driver() {
    // A function-local static: the lookup runs exactly once, and concurrent
    // first callers wait for it.
    static const DriverApi api = [] {
        DriverApi d;
        // Each name must be paired with the member of the same operation. The template accepts
        // whichever pointer type it is given, so a mismatched pair would compile and then call the
        // driver with the wrong arguments.
        resolve("cuCtxGetCurrent", d.ctxGetCurrent);
        resolve("cuCtxGetDevice", d.ctxGetDevice);
        resolve("cuDeviceGetName", d.deviceGetName);
        resolve("cuDeviceGet", d.deviceGet);
        resolve("cuDevicePrimaryCtxRetain", d.devicePrimaryCtxRetain);
        resolve("cuCtxPushCurrent", d.ctxPushCurrent);
        resolve("cuCtxPopCurrent", d.ctxPopCurrent);
        resolve("cuDevicePrimaryCtxRelease", d.devicePrimaryCtxRelease);
        resolve("cuOccupancyMaxActiveBlocksPerMultiprocessor", d.occupancyMaxActiveBlocks);
        return d;
    }();
    return api;
}

// Calls a driver entry point, or answers CUDA_ERROR_NOT_INITIALIZED when the lookup left it null.
// Arguments are taken by value, so an output pointer is copied but still points at the caller's
// variable, which stays unwritten when the entry point is missing.
template <typename Fn, typename... Args>
CUresult callDriver(Fn fn, Args... args) {
    return fn != nullptr ? fn(args...) : CUDA_ERROR_NOT_INITIALIZED;
}

}  // namespace

// Reports whether the table is usable, not whether a device exists or cuInit has run. The first
// call triggers the lookup of all entry points.
bool RealPlatform::driverAvailable() { return driver().complete(); }

// --- CUDA runtime ---

cudaError_t RealPlatform::getDeviceCount(int* count) { return cudaGetDeviceCount(count); }

cudaError_t RealPlatform::getDeviceProperties(cudaDeviceProp* prop, int device) {
    return cudaGetDeviceProperties(prop, device);
}

cudaError_t RealPlatform::getDevice(int* device) { return cudaGetDevice(device); }

cudaError_t RealPlatform::occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                    const void* func,
                                                                    int blockSize,
                                                                    size_t dynamicSMemSize) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessor(numBlocks, func, blockSize,
                                                         dynamicSMemSize);
}

cudaError_t RealPlatform::eventCreate(cudaEvent_t* event) { return cudaEventCreate(event); }

cudaError_t RealPlatform::eventRecord(cudaEvent_t event, cudaStream_t stream) {
    return cudaEventRecord(event, stream);
}

cudaError_t RealPlatform::eventQuery(cudaEvent_t event) { return cudaEventQuery(event); }

cudaError_t RealPlatform::eventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return cudaEventElapsedTime(ms, start, end);
}

cudaError_t RealPlatform::eventDestroy(cudaEvent_t event) { return cudaEventDestroy(event); }

cudaError_t RealPlatform::deviceSynchronize() { return cudaDeviceSynchronize(); }

cudaError_t RealPlatform::free(void* devPtr) { return cudaFree(devPtr); }

// --- CUDA driver ---

CUresult RealPlatform::ctxGetCurrent(CUcontext* ctx) {
    return callDriver(driver().ctxGetCurrent, ctx);
}

CUresult RealPlatform::ctxGetDevice(CUdevice* device) {
    return callDriver(driver().ctxGetDevice, device);
}

CUresult RealPlatform::deviceGetName(char* name, int len, CUdevice dev) {
    return callDriver(driver().deviceGetName, name, len, dev);
}

CUresult RealPlatform::deviceGet(CUdevice* device, int ordinal) {
    return callDriver(driver().deviceGet, device, ordinal);
}

CUresult RealPlatform::devicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
    return callDriver(driver().devicePrimaryCtxRetain, ctx, dev);
}

CUresult RealPlatform::ctxPushCurrent(CUcontext ctx) {
    return callDriver(driver().ctxPushCurrent, ctx);
}

CUresult RealPlatform::ctxPopCurrent(CUcontext* ctx) {
    return callDriver(driver().ctxPopCurrent, ctx);
}

CUresult RealPlatform::devicePrimaryCtxRelease(CUdevice dev) {
    return callDriver(driver().devicePrimaryCtxRelease, dev);
}

// --- CUPTI: callbacks and activity ---

CUptiResult RealPlatform::subscribe(CUpti_SubscriberHandle* subscriber,
                                    CUpti_CallbackFunc callback, void* userdata) {
    return cuptiSubscribe(subscriber, callback, userdata);
}

// Subscribes under a name and, when another subscriber is already there, copies that one's name to
// holder. The holder string is left as it was for any other status, and a null holder simply skips
// the copy.
CUptiResult RealPlatform::subscribeNamed(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                         void* userdata, const char* name, std::string* holder) {
    // One byte longer than the size given to CUPTI below and zero-filled, so the text ends in a
    // null byte even if CUPTI fills the whole size it was told about.
    char other[CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN + 1] = {};
    CUpti_SubscriberParams params{};
    // CUPTI parameter blocks carry their own size so that the library can tell which fields the
    // caller knows; the other fields start at zero from the braces.
    params.structSize = CUpti_SubscriberParams_STRUCT_SIZE;
    params.subscriberName = name;
    params.oldSubscriberName = other;
    params.oldSubscriberSize = CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN;
    const CUptiResult status = cuptiSubscribe_v2(subscriber, callback, userdata, &params);
    if (status == CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED && holder != nullptr) {
        // strnlen bounds the read to the size that was offered to CUPTI, so the copied name never
        // includes bytes past it.
        holder->assign(other, strnlen(other, CUPTI_OLD_SUBSCRIBER_NAME_MIN_LEN));
    }
    return status;
}

// The runtime loads the driver library when it initialises CUDA; before
// cuInit the driver answers CUDA_ERROR_NOT_INITIALIZED without initialising.
bool RealPlatform::driverInitialized() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process. Without it the
    // question itself would load the driver and change the state being asked about.
    void* library = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    auto count = reinterpret_cast<CUresult (*)(int*)>(dlsym(library, "cuDeviceGetCount"));
    int devices = 0;
    // Success is what counts, not the number: a driver that is up but reports 0 devices still
    // gives true. A missing symbol gives false.
    const bool up = count != nullptr && count(&devices) == CUDA_SUCCESS;
    // A successful dlopen adds a reference even with RTLD_NOLOAD; this gives it back. It comes
    // after the call through count, which points into the library.
    dlclose(library);
    return up;
}

CUptiResult RealPlatform::unsubscribe(CUpti_SubscriberHandle subscriber) {
    return cuptiUnsubscribe(subscriber);
}

CUptiResult RealPlatform::enableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                       CUpti_CallbackDomain domain) {
    return cuptiEnableDomain(enable, subscriber, domain);
}

CUptiResult RealPlatform::enableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                         CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
    return cuptiEnableCallback(enable, subscriber, domain, cbid);
}

CUptiResult RealPlatform::activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                                    CUpti_BuffersCallbackCompleteFunc completed) {
    return cuptiActivityRegisterCallbacks(requested, completed);
}

CUptiResult RealPlatform::activityEnable(CUpti_ActivityKind kind) {
    return cuptiActivityEnable(kind);
}

CUptiResult RealPlatform::activityDisable(CUpti_ActivityKind kind) {
    return cuptiActivityDisable(kind);
}

CUptiResult RealPlatform::activityGetNextRecord(uint8_t* buffer, size_t validSize,
                                                CUpti_Activity** record) {
    return cuptiActivityGetNextRecord(buffer, validSize, record);
}

CUptiResult RealPlatform::activityFlushAll(uint32_t flag) { return cuptiActivityFlushAll(flag); }

CUptiResult RealPlatform::getTimestamp(uint64_t* timestamp) {
    return cuptiGetTimestamp(timestamp);
}

CUptiResult RealPlatform::getResultString(CUptiResult result, const char** str) {
    return cuptiGetResultString(result, str);
}

CUptiResult RealPlatform::getDeviceId(CUcontext ctx, uint32_t* deviceId) {
    return cuptiGetDeviceId(ctx, deviceId);
}

// Guards the CUPTI query with three checks that each return a CUPTI status: null parameters, no
// usable runtime, and an index outside the device count. With 2 devices, indexes 0 and 1 go
// through to CUPTI and 2 is refused as an invalid device.
CUptiResult RealPlatform::deviceGetChipName(CUpti_Device_GetChipName_Params* params) {
    if (params == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    // CUPTI faults (SIGSEGV) when asked for a chip name while no driver is
    // loaded, so the index is checked against the runtime's device count
    // first; an index the runtime does not know is refused the same way.
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) return CUPTI_ERROR_NOT_INITIALIZED;
    // The sign is tested before the cast, since a negative count turned into size_t would become
    // huge and let every index pass.
    if (count <= 0 || params->deviceIndex >= static_cast<size_t>(count)) {
        return CUPTI_ERROR_INVALID_DEVICE;
    }
    return cuptiDeviceGetChipName(params);
}

CUptiResult RealPlatform::getCubinCrc(CUpti_GetCubinCrcParams* params) {
    return cuptiGetCubinCrc(params);
}

// --- CUPTI: PC sampling ---

CUptiResult RealPlatform::pcSamplingEnable(CUpti_PCSamplingEnableParams* params) {
    return cuptiPCSamplingEnable(params);
}

CUptiResult RealPlatform::pcSamplingSetConfigurationAttribute(
    CUpti_PCSamplingConfigurationInfoParams* params) {
    return cuptiPCSamplingSetConfigurationAttribute(params);
}

CUptiResult RealPlatform::pcSamplingGetNumStallReasons(
    CUpti_PCSamplingGetNumStallReasonsParams* params) {
    return cuptiPCSamplingGetNumStallReasons(params);
}

CUptiResult RealPlatform::pcSamplingGetStallReasons(
    CUpti_PCSamplingGetStallReasonsParams* params) {
    return cuptiPCSamplingGetStallReasons(params);
}

CUptiResult RealPlatform::pcSamplingStart(CUpti_PCSamplingStartParams* params) {
    return cuptiPCSamplingStart(params);
}

CUptiResult RealPlatform::pcSamplingStop(CUpti_PCSamplingStopParams* params) {
    return cuptiPCSamplingStop(params);
}

CUptiResult RealPlatform::pcSamplingGetData(CUpti_PCSamplingGetDataParams* params) {
    return cuptiPCSamplingGetData(params);
}

CUptiResult RealPlatform::pcSamplingDisable(CUpti_PCSamplingDisableParams* params) {
    return cuptiPCSamplingDisable(params);
}

// --- CUPTI: SASS metrics and source correlation ---

CUptiResult RealPlatform::profilerInitialize(CUpti_Profiler_Initialize_Params* params) {
    return cuptiProfilerInitialize(params);
}

CUptiResult RealPlatform::sassMetricsGetProperties(
    CUpti_SassMetrics_GetProperties_Params* params) {
    return cuptiSassMetricsGetProperties(params);
}

CUptiResult RealPlatform::sassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* params) {
    return cuptiSassMetricsSetConfig(params);
}

CUptiResult RealPlatform::sassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* params) {
    return cuptiSassMetricsUnsetConfig(params);
}

CUptiResult RealPlatform::sassMetricsEnable(CUpti_SassMetricsEnable_Params* params) {
    return cuptiSassMetricsEnable(params);
}

CUptiResult RealPlatform::sassMetricsDisable(CUpti_SassMetricsDisable_Params* params) {
    return cuptiSassMetricsDisable(params);
}

CUptiResult RealPlatform::sassMetricsGetDataProperties(
    CUpti_SassMetricsGetDataProperties_Params* params) {
    return cuptiSassMetricsGetDataProperties(params);
}

CUptiResult RealPlatform::sassMetricsFlushData(CUpti_SassMetricsFlushData_Params* params) {
    return cuptiSassMetricsFlushData(params);
}

CUptiResult RealPlatform::getSassToSourceCorrelation(
    CUpti_GetSassToSourceCorrelationParams* params) {
    return cuptiGetSassToSourceCorrelation(params);
}

// --- CUDA 13 additions ---

CUresult RealPlatform::driverOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                      CUfunction func,
                                                                      int blockSize,
                                                                      size_t dynamicSMemSize) {
    // This pointer is not part of complete(), so the call can answer CUDA_ERROR_NOT_INITIALIZED
    // while driverAvailable() is true. Callers need to treat that status as an absent figure, not
    // as proof that there is no driver.
    return callDriver(driver().occupancyMaxActiveBlocks, numBlocks, func, blockSize,
                      dynamicSMemSize);
}

CUptiResult RealPlatform::activityGetNumDroppedRecords(CUcontext ctx, uint32_t streamId,
                                                       size_t* dropped) {
    return cuptiActivityGetNumDroppedRecords(ctx, streamId, dropped);
}

}  // namespace vexol::platform
