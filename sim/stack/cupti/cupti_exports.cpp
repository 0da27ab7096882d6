// libcupti.so.13 of the simulated stack: CUPTI's C interface, forwarded to
// the process-wide simulated device that the simulated runtime drives too, so
// a subscriber sees the callbacks and activity records of the program's own
// CUDA calls. Every function here is one that vexol (or a tool like it)
// calls; the rest of CUPTI's exports answer CUPTI_ERROR_NOT_SUPPORTED
// (cupti_unsupported.c).
//
// Nothing escapes into the caller: the device reports failures as statuses,
// and a null parameter block is refused before it is forwarded.

#include "sim/stack/process_device.h"
#include "sim/stack/cupti/client_clock.h"

#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_profiler_target.h>
#include <cupti_sass_metrics.h>
#include <cupti_target.h>

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

// C linkage keeps each name unmangled for clients that link to it or look it up with dlsym.
// Default visibility keeps it exported even when the library is built with hidden visibility.
#define VEXOL_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Asked for on each call instead of being held in a global, so the device is built by the first
// call that needs it and not while the library loads.
vexol::sim::SimulatedDevice& dev() { return vexol::sim::processDevice(); }

// Parameter-block calls: refuse null before the device reads it.
template <typename Params, typename Fn>
CUptiResult forward(Params* params, Fn fn) {
    // Returns before dev() is evaluated, so a refused call does not construct the device either.
    if (params == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    // Only the pointer has been checked: the fields, any size field included, reach the device as
    // the caller set them. The block is passed by pointer, not copied, so whatever the device
    // writes into it is what the caller reads back. The generic lambda lets each entry point name
    // its device method, with the block's type taken from its own signature.
    return fn(dev(), params);
}

// The dropped count the previous cuptiActivityGetNumDroppedRecords reported
// against: CUPTI resets the count on every call, the device keeps a total.
std::atomic<size_t> g_droppedReported{0};

}  // namespace

// The name is noted on the process-wide device, and the status comes back even when noting it
// throws.
extern "C" int vexolSimCuptiUnsupported(const char* name) {
    return vexol::sim::unsupportedCall(name, CUPTI_ERROR_NOT_SUPPORTED);
}

// --- callbacks ------------------------------------------------------------

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSubscribe(CUpti_SubscriberHandle* subscriber,
                                                     CUpti_CallbackFunc callback,
                                                     void* userdata) {
    // The unnamed form has nowhere to put the holder's name, so a refused caller gets the status
    // alone.
    return dev().subscribe(subscriber, callback, userdata);
}

