/*
 * Offers records to the collector's ring with a bounded wait, which stays zero for this object
 * after its first failed push.
 */
#include "backends/nvidia/engine/sample_pusher.h"

#include "core/collector.h"

namespace vexol {

bool SamplePusher::push(const ActivityRecord& record) {
    const bool stored =
        pushWithBackoff(record, gaveUp_ ? std::chrono::nanoseconds::zero() : patience_);
    if (stored) {
        ++pushed_;
    } else {
        ++dropped_;
        gaveUp_ = true;
    }
    return stored;
}

}  // namespace vexol
