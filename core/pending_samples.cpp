#include "core/pending_samples.h"

#include <chrono>
#include <utility>

#include "core/collector.h"
#include "core/monitor_overhead.h"

namespace vexol::detail {
namespace {

// How long a scope record waits for the engine's thread to hand its samples
// over, and then for the collector to write them (each bounded: a stalled
// collector must not hold the application for good).
constexpr std::chrono::seconds kHandOffPatience{10};
constexpr std::chrono::seconds kWritePatience{2};

thread_local std::shared_ptr<SampleHandOff> t_pending;

}  // namespace

void SampleHandOff::finish(uint64_t through) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        through_ = through;
    }
    finished_.notify_all();
}

bool SampleHandOff::awaitWritten() {
    uint64_t through = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!finished_.wait_for(lock, kHandOffPatience, [this] { return done_; })) return false;
        through = through_;
    }
    return through == 0 || detail::awaitWritten(through, kWritePatience);
}

bool SampleHandOff::written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ && (through_ == 0 || recordsConsumed() >= through_);
}

void setPendingSamples(std::shared_ptr<SampleHandOff> handOff) { t_pending = std::move(handOff); }

void awaitPendingSamples() {
    if (!t_pending) return;
    std::shared_ptr<SampleHandOff> pending = std::move(t_pending);
    if (pending->written()) return;
    HeldThread held(kFlushWait);
    held.setDetail("the previous scope's profile samples written out before this thread's next scope record");
    (void)pending->awaitWritten();
}

}  // namespace vexol::detail
