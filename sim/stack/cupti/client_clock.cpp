#include "sim/stack/cupti/client_clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sim/stack/process_device.h"

namespace vexol::sim::cupti {
namespace {

// One reading of both clocks: the GPU's on both sides of the client's, the
// midpoint taken; of a few tries the narrowest, which no preemption widened.
struct ClockPair {
    uint64_t gpu = 0;
    uint64_t client = 0;
};

ClockPair readPair(CUpti_TimestampCallbackFunc clock) {
    ClockPair best;
    uint64_t narrowest = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const uint64_t before = processDevice().gpuNow();
        const uint64_t client = clock();
        const uint64_t after = processDevice().gpuNow();
        if (after - before >= narrowest) continue;
        narrowest = after - before;
        best = {before + (after - before) / 2, client};
    }
    return best;
}

struct ClientClock {
    std::mutex mu;
    CUpti_TimestampCallbackFunc clock = nullptr;
    ClockPair registered;  // read when the client registered it
};
ClientClock& clientClock() {
    static ClientClock* const c = new ClientClock;  // used from atexit handlers
    return *c;
}

std::atomic<CUpti_BuffersCallbackCompleteFunc> g_completed{nullptr};

// GPU time to the client's, CUPTI's way: by a line through the pair read at
// registration and one read now, so that a client clock of another rate or
// unit (ticks) converts too.
struct Conversion {
    ClockPair from;
    double rate = 1.0;
    uint64_t operator()(uint64_t gpu) const {
        if (gpu == 0) return 0;  // "could not be collected" stays so
        return uint64_t(int64_t(from.client) + int64_t(double(int64_t(gpu - from.gpu)) * rate));
    }
};

template <typename Record>
void convertTimes(CUpti_Activity* r, const Conversion& convert) {
    auto* rec = reinterpret_cast<Record*>(r);
    rec->start = convert(rec->start);
    rec->end = convert(rec->end);
}

void CUPTIAPI completedInClientClock(CUcontext ctx, uint32_t streamId, uint8_t* buffer, size_t size,
                                     size_t validSize) {
    CUpti_TimestampCallbackFunc clock = nullptr;
    Conversion convert;
    {
        std::lock_guard lock(clientClock().mu);
        clock = clientClock().clock;
        convert.from = clientClock().registered;
    }
    if (clock != nullptr) {
        const ClockPair now = readPair(clock);
        // Over a millisecond apart, the two pairs give the rate; closer, 1.
        if (now.gpu > convert.from.gpu + 1'000'000)
            convert.rate = double(int64_t(now.client - convert.from.client)) / double(now.gpu - convert.from.gpu);
        CUpti_Activity* r = nullptr;
        while (processDevice().activityGetNextRecord(buffer, validSize, &r) == CUPTI_SUCCESS) {
            switch (r->kind) {
                case CUPTI_ACTIVITY_KIND_KERNEL:
                case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: convertTimes<CUpti_ActivityKernel10>(r, convert); break;
                case CUPTI_ACTIVITY_KIND_MEMCPY: convertTimes<CUpti_ActivityMemcpy6>(r, convert); break;
                case CUPTI_ACTIVITY_KIND_MEMSET: convertTimes<CUpti_ActivityMemset4>(r, convert); break;
                case CUPTI_ACTIVITY_KIND_MEMCPY2: convertTimes<CUpti_ActivityMemcpyPtoP4>(r, convert); break;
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
    CUpti_TimestampCallbackFunc clock = nullptr;
    {
        std::lock_guard lock(clientClock().mu);
        clock = clientClock().clock;
    }
    if (clock != nullptr) {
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
    using namespace vexol::sim::cupti;
    const ClockPair pair = funcTimestamp ? readPair(funcTimestamp) : ClockPair{};
    std::lock_guard lock(clientClock().mu);
    clientClock().clock = funcTimestamp;
    clientClock().registered = pair;
    return CUPTI_SUCCESS;
}
