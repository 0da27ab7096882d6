// Streams, events and stream capture through the driver. The work is the
// runtime's (one set of streams, events and captures per process); each
// call is reported as the driver call it is.

#include "sim/stack/cuda/driver_api.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace {

// Overloads let the calls below write rt(handle) for streams and events alike. Streams go through
// runtimeStream, so a stream handle should not be cast directly.
cudaStream_t rt(CUstream s) { return runtimeStream(s); }
// Events need no lookup: the driver and runtime types name the same handle, so its value passes
// unchanged.
cudaEvent_t rt(CUevent e) { return reinterpret_cast<cudaEvent_t>(e); }

// A driver call `name` whose work is the runtime's `work`.
#define VEXOL_FORWARD(name, params, work)                                                \
    call(#name, CUPTI_DRIVER_TRACE_CBID_##name, &params, [&] {                          \
        if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;              \
        return toDriver(work);                                                           \
    })

}  // namespace

// The runtime writes the new handle straight into the caller's variable, and the flag bits mean
// the same in both APIs. With no current context the work returns CUDA_ERROR_INVALID_CONTEXT
// before the runtime is reached, as in the other calls built on VEXOL_FORWARD.
VEXOL_DRIVER_EXPORT CUresult cuStreamCreate(CUstream* phStream, unsigned int flags) {
    // The parameter record lives on this stack frame, so whoever receives its address through call
    // must read it before the function returns.
    cuStreamCreate_params params{phStream, flags};
    return VEXOL_FORWARD(cuStreamCreate, params,
                         VEXOL_RUNTIME(cudaStreamCreateWithFlags)(reinterpret_cast<cudaStream_t*>(phStream), flags));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
    cuStreamCreateWithPriority_params params{phStream, flags, priority};
    return VEXOL_FORWARD(cuStreamCreateWithPriority, params,
                         VEXOL_RUNTIME(cudaStreamCreateWithPriority)(reinterpret_cast<cudaStream_t*>(phStream), flags,
                                                      priority));
}

