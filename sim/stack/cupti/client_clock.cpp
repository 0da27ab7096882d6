#include "sim/stack/cupti/client_clock.h"

#include <atomic>

#include "sim/stack/process_device.h"

namespace vexol::sim::cupti {
namespace {

std::atomic<CUpti_TimestampCallbackFunc> g_clock{nullptr};
std::atomic<CUpti_BuffersCallbackCompleteFunc> g_completed{nullptr};

// Moves a record's [start, end] by `shift` (0 stays 0: "not collected").
template <typename Record>
void shiftTimes(CUpti_Activity* r, int64_t shift) {
    auto* rec = reinterpret_cast<Record*>(r);
    if (rec->start != 0) rec->start = uint64_t(int64_t(rec->start) + shift);
    if (rec->end != 0) rec->end = uint64_t(int64_t(rec->end) + shift);
}

void CUPTIAPI completedInClientClock(CUcontext ctx, uint32_t streamId, uint8_t* buffer, size_t size,
                                     size_t validSize) {
    if (CUpti_TimestampCallbackFunc clock = g_clock.load()) {
        // GPU time to the client's: both clocks read now, at conversion.
        const int64_t shift = int64_t(clock()) - int64_t(processDevice().gpuNow());
        CUpti_Activity* r = nullptr;
        while (processDevice().activityGetNextRecord(buffer, validSize, &r) == CUPTI_SUCCESS) {
            switch (r->kind) {
                case CUPTI_ACTIVITY_KIND_KERNEL:
                case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: shiftTimes<CUpti_ActivityKernel10>(r, shift); break;
                case CUPTI_ACTIVITY_KIND_MEMCPY: shiftTimes<CUpti_ActivityMemcpy6>(r, shift); break;
                case CUPTI_ACTIVITY_KIND_MEMSET: shiftTimes<CUpti_ActivityMemset4>(r, shift); break;
                case CUPTI_ACTIVITY_KIND_MEMCPY2: shiftTimes<CUpti_ActivityMemcpyPtoP4>(r, shift); break;
                default: break;
            }
        }
    }
    if (CUpti_BuffersCallbackCompleteFunc completed = g_completed.load())
        completed(ctx, streamId, buffer, size, validSize);
}

}  // namespace

CUptiResult registerBufferCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                    CUpti_BuffersCallbackCompleteFunc completed) {
    if (requested == nullptr || completed == nullptr) return processDevice().activityRegisterCallbacks(requested, completed);
    const CUptiResult r = processDevice().activityRegisterCallbacks(requested, completedInClientClock);
    if (r == CUPTI_SUCCESS) g_completed.store(completed);
    return r;
}

CUptiResult timestamp(uint64_t* out) {
    if (out == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    if (CUpti_TimestampCallbackFunc clock = g_clock.load()) {
        *out = clock();
        return CUPTI_SUCCESS;
    }
    return processDevice().getTimestamp(out);
}

}  // namespace vexol::sim::cupti

// Register it before enabling activity kinds, the header says; a null
// callback goes back to CUPTI's own clock.
extern "C" __attribute__((visibility("default"))) CUptiResult CUPTIAPI
cuptiActivityRegisterTimestampCallback(CUpti_TimestampCallbackFunc funcTimestamp) {
    vexol::sim::cupti::g_clock.store(funcTimestamp);
    return CUPTI_SUCCESS;
}