// The named form: the caller's name is kept, and a refused caller learns the
// name of the tool that holds the slot.
VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSubscribe_v2(CUpti_SubscriberHandle* subscriber,
                                                        CUpti_CallbackFunc callback, void* userdata,
                                                        CUpti_SubscriberParams* params) {
    // A null block is accepted and subscribes without a name. A block whose size is still zero is
    // refused before its other fields, the name pointers among them, are read.
    if (params != nullptr && params->structSize == 0) return CUPTI_ERROR_INVALID_PARAMETER;
    std::string holder;
    // The status is held back because the holder's name may still have to be copied out before
    // returning.
    const CUptiResult status =
        dev().subscribeNamed(subscriber, callback, userdata, params ? params->subscriberName : nullptr, &holder);
    // The caller's buffer is written only on this one refusal. Requiring a size above zero matters
    // for the next step, where 0 - 1 in unsigned arithmetic would wrap to a huge limit.
    if (status == CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED && params != nullptr &&
        params->oldSubscriberName != nullptr && params->oldSubscriberSize > 0) {
        // One byte is kept for the terminator. With a size of 8 and a holder of 12 characters, n
        // is 7: seven characters are copied and the terminator goes to index 7, the last byte. A
        // holder of 5 characters gives n = 5 and is copied whole.
        const size_t n = std::min(holder.size(), params->oldSubscriberSize - 1);
        std::memcpy(params->oldSubscriberName, holder.data(), n);
        params->oldSubscriberName[n] = '\0';
    }
    return status;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiUnsubscribe(CUpti_SubscriberHandle subscriber) {
    return dev().unsubscribe(subscriber);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiEnableDomain(uint32_t enable,
                                                        CUpti_SubscriberHandle subscriber,
                                                        CUpti_CallbackDomain domain) {
    // The flag and the handle pass through as given. No check of the subscriber is made at this
    // level, so the answer to a stale handle is the device's.
    return dev().enableDomain(enable, subscriber, domain);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiEnableCallback(uint32_t enable,
                                                          CUpti_SubscriberHandle subscriber,
                                                          CUpti_CallbackDomain domain,
                                                          CUpti_CallbackId cbid) {
    return dev().enableCallback(enable, subscriber, domain, cbid);
}

// --- activity ---------------------------------------------------------------

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityRegisterCallbacks(
    CUpti_BuffersCallbackRequestFunc requested, CUpti_BuffersCallbackCompleteFunc completed) {
    // Goes by way of the clock conversion, not straight to the device: with both callbacks given,
    // the device holds a wrapper that rewrites record times and then calls the client's function.
    // Registering directly would leave the records in GPU time.
    return vexol::sim::cupti::registerBufferCallbacks(requested, completed);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityEnable(CUpti_ActivityKind kind) {
    return dev().activityEnable(kind);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityDisable(CUpti_ActivityKind kind) {
    return dev().activityDisable(kind);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityGetNextRecord(uint8_t* buffer,
                                                                 size_t validBufferSizeBytes,
                                                                 CUpti_Activity** record) {
    // The conversion walks a completed buffer with this same device call before the client's
    // callback runs, so a client iterating there reads times that are already converted.
    return dev().activityGetNextRecord(buffer, validBufferSizeBytes, record);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityFlushAll(uint32_t flag) {
    // Any buffer completed by the flush reaches the client through the callbacks registered above,
    // and so through the clock conversion too.
    return dev().activityFlushAll(flag);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityGetNumDroppedRecords(CUcontext /*context*/,
                                                                        uint32_t /*streamId*/,
                                                                        size_t* dropped) {
    // Buffers are global, as in CUPTI since CUDA 6: every (context, stream)
    // reads the one queue's count.
    if (dropped == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    const size_t total = dev().recordsDropped();
    // Stores the new total and takes the previous one in a single atomic step. Calls made one
    // after another that see totals of 5, 8 and 8 report 5, 3 and 0. The comparison below keeps
    // the unsigned subtraction from wrapping when the total is the smaller one.
    const size_t before = g_droppedReported.exchange(total, std::memory_order_acq_rel);
    *dropped = total >= before ? total - before : 0;
    return CUPTI_SUCCESS;
}

// --- time, devices, results -------------------------------------------------

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetTimestamp(uint64_t* timestamp) {
    // Must use the same time base as the converted activity records, or a client with its own
    // clock could not line up its readings with them.
    return vexol::sim::cupti::timestamp(timestamp);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetResultString(CUptiResult result, const char** str) {
    return dev().getResultString(result, str);
}

// No error is remembered between calls: a failure shows only in the status of the call that
// failed.
VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetLastError(void) { return CUPTI_SUCCESS; }

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetVersion(uint32_t* version) {
    // The version is a constant of the headers compiled against, which also define the parameter
    // blocks used here. Answering it does not construct the device.
    if (version == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    *version = CUPTI_API_VERSION;
    return CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetDeviceId(CUcontext context, uint32_t* deviceId) {
    return dev().getDeviceId(context, deviceId);
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiDeviceGetChipName(
    CUpti_Device_GetChipName_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.deviceGetChipName(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetCubinCrc(CUpti_GetCubinCrcParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.getCubinCrc(p); });
}

// --- PC sampling --------------------------------------------------------------

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingEnable(CUpti_PCSamplingEnableParams* params) {
    // A null block is the only thing refused in this group before the device sees the call; other
    // statuses are the device's own, returned unchanged.
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingEnable(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingSetConfigurationAttribute(
    CUpti_PCSamplingConfigurationInfoParams* params) {
    return forward(params,
                   [](auto& d, auto* p) { return d.pcSamplingSetConfigurationAttribute(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingGetNumStallReasons(
    CUpti_PCSamplingGetNumStallReasonsParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingGetNumStallReasons(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingGetStallReasons(
    CUpti_PCSamplingGetStallReasonsParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingGetStallReasons(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingStart(CUpti_PCSamplingStartParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingStart(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingStop(CUpti_PCSamplingStopParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingStop(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingGetData(
    CUpti_PCSamplingGetDataParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingGetData(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiPCSamplingDisable(
    CUpti_PCSamplingDisableParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.pcSamplingDisable(p); });
}

// --- profiler, SASS metrics, source correlation ---------------------------------

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiProfilerInitialize(
    CUpti_Profiler_Initialize_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.profilerInitialize(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiProfilerDeInitialize(
    CUpti_Profiler_DeInitialize_Params* params) {
    // Answered without the device, which is not told: whatever profilerInitialize set up there
    // stays as it is. The null check matches the one in forward.
    return params == nullptr ? CUPTI_ERROR_INVALID_PARAMETER : CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsGetProperties(
    CUpti_SassMetrics_GetProperties_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsGetProperties(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsSetConfig(
    CUpti_SassMetricsSetConfig_Params* params) {
    // No order among configuring, enabling, flushing, disabling and unconfiguring is checked here.
    // A call out of turn gets whatever status the device gives it.
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsSetConfig(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsUnsetConfig(
    CUpti_SassMetricsUnsetConfig_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsUnsetConfig(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsEnable(
    CUpti_SassMetricsEnable_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsEnable(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsDisable(
    CUpti_SassMetricsDisable_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsDisable(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsGetDataProperties(
    CUpti_SassMetricsGetDataProperties_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsGetDataProperties(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiSassMetricsFlushData(
    CUpti_SassMetricsFlushData_Params* params) {
    return forward(params, [](auto& d, auto* p) { return d.sassMetricsFlushData(p); });
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiGetSassToSourceCorrelation(
    CUpti_GetSassToSourceCorrelationParams* params) {
    return forward(params, [](auto& d, auto* p) { return d.getSassToSourceCorrelation(p); });
}