// The _v2 suffix is part of the exported symbol: cuda.h maps the plain name cuStreamDestroy to it,
// so programs link against this spelling.
VEXOL_DRIVER_EXPORT CUresult cuStreamDestroy_v2(CUstream hStream) {
    cuStreamDestroy_v2_params params{hStream};
    return VEXOL_FORWARD(cuStreamDestroy_v2, params, VEXOL_RUNTIME(cudaStreamDestroy)(rt(hStream)));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamSynchronize(CUstream hStream) {
    cuStreamSynchronize_params params{hStream};
    return VEXOL_FORWARD(cuStreamSynchronize, params, VEXOL_RUNTIME(cudaStreamSynchronize)(rt(hStream)));
}
// Programs built with CUDA_API_PER_THREAD_DEFAULT_STREAM reach this symbol in place of the plain
// one. A null stream then means the calling thread's own default stream, hence perThread before
// rt.
VEXOL_DRIVER_EXPORT CUresult cuStreamSynchronize_ptsz(CUstream hStream) {
    // The record keeps the handle as the caller passed it; perThread is applied just to the one
    // handed to the runtime.
    cuStreamSynchronize_ptsz_params params{hStream};
    return VEXOL_FORWARD(cuStreamSynchronize_ptsz, params, VEXOL_RUNTIME(cudaStreamSynchronize)(rt(perThread(hStream))));
}

// Not ready is an ordinary answer here, for callers that poll, and comes back through toDriver
// like an error code.
VEXOL_DRIVER_EXPORT CUresult cuStreamQuery(CUstream hStream) {
    cuStreamQuery_params params{hStream};
    return VEXOL_FORWARD(cuStreamQuery, params, VEXOL_RUNTIME(cudaStreamQuery)(rt(hStream)));
}
VEXOL_DRIVER_EXPORT CUresult cuStreamQuery_ptsz(CUstream hStream) {
    cuStreamQuery_ptsz_params params{hStream};
    return VEXOL_FORWARD(cuStreamQuery_ptsz, params, VEXOL_RUNTIME(cudaStreamQuery)(rt(perThread(hStream))));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int flags) {
    cuStreamWaitEvent_params params{hStream, hEvent, flags};
    return VEXOL_FORWARD(cuStreamWaitEvent, params, VEXOL_RUNTIME(cudaStreamWaitEvent)(rt(hStream), rt(hEvent), flags));
}
// The stream alone goes through perThread; an event does not depend on which default stream is in
// use.
VEXOL_DRIVER_EXPORT CUresult cuStreamWaitEvent_ptsz(CUstream hStream, CUevent hEvent, unsigned int flags) {
    cuStreamWaitEvent_ptsz_params params{hStream, hEvent, flags};
    return VEXOL_FORWARD(cuStreamWaitEvent_ptsz, params,
                         VEXOL_RUNTIME(cudaStreamWaitEvent)(rt(perThread(hStream)), rt(hEvent), flags));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamGetPriority(CUstream hStream, int* priority) {
    cuStreamGetPriority_params params{hStream, priority};
    return VEXOL_FORWARD(cuStreamGetPriority, params, VEXOL_RUNTIME(cudaStreamGetPriority)(rt(hStream), priority));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
    cuStreamGetFlags_params params{hStream, flags};
    return VEXOL_FORWARD(cuStreamGetFlags, params, VEXOL_RUNTIME(cudaStreamGetFlags)(rt(hStream), flags));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamAddCallback(CUstream hStream, CUstreamCallback callback, void* userData,
                                                 unsigned int flags) {
    cuStreamAddCallback_params params{hStream, callback, userData, flags};
    // The two callback types differ in their status parameter, CUresult against cudaError_t. The
    // cast converts no values, so the callback is handed the runtime's status number; success is 0
    // in both.
    return VEXOL_FORWARD(cuStreamAddCallback, params,
                         VEXOL_RUNTIME(cudaStreamAddCallback)(rt(hStream), reinterpret_cast<cudaStreamCallback_t>(callback),
                                               userData, flags));
}

VEXOL_DRIVER_EXPORT CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
    cuLaunchHostFunc_params params{hStream, fn, userData};
    // No cast is needed, unlike in cuStreamAddCallback: both APIs take a function with a single
    // void* argument and no status.
    return VEXOL_FORWARD(cuLaunchHostFunc, params, VEXOL_RUNTIME(cudaLaunchHostFunc)(rt(hStream), fn, userData));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamBeginCapture_v2(CUstream hStream, CUstreamCaptureMode mode) {
    cuStreamBeginCapture_v2_params params{hStream, mode};
    // The mode is converted by number, which holds because both enums use 0 for global, 1 for
    // thread-local and 2 for relaxed.
    return VEXOL_FORWARD(cuStreamBeginCapture_v2, params,
                         VEXOL_RUNTIME(cudaStreamBeginCapture)(rt(hStream), cudaStreamCaptureMode(mode)));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamEndCapture(CUstream hStream, CUgraph* phGraph) {
    cuStreamEndCapture_params params{hStream, phGraph};
    return VEXOL_FORWARD(cuStreamEndCapture, params,
                         VEXOL_RUNTIME(cudaStreamEndCapture)(rt(hStream), reinterpret_cast<cudaGraph_t*>(phGraph)));
}

VEXOL_DRIVER_EXPORT CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
    cuStreamIsCapturing_params params{hStream, captureStatus};
    // The runtime stores its own enum through the caller's pointer. This relies on equal size and
    // numbering: 0 none, 1 active, 2 invalidated.
    return VEXOL_FORWARD(cuStreamIsCapturing, params,
                         VEXOL_RUNTIME(cudaStreamIsCapturing)(rt(hStream),
                                               reinterpret_cast<cudaStreamCaptureStatus*>(captureStatus)));
}

// The graph and the executable made from it are separate handles, each with its own destroy call
// below.
VEXOL_DRIVER_EXPORT CUresult cuGraphInstantiateWithFlags(CUgraphExec* phGraphExec, CUgraph hGraph,
                                                         unsigned long long flags) {
    cuGraphInstantiateWithFlags_params params{phGraphExec, hGraph, flags};
    return VEXOL_FORWARD(cuGraphInstantiateWithFlags, params,
                         VEXOL_RUNTIME(cudaGraphInstantiateWithFlags)(reinterpret_cast<cudaGraphExec_t*>(phGraphExec),
                                                       reinterpret_cast<cudaGraph_t>(hGraph), flags));
}

// Calls the device directly instead of a runtime function, and the CuGraphLaunch tag tells it
// which entry point was used. This body does not use VEXOL_FORWARD, so it has no context check of
// its own.
VEXOL_DRIVER_EXPORT CUresult cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
    return guarded([&] {
        // The result is cast, not passed through toDriver, so graphLaunch has to return numbers
        // that are already CUresult values.
        return CUresult(device().graphLaunch(reinterpret_cast<cudaGraphExec_t>(hGraphExec), rt(hStream),
                                             SimGraphLaunchApi::CuGraphLaunch));
    });
}

VEXOL_DRIVER_EXPORT CUresult cuGraphExecDestroy(CUgraphExec hGraphExec) {
    cuGraphExecDestroy_params params{hGraphExec};
    return VEXOL_FORWARD(cuGraphExecDestroy, params,
                         VEXOL_RUNTIME(cudaGraphExecDestroy)(reinterpret_cast<cudaGraphExec_t>(hGraphExec)));
}

VEXOL_DRIVER_EXPORT CUresult cuGraphDestroy(CUgraph hGraph) {
    cuGraphDestroy_params params{hGraph};
    return VEXOL_FORWARD(cuGraphDestroy, params, VEXOL_RUNTIME(cudaGraphDestroy)(reinterpret_cast<cudaGraph_t>(hGraph)));
}

// ---- events ----------------------------------------------------------------

VEXOL_DRIVER_EXPORT CUresult cuEventCreate(CUevent* phEvent, unsigned int flags) {
    cuEventCreate_params params{phEvent, flags};
    return VEXOL_FORWARD(cuEventCreate, params,
                         VEXOL_RUNTIME(cudaEventCreateWithFlags)(reinterpret_cast<cudaEvent_t*>(phEvent), flags));
}

VEXOL_DRIVER_EXPORT CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
    // The braces fill the record by position, so the order must follow the CUPTI struct: event
    // first here, stream first in cuStreamWaitEvent.
    cuEventRecord_params params{hEvent, hStream};
    return VEXOL_FORWARD(cuEventRecord, params, VEXOL_RUNTIME(cudaEventRecord)(rt(hEvent), rt(hStream)));
}
// Per-thread counterpart of cuEventRecord, reported under its own name and callback id although
// the runtime function is the same.
VEXOL_DRIVER_EXPORT CUresult cuEventRecord_ptsz(CUevent hEvent, CUstream hStream) {
    cuEventRecord_ptsz_params params{hEvent, hStream};
    return VEXOL_FORWARD(cuEventRecord_ptsz, params, VEXOL_RUNTIME(cudaEventRecord)(rt(hEvent), rt(perThread(hStream))));
}

VEXOL_DRIVER_EXPORT CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
    cuEventRecordWithFlags_params params{hEvent, hStream, flags};
    return VEXOL_FORWARD(cuEventRecordWithFlags, params,
                         VEXOL_RUNTIME(cudaEventRecordWithFlags)(rt(hEvent), rt(hStream), flags));
}

