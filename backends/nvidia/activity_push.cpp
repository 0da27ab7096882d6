#include "backends/nvidia/activity_push.h"

#include <chrono>

// Until the collector lands on this branch the records are dropped.
#if __has_include("core/collector.h")
#include "core/collector.h"
#define VEXOL_HAVE_COLLECTOR 1
#endif

namespace vexol {

namespace {
// Long enough to ride out a collector busy writing a full ring to disk, short
// enough that a completion with no collector behind it does not stall CUPTI.
constexpr std::chrono::milliseconds kCompletionPatience{200};
}  // namespace

bool pushActivityRecord(const ActivityRecord& record) {
#ifdef VEXOL_HAVE_COLLECTOR
    return pushWithBackoff(record, kCompletionPatience);
#else
    (void)record;
    (void)kCompletionPatience;
    return false;
#endif
}

}  // namespace vexol
