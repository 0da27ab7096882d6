#pragma once
// How the activity path hands records to the collector.

#include <cstddef>

#include "core/activity_record.h"

namespace vexol {

// Pushes a record taken from a completed CUPTI buffer without losing it to a
// full ring. On the collector thread (a completion inside its own flush) the
// collector makes room by writing records out. Elsewhere (CUPTI's worker, a
// flushing application thread) a full ring never makes the completion wait:
// the collector may itself be blocked in a flush that waits for this very
// completion. The record is set aside instead and moved into the ring by the
// next completion or by flushSpilledActivity. False only when the record was
// dropped (counted in the ring's drop counter).
bool pushActivityRecord(const ActivityRecord& record);

// Marks the start of one buffer's walk on the calling thread.
void beginActivityCompletion();

// Moves every set-aside record into the ring, waiting for room (the collector
// must be running to make any). Called when tracing stops.
void flushSpilledActivity();

// Records currently set aside.
size_t spilledActivityCount();

}  // namespace vexol
