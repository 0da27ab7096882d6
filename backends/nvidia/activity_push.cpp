#include "backends/nvidia/activity_push.h"

#include <chrono>

#include "core/collector.h"

namespace vexol {

namespace {
// Long enough to ride out a collector busy writing a full ring to disk, short
// enough that a completion with no collector behind it does not stall CUPTI.
constexpr std::chrono::milliseconds kCompletionPatience{200};
}  // namespace

bool pushActivityRecord(const ActivityRecord& record) {
    return pushWithBackoff(record, kCompletionPatience);
}

}  // namespace vexol
