#pragma once
// GPU-timed ranges: a region of a stream measured with two CUDA events and
// written as a scope_begin/scope_end pair once the collector measured it.
//
//     vexol::Monitor::PushRange("forward");
//     ...                                   // work on the default stream
//     vexol::Monitor::PopRange();

#include <cuda_runtime_api.h>

#include <cstdint>

namespace vexol {

struct MonitorOptions;           // the backend's settings (session/monitor.h)
class IMonitorBackend;           // the GPU backend interface (core/monitor_types.h)
enum class TraceType : uint8_t;  // the record kinds (core/monitor_types.h)

// The static facade through which a session drives the GPU backend: it owns
// the backend and the collector thread. Applications use the ranges; the
// rest is the session's.
class Monitor {
public:
    Monitor() = delete;

    // Creates the backend (from the backend factory), initialises it and
    // starts the collector thread. A second call without Shutdown in
    // between does nothing.
    static void Initialize(const MonitorOptions& options);
    static void Start();
    static void Stop();
    // Shuts the backend down, lets the collector drain the ring buffer, joins
    // it and destroys the backend. Without Initialize, or twice, it does nothing.
    static void Shutdown();
    static IMonitorBackend* GetBackend();

    static void BeginProfilerScope(const char* name);
    static void EndProfilerScope(const char* name);
    // The performance-scope chain reaches the backend's OnPerfScopeStart/Stop
    // hooks; no backend of this build records anything there, the chain is
    // kept so one that does needs no new path.
    static void BeginPerfScope(const char* name);
    static void EndPerfScope(const char* name);

    // Measures a region of stream with two CUDA events. handle receives an
    // opaque handle that RecordStop consumes; a handle never stopped leaks.
    static void RecordStart(const char* name, cudaStream_t stream, TraceType type, void** handle);
    static void RecordStop(void* handle, cudaStream_t stream);

    // RecordStart/RecordStop on the default stream, kept on a per-thread stack.
    static void PushRange(const char* name);
    static void PopRange();
};

}  // namespace vexol
