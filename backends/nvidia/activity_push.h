#pragma once
// How the activity path hands records to the collector.

#include <cstddef>

#include "core/activity_record.h"

namespace vexol {

// Pushes a record taken from a completed CUPTI buffer without losing it to a
// full ring. On the collector thread (a completion inside its own flush) the
// collector makes room by writing records out. Elsewhere (CUPTI's worker, a
// flushing application thread) a full ring never makes the completion wait
// long: the collector may itself be blocked in a flush that waits for this
// very completion, or busy writing. The record is then set aside and moved
// into the ring by the next completion or by the collector itself (see
// refillSpilledActivity). False only when the record was dropped (counted in
// the ring's drop counter).
bool pushActivityRecord(const ActivityRecord& record);

// Memory the set-aside records may hold (about 13,000 records): past it the
// collector is not keeping up at all, and records are dropped and counted
// (and reported in the log) rather than growing the process without limit.
inline constexpr size_t kSpillByteCap = 16u << 20;

// Marks the start of one buffer's walk on the calling thread.
void beginActivityCompletion();

// Moves set-aside records into the ring while it has room, without waiting.
// Called when tracing stops; whatever does not fit is left for the collector.
void flushSpilledActivity();

// The collector's refill: on the collector thread, moves every set-aside
// record into the ring, writing records out to make room. True when it moved
// anything. Registered with the collector by the backend.
bool refillSpilledActivity();

// Records currently set aside.
size_t spilledActivityCount();

// Forgets every set-aside record, counting each as a drop: a new session
// starts without what an earlier one left behind.
void discardSpilledActivity();

// Held by fork()'s caller across the fork so that neither process inherits a
// half-changed or locked set-aside list. The child starts with none: what is
// set aside belongs to the parent's session.
void lockSpillForFork();
void unlockSpillAfterFork(bool inChild);

}  // namespace vexol
