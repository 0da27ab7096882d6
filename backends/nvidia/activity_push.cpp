#include "backends/nvidia/activity_push.h"

#include <chrono>

#include "core/ring_buffer.h"

// Until the collector's backoff push is linked in, a plain push.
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
    (void)kCompletionPatience;
    return g_monitorBuffer.push(record);
#endif
}

}  // namespace vexol
