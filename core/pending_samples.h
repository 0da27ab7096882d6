#pragma once
// Profile samples of a scope that are still on their way to the log when
// the scope's thread goes on. A profiling engine turns what it collected at
// a scope end into samples on a thread of its own, so the application thread
// is not held for it; the samples say nothing of their scope but by where
// they sit in the log (after its scope_end), so the thread's next scope
// record waits for them to be written first.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vexol::detail {

// The samples of one scope end: handed over once every one is in the ring.
class SampleHandOff {
public:
    // On the thread that pushed the samples: every one of them is in the
    // ring, below ring index `through` (0: none was pushed).
    void finish(uint64_t through);
    // Waits for finish(), then for the collector to write what was pushed;
    // false when either did not come in time.
    bool awaitWritten();
    // Finished, and the collector has written what was pushed.
    bool written();

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    uint64_t through_ = 0;
};

// The calling thread's pending samples: its next scope record waits for them.
void setPendingSamples(std::shared_ptr<SampleHandOff> handOff);

// Before a scope record is written on this thread: its earlier scope's
// samples are written first. Cheap when none is pending; the wait, when
// there is one, is a flush_wait in the log.
void awaitPendingSamples();

}  // namespace vexol::detail
