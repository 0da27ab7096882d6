/*
 * Collects what a simulated device reports through CUPTI's C function pointers, so that a test can
 * check it afterwards. Callbacks get the recorder through userdata, are copied into an owning
 * event and are taken out in batches. Activity buffers go to one process-wide sink, which
 * allocates them in request(), then walks, copies and frees them in complete(). Either path may
 * run on a device thread as well as on the test's, so the collected vectors sit behind a mutex.
 * The sink walks records with the device given to reset(); with none set it still frees the buffer
 * but keeps no records.
 */
#pragma once
// Test helpers for the simulated device: a CUPTI subscriber that records the
// callbacks it gets, and an activity sink (buffer request/complete functions)
// that walks every completed buffer and keeps copies of its records.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "sim/device/simulated_device.h"

namespace vexol::sim::testing {

// Holds copies because cbdata is valid only while the callback runs. The parameter block matching
// the domain and cbid is filled and the others stay zeroed, so check cbid before reading one.
// Pointers inside a copied block are not followed.
struct CallbackEvent {
    CUpti_CallbackDomain domain;
    CUpti_CallbackId cbid;
    CUpti_ApiCallbackSite site = CUPTI_API_ENTER;
    std::string function;
    std::string symbol;
    uint32_t correlationId = 0;
    CUcontext context = nullptr;
    // Tells a reported 0 (cudaSuccess) from the default 0 of returnValue.
    bool hadReturnValue = false;
    int returnValue = 0;
    // Copies of the parameter blocks the tests look at.
    cudaLaunchKernel_v7000_params runtimeLaunch{};
    cuLaunchKernel_params driverLaunch{};
    cudaMemcpy_v3020_params memcpy{};
    cudaMemcpyAsync_v3020_params memcpyAsync{};
    // Resource callbacks.
    CUpti_ModuleResourceData module{};
    // The image bytes themselves; module.pCubin still points at the producer's memory and may not
    // outlive the callback.
    std::vector<uint8_t> cubin;
    bool hasModule = false;
};

class CallbackRecorder {
public:
    static void CUPTIAPI onCallback(void* userdata, CUpti_CallbackDomain domain,
                                    CUpti_CallbackId cbid, const void* cbdata) {
        auto* self = static_cast<CallbackRecorder*>(userdata);
        CallbackEvent e{};
        e.domain = domain;
        e.cbid = cbid;
        // The domain decides the type behind cbdata, so it must be tested before any cast.
        if (domain == CUPTI_CB_DOMAIN_RESOURCE) {
            auto* rd = static_cast<const CUpti_ResourceData*>(cbdata);
            e.context = rd->context;
            if ((cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED ||
                 cbid == CUPTI_CBID_RESOURCE_MODULE_PROFILED ||
                 cbid == CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING) &&
                rd->resourceDescriptor) {
                e.module = *static_cast<const CUpti_ModuleResourceData*>(rd->resourceDescriptor);
                e.cubin.assign(e.module.pCubin, e.module.pCubin + e.module.cubinSize);
                e.hasModule = true;
            }
        } else {
            auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
            e.site = cb->callbackSite;
            e.function = cb->functionName ? cb->functionName : "";
            e.symbol = cb->symbolName ? cb->symbolName : "";
            e.correlationId = cb->correlationId;
            e.context = cb->context;
            // At entry the call has no result yet, so the pointer is followed at exit alone.
            if (cb->functionReturnValue && cb->callbackSite == CUPTI_API_EXIT) {
                e.hadReturnValue = true;
                e.returnValue = *static_cast<const int*>(cb->functionReturnValue);
            }
            if (domain == CUPTI_CB_DOMAIN_RUNTIME_API && cb->functionParams) {
                // The cbid fixes the layout of functionParams; a cast under another cbid would
                // read a different struct.
                if (cbid == CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000)
                    e.runtimeLaunch = *static_cast<const cudaLaunchKernel_v7000_params*>(cb->functionParams);
                if (cbid == CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020)
                    e.memcpy = *static_cast<const cudaMemcpy_v3020_params*>(cb->functionParams);
                if (cbid == CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020)
                    e.memcpyAsync = *static_cast<const cudaMemcpyAsync_v3020_params*>(cb->functionParams);
            }
            if (domain == CUPTI_CB_DOMAIN_DRIVER_API && cb->functionParams &&
                cbid == CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel)
                e.driverLaunch = *static_cast<const cuLaunchKernel_params*>(cb->functionParams);
        }
        std::lock_guard lock(self->mu);
        self->events.push_back(std::move(e));
    }

