// Stream attributes (cudaStreamSetAttribute / cudaStreamGetAttribute): the
// values a program sets are kept per stream and read back; the simulated
// device schedules nothing differently for them. A stream that never had one
// set answers the defaults: no access policy window, the default sync
// policy, priority 0 and the default memory-synchronisation domain.

#include <map>
#include <mutex>
#include <utility>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

// Stores launch-attribute values in one process-wide map, keyed by stream and attribute id and
// guarded by one mutex. The exported functions enter through api(), which initialises the process
// and records errors, and then call setAttribute or getAttribute, which run their checks and the
// map access inside the device's runtimeCall. The _ptsz entries first turn a null stream into
// cudaStreamPerThread, so the two default streams have separate entries. No set is needed before a
// get: a missing entry is answered by defaultValue.
struct StreamAttributes {
    std::mutex mu;
    std::map<std::pair<cudaStream_t, int>, cudaLaunchAttributeValue> values;
};
// Built on the first call, which C++ makes thread-safe, and left undestroyed so that calls during
// process exit still find a live mutex and map.
StreamAttributes& attributes() {
    static StreamAttributes* const a = new StreamAttributes;  // used until the process ends
    return *a;
}

// The attributes the header marks "Valid for streams".
bool validForStreams(cudaLaunchAttributeID attr) {
    switch (attr) {
        case cudaLaunchAttributeAccessPolicyWindow:
        case cudaLaunchAttributeSynchronizationPolicy:
        case cudaLaunchAttributePriority:
        case cudaLaunchAttributeMemSyncDomainMap:
        case cudaLaunchAttributeMemSyncDomain:
        case cudaLaunchAttributeNvlinkUtilCentricScheduling: return true;
        default: return false;
    }
}

// The domain map's fields are default_ and remote, so {0, 1} puts default-domain work in domain 0
// and remote-domain work in domain 1.
cudaLaunchAttributeValue defaultValue(cudaLaunchAttributeID attr) {
    cudaLaunchAttributeValue v{};
    if (attr == cudaLaunchAttributeSynchronizationPolicy) v.syncPolicy = cudaSyncPolicyAuto;
    if (attr == cudaLaunchAttributeMemSyncDomainMap) v.memSyncDomainMap = {0, 1};
    return v;
}

// The checks sit in the body given to runtimeCall, so a refused call still passes through it with
// its name, callback id and params.
cudaError_t setAttribute(cudaStream_t stream, cudaLaunchAttributeID attr, const cudaLaunchAttributeValue* value,
                         const char* name, CUpti_CallbackId cbid) {
    cudaStreamSetAttribute_v11000_params params{stream, attr, value};
    return device().runtimeCall(name, cbid, &params, [&] {
        // The null test has to come first: the code below dereferences value.
        if (value == nullptr || !validForStreams(attr)) return cudaErrorInvalidValue;
        if (attr == cudaLaunchAttributeAccessPolicyWindow) {
            const cudaAccessPolicyWindow& w = value->accessPolicyWindow;
            // Both ends are allowed: 0.0 and 1.0 pass, 1.5 is refused before anything is stored.
            if (w.hitRatio < 0.0f || w.hitRatio > 1.0f) return cudaErrorInvalidValue;
        }
        std::lock_guard lock(attributes().mu);
        // Copies the whole value, so the caller may reuse its own; a second set of the same
        // attribute replaces the first.
        attributes().values[{stream, int(attr)}] = *value;
        return cudaSuccess;
    });
}

cudaError_t getAttribute(cudaStream_t stream, cudaLaunchAttributeID attr, cudaLaunchAttributeValue* value,
                         const char* name, CUpti_CallbackId cbid) {
    cudaStreamGetAttribute_v11000_params params{stream, attr, value};
    return device().runtimeCall(name, cbid, &params, [&] {
        if (value == nullptr || !validForStreams(attr)) return cudaErrorInvalidValue;
        std::lock_guard lock(attributes().mu);
        // Uses find and not operator[], which would insert an entry on a mere read and hide the
        // default from later reads.
        auto it = attributes().values.find({stream, int(attr)});
        *value = it != attributes().values.end() ? it->second : defaultValue(attr);
        return cudaSuccess;
    });
}

}  // namespace

extern "C" {

cudaError_t cudaStreamSetAttribute(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                   const cudaLaunchAttributeValue* value) {
    return api([&] {
        return setAttribute(hStream, attr, value, "cudaStreamSetAttribute",
                            CUPTI_RUNTIME_TRACE_CBID_cudaStreamSetAttribute_v11000);
    });
}

cudaError_t cudaStreamSetAttribute_ptsz(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                        const cudaLaunchAttributeValue* value) {
    return api([&] {
        return setAttribute(perThread(hStream), attr, value, "cudaStreamSetAttribute_ptsz",
                            CUPTI_RUNTIME_TRACE_CBID_cudaStreamSetAttribute_ptsz_v11000);
    });
}

cudaError_t cudaStreamGetAttribute(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                   cudaLaunchAttributeValue* value) {
    return api([&] {
        return getAttribute(hStream, attr, value, "cudaStreamGetAttribute",
                            CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetAttribute_v11000);
    });
}

cudaError_t cudaStreamGetAttribute_ptsz(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                        cudaLaunchAttributeValue* value) {
    return api([&] {
        return getAttribute(perThread(hStream), attr, value, "cudaStreamGetAttribute_ptsz",
                            CUPTI_RUNTIME_TRACE_CBID_cudaStreamGetAttribute_ptsz_v11000);
    });
}

}  // extern "C"
