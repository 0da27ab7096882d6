// CUPTI's activity settings beside the kinds: attributes
// (cuptiActivitySetAttribute / GetAttribute), the per-function switches of
// API records (cuptiActivityEnableRuntimeApi / DriverApi) and the external
// correlation stacks (cuptiActivityPush/PopExternalCorrelationId). The
// simulated device writes no API or external-correlation records, so the
// switches and the stacks are kept and answered but change no record.

#include <cupti.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

// Keeps activity settings and answers them back. Attribute values and the per-function API
// switches live in one process-wide Settings under one mutex, while external correlation ids live
// in per-thread stacks, one for each kind, and need no lock. Setting and getting an attribute
// share checkAttribute, which takes the value's size and default from attributeShape. A get needs
// no earlier set: an attribute absent from the map answers its default.
#define VEXOL_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Settings {
    std::mutex mu;
    // Holds only attributes that were set, each widened to 64 bits whatever its own size.
    std::map<CUpti_ActivityAttribute, uint64_t> values;
    // Two maps, because runtime and driver callback ids are numbered separately: the same number
    // names different functions.
    std::map<CUpti_CallbackId, bool> runtimeApi, driverApi;
};
Settings& settings() {
    static Settings* const s = new Settings;  // used from atexit handlers
    return *s;
}

// The size each attribute's value has, and its default (cupti_activity.h:7010-7226).
bool attributeShape(CUpti_ActivityAttribute attr, size_t* size, uint64_t* fallback) {
    *size = sizeof(size_t);
    // Cases that leave size alone hold a size_t. On false, fallback is not written, so callers
    // must test the result before using it.
    switch (attr) {
        case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE: *fallback = 3200000; return true;
        case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE_CDP: *fallback = 8388608; return true;
        case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE_DEVICE_GRAPHS: *fallback = 16777216; return true;
        case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_POOL_LIMIT:
        case CUPTI_ACTIVITY_ATTR_PROFILING_SEMAPHORE_POOL_LIMIT: *fallback = 250; return true;
        case CUPTI_ACTIVITY_ATTR_PROFILING_SEMAPHORE_POOL_SIZE: *fallback = 25000; return true;
        case CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_PRE_ALLOCATE_VALUE:
        case CUPTI_ACTIVITY_ATTR_PROFILING_SEMAPHORE_PRE_ALLOCATE_VALUE: *fallback = 3; return true;
        // These take a single byte, so a caller's one-byte variable is large enough and no more
        // than that is copied.
        case CUPTI_ACTIVITY_ATTR_ZEROED_OUT_ACTIVITY_BUFFER:
        case CUPTI_ACTIVITY_ATTR_MEM_ALLOCATION_TYPE_HOST_PINNED:
            *size = sizeof(uint8_t);
            *fallback = 0;
            return true;
        case CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER:
            *size = sizeof(uint8_t);
            *fallback = 1;
            return true;
        default: return false;
    }
}

// A Set/GetAttribute call's arguments: the attribute known, its value's
// place large enough.
CUptiResult checkAttribute(CUpti_ActivityAttribute attr, const size_t* valueSize, const void* value,
                           size_t* size, uint64_t* fallback) {
    if (valueSize == nullptr || value == nullptr) return CUPTI_ERROR_INVALID_PARAMETER;
    if (!attributeShape(attr, size, fallback)) return CUPTI_ERROR_INVALID_PARAMETER;
    // A larger place is accepted. Where size_t has 8 bytes, a valueSize of 4 is refused for a
    // size_t attribute, while 8 and 16 pass.
    return *valueSize < *size ? CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT : CUPTI_SUCCESS;
}

// An id pushed on one thread cannot be popped on another.
thread_local std::map<CUpti_ExternalCorrelationKind, std::vector<uint64_t>> tl_external;

}  // namespace

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivitySetAttribute(CUpti_ActivityAttribute attr, size_t* valueSize,
                                                                void* value) {
    size_t size = 0;
    uint64_t fallback = 0;
    if (CUptiResult r = checkAttribute(attr, valueSize, value, &size, &fallback); r != CUPTI_SUCCESS) return r;
    // Zeroed first because a one-byte attribute fills only the first byte; the other seven would
    // otherwise be indeterminate.
    uint64_t v = 0;
    std::memcpy(&v, value, size);
    std::lock_guard lock(settings().mu);
    settings().values[attr] = v;
    return CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityGetAttribute(CUpti_ActivityAttribute attr, size_t* valueSize,
                                                                void* value) {
    size_t size = 0;
    uint64_t fallback = 0;
    if (CUptiResult r = checkAttribute(attr, valueSize, value, &size, &fallback); r != CUPTI_SUCCESS) return r;
    std::lock_guard lock(settings().mu);
    auto it = settings().values.find(attr);
    const uint64_t v = it != settings().values.end() ? it->second : fallback;
    // Copies the attribute's own size and then reports it, so a caller offering 16 bytes for a
    // one-byte attribute gets 1 back in valueSize. Taking the first byte of a 64-bit default such
    // as 1 relies on little-endian order.
    std::memcpy(value, &v, size);
    *valueSize = size;
    return CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityEnableRuntimeApi(CUpti_CallbackId cbid, uint8_t enable) {
    // Id 0 is CUPTI's invalid id and SIZE is one past the last, so valid ids run from 1 to SIZE -
    // 1.
    if (cbid == 0 || cbid >= CUPTI_RUNTIME_TRACE_CBID_SIZE) return CUPTI_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(settings().mu);
    settings().runtimeApi[cbid] = enable != 0;
    return CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityEnableDriverApi(CUpti_CallbackId cbid, uint8_t enable) {
    // Same rule as for the runtime, but against the driver's own id range.
    if (cbid == 0 || cbid >= CUPTI_DRIVER_TRACE_CBID_SIZE) return CUPTI_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(settings().mu);
    settings().driverApi[cbid] = enable != 0;
    return CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityPushExternalCorrelationId(CUpti_ExternalCorrelationKind kind,
                                                                             uint64_t id) {
    // Both bounds are exclusive. Testing before the map access keeps invalid kinds from creating
    // entries.
    if (kind <= CUPTI_EXTERNAL_CORRELATION_KIND_INVALID || kind >= CUPTI_EXTERNAL_CORRELATION_KIND_SIZE)
        return CUPTI_ERROR_INVALID_KIND;
    tl_external[kind].push_back(id);
    return CUPTI_SUCCESS;
}

VEXOL_SIM_EXPORT CUptiResult CUPTIAPI cuptiActivityPopExternalCorrelationId(CUpti_ExternalCorrelationKind kind,
                                                                            uint64_t* lastId) {
    if (kind <= CUPTI_EXTERNAL_CORRELATION_KIND_INVALID || kind >= CUPTI_EXTERNAL_CORRELATION_KIND_SIZE)
        return CUPTI_ERROR_INVALID_KIND;
    // A reference, so the pop below changes the stored stack. A kind never pushed on this thread
    // gets an empty stack here and answers CUPTI_ERROR_QUEUE_EMPTY.
    auto& stack = tl_external[kind];
    if (stack.empty()) return CUPTI_ERROR_QUEUE_EMPTY;
    // Read before the pop removes it; lastId may be null when the caller does not want the id.
    // After pushing 7 and 9, pops give 9, then 7, then the empty error.
    if (lastId) *lastId = stack.back();
    stack.pop_back();
    return CUPTI_SUCCESS;
}