// Like cuStreamQuery, returns at once with a not-ready code while work is pending;
// cuEventSynchronize is the call that waits.
VEXOL_DRIVER_EXPORT CUresult cuEventQuery(CUevent hEvent) {
    cuEventQuery_params params{hEvent};
    return VEXOL_FORWARD(cuEventQuery, params, VEXOL_RUNTIME(cudaEventQuery)(rt(hEvent)));
}

VEXOL_DRIVER_EXPORT CUresult cuEventSynchronize(CUevent hEvent) {
    cuEventSynchronize_params params{hEvent};
    return VEXOL_FORWARD(cuEventSynchronize, params, VEXOL_RUNTIME(cudaEventSynchronize)(rt(hEvent)));
}

VEXOL_DRIVER_EXPORT CUresult cuEventElapsedTime_v2(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
    // hStart and hEnd have the same type, so swapping them here or in the call below would still
    // compile and would misreport or negate the time.
    cuEventElapsedTime_v2_params params{pMilliseconds, hStart, hEnd};
    return VEXOL_FORWARD(cuEventElapsedTime_v2, params, VEXOL_RUNTIME(cudaEventElapsedTime)(pMilliseconds, rt(hStart), rt(hEnd)));
}

VEXOL_DRIVER_EXPORT CUresult cuEventDestroy_v2(CUevent hEvent) {
    cuEventDestroy_v2_params params{hEvent};
    return VEXOL_FORWARD(cuEventDestroy_v2, params, VEXOL_RUNTIME(cudaEventDestroy)(rt(hEvent)));
}

// The thread's capture-interaction mode is the runtime's (one per thread).
VEXOL_DRIVER_EXPORT CUresult cuThreadExchangeStreamCaptureMode(CUstreamCaptureMode* mode) {
    cuThreadExchangeStreamCaptureMode_params params{mode};
    // Written out instead of using VEXOL_FORWARD because that macro demands a current context,
    // while this mode belongs to the thread and can be exchanged without one.
    return call("cuThreadExchangeStreamCaptureMode", CUPTI_DRIVER_TRACE_CBID_cuThreadExchangeStreamCaptureMode,
                &params, [&] {
                    // The pointer works both ways: the caller's variable supplies the new mode and
                    // receives the previous one. The cast relies on the same numbering as in
                    // cuStreamBeginCapture_v2.
                    return toDriver(VEXOL_RUNTIME(cudaThreadExchangeStreamCaptureMode)(reinterpret_cast<cudaStreamCaptureMode*>(mode)));
                });
}
