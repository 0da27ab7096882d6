// Streams, events and host functions of the simulated runtime.

#include "sim/stack/cudart/graphs.h"
#include "sim/stack/cudart/memory.h"
#include "sim/stack/cudart/runtime.h"

using namespace vexol::sim::cudart;

extern "C" {

// Serves the stream, event and host-function calls by handing them to the process's simulated
// device inside api(). While a stream is being captured into a graph, synchronising or querying it
// is refused, and waits, event records and host functions are offered to the capture before the
// ordinary path is tried. The _ptsz entries replace a null stream with cudaStreamPerThread and
// then call the plain entry, so that logic exists once. Creating an interprocess event and
// destroying an event also inform the IPC bookkeeping, after the device has succeeded.
cudaError_t cudaStreamCreate(cudaStream_t* pStream) {
    return api([&] { return device().streamCreate(pStream); });
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
    return api([&] { return device().streamCreateWithFlags(pStream, flags); });
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags, int priority) {
    return api([&] { return device().streamCreateWithPriority(pStream, flags, priority); });
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    return api([&] { return device().streamDestroy(stream); });
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    return api([&] {
        // Must precede the wait: a refused call returns here without touching the stream or the
        // host work.
        if (auto st = refuseWhileCapturing(stream); st != cudaSuccess) return st;
        // The status is kept before the host work is waited for, so the caller gets the stream's
        // own result, and the second wait happens even if the first failed.
        const cudaError_t st = device().streamSynchronize(stream);
        device().waitHostWork();
        return st;
    });
}

// Calls the exported plain entry and not the device, so the capture check applies to the
// per-thread stream too.
cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream) {
    return cudaStreamSynchronize(perThread(stream));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    return api([&] {
        if (auto st = refuseWhileCapturing(stream); st != cudaSuccess) return st;
        return device().streamQuery(stream);
    });
}

cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream) { return cudaStreamQuery(perThread(stream)); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    return api([&] {
        // Waiting for an event of a capture joins it.
        if (device().captureStreamWaitEvent(stream, event)) return cudaSuccess;
        // Reached only when the capture did not take the wait; flags are used on this path alone.
        return device().streamWaitEvent(stream, event, flags);
    });
}

cudaError_t cudaStreamWaitEvent_ptsz(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    return cudaStreamWaitEvent(perThread(stream), event, flags);
}

cudaError_t cudaStreamGetPriority(cudaStream_t /*hStream*/, int* priority) {
    return api([&] {
        if (priority == nullptr) return cudaErrorInvalidValue;
        *priority = 0;
        return cudaSuccess;
    });
}

cudaError_t cudaStreamGetFlags(cudaStream_t /*hStream*/, unsigned int* flags) {
    return api([&] {
        if (flags == nullptr) return cudaErrorInvalidValue;
        *flags = cudaStreamDefault;
        return cudaSuccess;
    });
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
    return api([&] {
        // A non-null graph means the stream is capturing: the function is passed to
        // captureHostFunc and launchHostFunc is not called. This branch supplies the name,
        // callback id and params itself, so the captured call still goes through runtimeCall as
        // cudaLaunchHostFunc.
        if (cudaGraph_t graph = device().capturingGraph(stream)) {
            cudaLaunchHostFunc_v10000_params params{stream, fn, userData};
            return device().runtimeCall("cudaLaunchHostFunc",
                                        CUPTI_RUNTIME_TRACE_CBID_cudaLaunchHostFunc_v10000, &params,
                                        [&] { return captureHostFunc(graph, fn, userData); });
        }
        return device().launchHostFunc(stream, fn, userData);
    });
}

cudaError_t cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
    return cudaLaunchHostFunc(perThread(stream), fn, userData);
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                  void* userData, unsigned int flags) {
    return api([&] { return device().streamAddCallback(stream, callback, userData, flags); });
}

cudaError_t cudaStreamAddCallback_ptsz(cudaStream_t stream, cudaStreamCallback_t callback,
                                       void* userData, unsigned int flags) {
    return cudaStreamAddCallback(perThread(stream), callback, userData, flags);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return api([&] { return device().eventCreate(event); });
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    return api([&] {
        const cudaError_t st = device().eventCreateWithFlags(event, flags);
        // The handle is read only after success, since a failed create need not have written it.
        // The flag is tested as a bit, so it may be combined with others.
        if (st == cudaSuccess && (flags & cudaEventInterprocess)) ipcEventCreated(*event);
        return st;
    });
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    return api([&] {
        // An event recorded in a capture carries the capture to the streams
        // that wait for it; the graph's nodes run in the order they were added.
        if (device().captureEventRecord(event, stream)) return cudaSuccess;
        // Reached only when the event was not recorded into a capture.
        return device().eventRecord(event, stream);
    });
}

cudaError_t cudaEventRecord_ptsz(cudaEvent_t event, cudaStream_t stream) {
    return cudaEventRecord(event, perThread(stream));
}

cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
    // Any bit other than cudaEventRecordExternal is refused. This test runs outside api(), so it
    // calls record() itself; otherwise the thread's last error would miss the failure.
    if (flags & ~unsigned(cudaEventRecordExternal)) return record(cudaErrorInvalidValue);
    return cudaEventRecord(event, stream);
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    return api([&] { return device().eventQuery(event); });
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    return api([&] {
        // As in cudaStreamSynchronize, the event's status is saved first and returned after the
        // host work has been waited for.
        const cudaError_t st = device().eventSynchronize(event);
        device().waitHostWork();
        return st;
    });
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return api([&] { return device().eventElapsedTime(ms, start, end); });
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return api([&] {
        const cudaError_t st = device().eventDestroy(event);
        // Runs for interprocess and ordinary events alike, because the creation flags are not
        // known here; a failed destroy is not passed on.
        if (st == cudaSuccess) ipcEventDestroyed(event);
        return st;
    });
}

}  // extern "C"
