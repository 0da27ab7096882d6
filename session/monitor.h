#pragma once
// The monitor facade's state (the class is declared in <vexol/monitor.h>):
// the backend, made by the backend factory, and the collector thread.

#include <atomic>
#include <memory>
#include <thread>

#include "core/collector.h"
#include "core/monitor_types.h"
#include "core/session_gate.h"
#include "vexol/monitor.h"

namespace vexol {

// Facade state, process-wide (the collector's flags are in core/collector.h).
extern std::unique_ptr<IMonitorBackend> g_monitorBackend;
extern std::thread g_collectorThread;

namespace detail {
// Makes the backend Monitor::Initialize drives: NVIDIA's by default.
using MonitorBackendFactory = std::unique_ptr<IMonitorBackend> (*)();
// Replaces the factory (null: the default) and returns the previous one.
MonitorBackendFactory setMonitorBackendFactory(MonitorBackendFactory factory);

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
