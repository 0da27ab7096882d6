#include "backends/nvidia/engine/sample_pusher.h"

#if __has_include("core/collector.h")
#include "core/collector.h"
#define VEXOL_ENGINE_HAVE_COLLECTOR 1
#else
#include "core/ring_buffer.h"
#endif

namespace vexol {

bool SamplePusher::push(const ActivityRecord& record) {
#ifdef VEXOL_ENGINE_HAVE_COLLECTOR
    const bool stored =
        pushWithBackoff(record, gaveUp_ ? std::chrono::nanoseconds::zero() : patience_);
#else
    const bool stored = g_monitorBuffer.push(record);
#endif
    if (stored) {
        ++pushed_;
    } else {
        ++dropped_;
        gaveUp_ = true;
    }
    return stored;
}

}  // namespace vexol
