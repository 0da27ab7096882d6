// User objects (cudaUserObjectCreate and the graph references to them):
// PyTorch's graph capture keeps its memory alive with them. An object's
// destroy callback runs once its last reference is released, on the
// device's host-work thread as CUDA runs it asynchronously. References a
// graph holds are released with cudaGraphReleaseUserObject only (not when
// the graph is destroyed): their objects then outlive it.

#include <map>
#include <memory>
#include <mutex>

#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

namespace {

// Keeps a reference count for each user object and launches its destroy callback when the count
// reaches zero. The process-wide live map owns the objects, and a handle is the object's own
// address, used as the key. cudaUserObjectCreate inserts an object; the retain and release calls,
// for the caller or for a graph, change its count through adjust under the map's mutex. Caller and
// graph references share that single count.
struct UserObject {
    void* ptr = nullptr;
    cudaHostFn_t destroy = nullptr;
    // At least 1 for an object in the live map: creation refuses 0, and adjust removes the object
    // on reaching 0.
    unsigned refs = 0;
};

struct UserObjects {
    std::mutex mu;
    // Handles are looked up here before use, so an unknown or already released one gives
    // cudaErrorInvalidValue and is not dereferenced.
    std::map<cudaUserObject_t, std::unique_ptr<UserObject>> live;
};
UserObjects& objects() {
    static UserObjects* const o = new UserObjects;  // used from atexit handlers
    return *o;
}

// Adds delta to the count. With 3 references, -2 leaves 1, and a further -1 removes the object and
// launches its callback; -4 on 3 is refused and changes nothing.
cudaError_t adjust(cudaUserObject_t object, int delta) {
    // Declared outside the locked block so that the object outlives its map entry and the callback
    // is launched with the mutex free; a callback may itself call these functions, which take the
    // same mutex.
    std::unique_ptr<UserObject> dead;
    {
        std::lock_guard lock(objects().mu);
        auto it = objects().live.find(object);
        if (it == objects().live.end()) return cudaErrorInvalidValue;
        UserObject& o = *it->second;
        // Without this test the unsigned count would wrap to a huge value and the object would
        // never be destroyed.
        if (delta < 0 && unsigned(-delta) > o.refs) return cudaErrorInvalidValue;
        o.refs = unsigned(int(o.refs) + delta);
        if (o.refs == 0) {
            // Ownership moves out before the erase, which would otherwise delete the object while
            // ptr and destroy are still needed.
            dead = std::move(it->second);
            objects().live.erase(it);
        }
    }
    if (dead && dead->destroy) (void)device().launchHostFunc(nullptr, dead->destroy, dead->ptr);
    return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaUserObjectCreate(cudaUserObject_t* object_out, void* ptr, cudaHostFn_t destroy,
                                 unsigned int initialRefcount, unsigned int flags) {
    return api([&] {
        cudaUserObjectCreate_v11030_params params{object_out, ptr, destroy, initialRefcount, flags};
        return device().runtimeCall("cudaUserObjectCreate", CUPTI_RUNTIME_TRACE_CBID_cudaUserObjectCreate_v11030,
                                    &params, [&] {
                                        if (object_out == nullptr || destroy == nullptr || initialRefcount == 0 ||
                                            flags != cudaUserObjectNoDestructorSync)
                                            return cudaErrorInvalidValue;
                                        auto o = std::make_unique<UserObject>();
                                        o->ptr = ptr;
                                        o->destroy = destroy;
                                        o->refs = initialRefcount;
                                        // Taken before the move below, after which o is null.
                                        auto handle = reinterpret_cast<cudaUserObject_t>(o.get());
                                        std::lock_guard lock(objects().mu);
                                        // Inserted before the handle is written to object_out, so
                                        // the caller never receives one that is not yet live.
                                        objects().live[handle] = std::move(o);
                                        *object_out = handle;
                                        return cudaSuccess;
                                    });
    });
}

cudaError_t cudaUserObjectRetain(cudaUserObject_t object, unsigned int count) {
    return api([&] {
        cudaUserObjectRetain_v11030_params params{object, count};
        // Zero is refused here because adjust would accept a delta of 0 as a successful no-op.
        return device().runtimeCall("cudaUserObjectRetain", CUPTI_RUNTIME_TRACE_CBID_cudaUserObjectRetain_v11030,
                                    &params, [&] { return count == 0 ? cudaErrorInvalidValue : adjust(object, int(count)); });
    });
}

cudaError_t cudaUserObjectRelease(cudaUserObject_t object, unsigned int count) {
    return api([&] {
        cudaUserObjectRelease_v11030_params params{object, count};
        return device().runtimeCall("cudaUserObjectRelease", CUPTI_RUNTIME_TRACE_CBID_cudaUserObjectRelease_v11030,
                                    &params, [&] { return count == 0 ? cudaErrorInvalidValue : adjust(object, -int(count)); });
    });
}

cudaError_t cudaGraphRetainUserObject(cudaGraph_t graph, cudaUserObject_t object, unsigned int count,
                                      unsigned int flags) {
    return api([&] {
        cudaGraphRetainUserObject_v11030_params params{graph, object, count, flags};
        return device().runtimeCall(
            "cudaGraphRetainUserObject", CUPTI_RUNTIME_TRACE_CBID_cudaGraphRetainUserObject_v11030, &params, [&] {
                // The move flag is the only one accepted. An object created with 1 reference and
                // moved stays at 1, so the graph's release of 1 destroys it; retained without the
                // flag it goes to 2.
                if (graph == nullptr || count == 0 || (flags & ~unsigned(cudaGraphUserObjectMove)))
                    return cudaErrorInvalidValue;
                // A move hands the caller's references to the graph.
                return flags & cudaGraphUserObjectMove ? cudaSuccess : adjust(object, int(count));
            });
    });
}

cudaError_t cudaGraphReleaseUserObject(cudaGraph_t graph, cudaUserObject_t object, unsigned int count) {
    return api([&] {
        cudaGraphReleaseUserObject_v11030_params params{graph, object, count};
        return device().runtimeCall("cudaGraphReleaseUserObject",
                                    CUPTI_RUNTIME_TRACE_CBID_cudaGraphReleaseUserObject_v11030, &params, [&] {
                                        if (graph == nullptr || count == 0) return cudaErrorInvalidValue;
                                        return adjust(object, -int(count));
                                    });
    });
}

}  // extern "C"
