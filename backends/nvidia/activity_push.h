#pragma once
// How the activity path hands records to the collector.

#include "core/activity_record.h"

namespace vexol {

// Pushes a record taken from a completed CUPTI buffer. Completions run on
// CUPTI's worker or on a flushing thread, never inside an application launch,
// so a full ring is waited out (the collector thread itself writes records out
// to make room) rather than dropping what CUPTI already handed over. A record
// that still finds no room is counted as a drop. False when dropped.
bool pushActivityRecord(const ActivityRecord& record);

}  // namespace vexol
