#pragma once
// The static facade through which the rest of vexol drives the GPU tracing
// backend: it owns the backend and the collector thread, and offers GPU-timed
// ranges that reach the log as scope_begin/scope_end pairs.

#include <cuda_runtime_api.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/monitor_types.h"
#include "core/session_gate.h"

namespace vexol {

class Monitor {
public:
    Monitor() = delete;

    // Creates the backend, initialises it and starts the collector thread.
    // A second call without Shutdown in between does nothing.
    static void Initialize(const MonitorOptions& options);
    static void Start();
    static void Stop();
    // Shuts the backend down, lets the collector drain the ring buffer, joins
    // it and destroys the backend. Without Initialize, or twice, it does nothing.
    static void Shutdown();
    static IMonitorBackend* GetBackend();

    static void BeginProfilerScope(const char* name);
    static void EndProfilerScope(const char* name);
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

// Facade state, process-wide. The collector reads the flags; nothing else
// outside the facade touches them.
extern std::unique_ptr<IMonitorBackend> g_monitorBackend;
extern std::atomic<bool> g_monitorInitialized;
extern std::atomic<bool> g_collectorRunning;
extern std::thread g_collectorThread;

namespace detail {
// Stops and joins the collector (it drains the ring first) and lets go of the
// backend without calling into it. For process exit with a session still
// open, when the GPU libraries may already be torn down.
void AbandonMonitorAtExit();

// Held by every call into the backend from an application thread: Shutdown
// closes it and waits for those calls before it destroys the backend. Open
// while the monitor is up.
SessionGate& monitorGate();

// Swaps the backend while no application call is inside it (the collector
// never touches it). Returns the previous one. For tests that stand a
// recording backend in for the real one.
std::unique_ptr<IMonitorBackend> ExchangeBackend(std::unique_ptr<IMonitorBackend> backend);

// Releases what a previous monitor cycle left in the ring (range events
// destroyed) and counts it as dropped, so a new cycle starts empty. Waits
// briefly for a slot claimed but not yet published.
void DiscardRingLeftovers();

// In a forked child: forgets the parent's monitor without touching it (its
// collector thread does not exist here, its CUPTI state is the parent's).
// The backend is leaked, the ring emptied, the flags and the gate reset.
void DisownMonitorInChild();
}  // namespace detail

}  // namespace vexol