    // Empties the recorder as it returns, so a second take() shows just the callbacks that came in
    // between.
    std::vector<CallbackEvent> take() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }

    std::mutex mu;
    std::vector<CallbackEvent> events;
};

// One completed activity record.
struct SinkRecord {
    CUpti_ActivityKind kind;
    std::vector<uint8_t> bytes;
    template <typename T>
    T as() const {
        // Copying avoids alignment and aliasing trouble with the byte vector. T must be the struct
        // that complete() stored for this kind, or the copy reads past the bytes.
        T t;
        std::memcpy(&t, bytes.data(), sizeof(T));
        return t;
    }
};

// Buffer functions are plain C function pointers, so the sink is process-wide.
class ActivitySink {
public:
    static ActivitySink& instance() {
        static ActivitySink sink;
        return sink;
    }

    // A new size applies to buffers requested from now on; those already handed out keep theirs.
    void reset(SimulatedDevice* sim, size_t bufferSize = 64 * 1024) {
        std::lock_guard lock(mu);
        device = sim;
        size = bufferSize;
        records.clear();
        completionThreads.clear();
        completions = 0;
    }

    static void CUPTIAPI request(uint8_t** buffer, size_t* size, size_t* maxNumRecords) {
        auto& s = instance();
        std::lock_guard lock(s.mu);
        *size = s.size;
        *buffer = static_cast<uint8_t*>(std::malloc(s.size));
        *maxNumRecords = 0;
    }

    static void CUPTIAPI complete(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
        auto& s = instance();
        SimulatedDevice* dev;
        {
            // The lock covers just the pointer read, so the walk below does not block request() or
            // other completions.
            std::lock_guard lock(s.mu);
            dev = s.device;
        }
        std::vector<SinkRecord> got;
        CUpti_Activity* rec = nullptr;
        // A null rec asks for the first record, and passing the previous one back steps past it.
        // Any status but success ends the walk.
        while (dev && validSize && dev->activityGetNextRecord(buffer, validSize, &rec) == CUPTI_SUCCESS) {
            SinkRecord r{rec->kind, {}};
            size_t n = 0;
            // The generic record shows just its kind, so the kind has to supply the size. A kind
            // not listed is kept with empty bytes.
            switch (rec->kind) {
                case CUPTI_ACTIVITY_KIND_KERNEL:
                case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: n = sizeof(CUpti_ActivityKernel10); break;
                case CUPTI_ACTIVITY_KIND_MEMCPY: n = sizeof(CUpti_ActivityMemcpy6); break;
                case CUPTI_ACTIVITY_KIND_MEMCPY2: n = sizeof(CUpti_ActivityMemcpyPtoP4); break;
                case CUPTI_ACTIVITY_KIND_MEMSET: n = sizeof(CUpti_ActivityMemset4); break;
                case CUPTI_ACTIVITY_KIND_PC_SAMPLING: n = sizeof(CUpti_ActivityPCSampling3); break;
                case CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR: n = sizeof(CUpti_ActivitySourceLocator); break;
                default: break;
            }
            r.bytes.assign(reinterpret_cast<uint8_t*>(rec), reinterpret_cast<uint8_t*>(rec) + n);
            got.push_back(std::move(r));
        }
        // rec points into this buffer, so it can be freed only after the walk. This pairs with the
        // malloc in request().
        std::free(buffer);
        std::lock_guard lock(s.mu);
        for (auto& r : got) s.records.push_back(std::move(r));
        // Lets tests tell completions on the worker from those on the thread that flushed.
        s.completionThreads.push_back(std::this_thread::get_id());
        ++s.completions;
    }

    std::vector<SinkRecord> recordsOf(CUpti_ActivityKind kind) {
        std::lock_guard lock(mu);
        std::vector<SinkRecord> out;
        for (auto& r : records)
            if (r.kind == kind) out.push_back(r);
        return out;
    }

    std::vector<SinkRecord> all() {
        std::lock_guard lock(mu);
        return records;
    }

    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mu);
        return completionThreads;
    }

    std::mutex mu;
    SimulatedDevice* device = nullptr;
    size_t size = 64 * 1024;
    std::vector<SinkRecord> records;
    std::vector<std::thread::id> completionThreads;
    size_t completions = 0;
};

}  // namespace vexol::sim::testing
