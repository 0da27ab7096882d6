#pragma once
// The collector thread: the only consumer of g_monitorBuffer. It turns each
// ActivityRecord into its log record, measures ranges with their CUDA events,
// asks CUPTI to flush its activity buffers every 100 ms, and drains the ring
// before it leaves.
//
// Producers that must not lose a record (buffer completions, profiling
// engines) use pushWithBackoff: on the collector thread itself (a completion
// running inside the collector's own flush) it makes room by writing records
// out, elsewhere it waits a bounded time for the collector.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/activity_record.h"

namespace vexol {

// Body of the collector thread, started by Monitor::Initialize.
void CollectorLoop();

// Set by the monitor: the collector runs while g_collectorRunning is set
// (producers stop waiting for room once it is not), and asks the GPU to
// flush its buffers only while g_monitorInitialized is (not while the
// backend is coming up or going down).
extern std::atomic<bool> g_collectorRunning;
extern std::atomic<bool> g_monitorInitialized;

// True on the thread currently running CollectorLoop.
bool isCollectorThread();

// Stores record in g_monitorBuffer, waiting for room until deadline instead
// of refusing at once. On the collector thread it writes out records to make
// room; on other threads it backs off (yield, then short sleeps). Counts one
// drop and returns false when the deadline passes without room.
bool pushWithBackoff(const ActivityRecord& record, std::chrono::steady_clock::time_point deadline);

// Same with a deadline relative to now.
bool pushWithBackoff(const ActivityRecord& record, std::chrono::nanoseconds patience);

// A producer that sets records aside while the ring is full (the GPU
// backend's completion path, which must not wait long for the collector)
// registers a refill function here. The collector calls it on its own thread
// whenever the ring has nothing ready, and during its final drain, so records
// set aside reach the log even when no later producer moves them. It returns
// true when it moved at least one record into the ring. Null unregisters.
using CollectorRefill = bool (*)();
void setCollectorRefill(CollectorRefill refill);

// Text of a CUPTI memcpy kind (1 = "HtoD" ... 10 = "PtoP"), else "Unknown".
const char* memcpyKindName(uint32_t kind);
// Text of a CUPTI memory kind (1 = "Pageable" ... 7 = "ManagedStatic"), else "Unknown".
const char* memoryKindName(uint32_t kind);
// The sample_kind written for a profile-sample record: its own, else
// "sass_metric" with a metric name, else "unknown" without samples, else
// "pc_sampling".
std::string sampleKindOf(const ActivityRecord& record);

namespace detail {

// Pops at most one record and writes what it describes. True when a record
// was popped (written or not), false when nothing was ready. Collector thread
// only (or a test standing in for it while no collector runs); safe to call
// from inside a CUPTI flush that the collector started.
bool drainOne();

// How long the collector waits for a range's stop event before measuring
// whatever it has (5 s by default).
std::chrono::nanoseconds rangeStopWait();
void setRangeStopWait(std::chrono::nanoseconds wait);

// How often the running collector asks CUPTI to flush and writes the log
// channels' gathered lines out to their files (so a killed process loses at
// most about this much of its log).
inline constexpr std::chrono::milliseconds kCollectorFlushInterval{100};

// Ring index below which the collector has finished with every record
// (written or discarded): records leave the ring in index order.
uint64_t recordsConsumed();
// Called by the consumer of g_monitorBuffer once it is done with the record
// it popped last.
void noteRecordConsumed();
void resetRecordsConsumedInChild();

// One past the ring index of the last record the calling thread stored
// through pushWithBackoff (0 when it never did).
uint64_t handedOverThrough();

// Waits until the collector has consumed every record below index through.
// Gives up when the collector stops, when called on the collector itself, or
// when it made no progress for patience. True when the records are written.
bool awaitWritten(uint64_t through, std::chrono::nanoseconds patience);

// Latest end time a range may have: start_ns + duration, saturated instead
// of overflowing.
int64_t rangeEndNs(int64_t start_ns, int64_t duration);

}  // namespace detail
}  // namespace vexol
