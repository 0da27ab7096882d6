#include "backends/nvidia/activity_push.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <deque>
#include <mutex>

#include "core/collector.h"
#include "core/monitor.h"
#include "core/ring_buffer.h"

namespace vexol {

namespace {

// How long a completion on the collector thread, or the final hand-over at
// stop, waits for room before counting a drop.
constexpr std::chrono::milliseconds kPatience{2000};

// How long a completion elsewhere waits for the collector to make room before
// it concludes the collector is stalled.
constexpr std::chrono::milliseconds kStallWait{5};

// Bound on records set aside (about 100 MB): past it the collector is not
// keeping up at all and records are counted as drops rather than growing
// memory without limit.
constexpr size_t kMaxSpilled = 65536;

struct Spill {
    std::mutex mutex;
    std::deque<ActivityRecord> records;
};

Spill& spill() {
    static Spill* s = new Spill();  // completions may outlive static destruction
    return *s;
}

// Moves set-aside records into the ring, oldest first, while it has room.
void moveSpilledLocked(Spill& s) {
    while (!s.records.empty() && g_monitorBuffer.tryPush(s.records.front())) {
        s.records.pop_front();
    }
}

// Set on a completing thread once the ring stayed full for a whole wait: the
// collector is then most likely blocked in a flush that waits for this
// completion, so the rest of the buffer is set aside without waiting.
thread_local bool t_collectorStalled = false;

}  // namespace

void beginActivityCompletion() { t_collectorStalled = false; }

bool pushActivityRecord(const ActivityRecord& record) {
    Spill& s = spill();
    if (isCollectorThread()) {
        flushSpilledActivity();
        return pushWithBackoff(record, kPatience);
    }
    // A running collector makes room within microseconds: wait for it (set-
    // aside records first, in order) unless it already failed to during this
    // completion.
    const auto deadline = std::chrono::steady_clock::now() + kStallWait;
    auto sleep = std::chrono::microseconds(20);
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            moveSpilledLocked(s);
            if (s.records.empty() && g_monitorBuffer.tryPush(record)) return true;
            if (t_collectorStalled || !g_collectorRunning.load(std::memory_order_acquire) ||
                std::chrono::steady_clock::now() >= deadline) {
                t_collectorStalled = g_collectorRunning.load(std::memory_order_acquire);
                if (s.records.size() >= kMaxSpilled) {
                    g_monitorBuffer.countDrop();
                    return false;
                }
                s.records.push_back(record);
                return true;
            }
        }
        if (attempt < 16) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(sleep);
            sleep = std::min(sleep * 2, std::chrono::microseconds(500));
        }
    }
}

void flushSpilledActivity() {
    Spill& s = spill();
    for (;;) {
        ActivityRecord next;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.records.empty()) return;
            next = std::move(s.records.front());
            s.records.pop_front();
        }
        // Waited for without the lock: the collector, which makes the room,
        // may itself be completing a buffer and need the spill.
        // pushWithBackoff counts the drop itself when it gives up.
        pushWithBackoff(next, kPatience);
    }
}

size_t spilledActivityCount() {
    Spill& s = spill();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.records.size();
}

}  // namespace vexol
