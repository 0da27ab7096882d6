#include "backends/nvidia/activity_push.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "backends/nvidia/activity_buffers.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/collector.h"
#include "core/collector.h"
#include "core/monitor_overhead.h"
#include "core/ring_buffer.h"

namespace vexol {

namespace {

// How long the collector, completing a buffer itself or moving set-aside
// records, waits for a ring slot that another producer claimed but has not
// yet published before it counts a drop. Its own writing is progress and does
// not count against this.
constexpr std::chrono::milliseconds kPatience{2000};

// How long a completion elsewhere waits for the collector to make room before
// it concludes the collector is stalled.
constexpr std::chrono::milliseconds kStallWait{5};

// Memory one set-aside record holds: the record (its texts are interned
// once, elsewhere), plus the deque's bookkeeping.
size_t spilledBytesOf(const ActivityRecord& /*r*/) {
    constexpr size_t kDequeOverhead = 16;
    return sizeof(ActivityRecord) + kDequeOverhead;
}

struct Spill {
    std::mutex mutex;
    std::deque<ActivityRecord> records;
    size_t bytes = 0;  // spilledBytesOf summed over records
    // records.size(), readable without the lock: the push fast path only
    // needs to know that nothing is waiting ahead of it.
    std::atomic<size_t> count{0};
};

Spill& spill() {
    static Spill* s = new Spill();  // completions may outlive static destruction
    return *s;
}

// Moves set-aside records into the ring, oldest first, while it has room.
void moveSpilledLocked(Spill& s) {
    while (!s.records.empty() && g_monitorBuffer.tryPush(s.records.front())) {
        s.bytes -= spilledBytesOf(s.records.front());
        s.records.pop_front();
    }
    s.count.store(s.records.size(), std::memory_order_release);
}

// Set on a completing thread once the ring stayed full for a whole wait: the
// collector is then most likely blocked in a flush that waits for this
// completion, so the rest of the buffer is set aside without waiting.
thread_local bool t_collectorStalled = false;

}  // namespace

void beginActivityCompletion() { t_collectorStalled = false; }

bool pushActivityRecord(const ActivityRecord& record) {
    Spill& s = spill();
    // The common case: nothing set aside ahead of this record, and room.
    if (s.count.load(std::memory_order_acquire) == 0 && g_monitorBuffer.tryPush(record)) {
        return true;
    }
    if (isCollectorThread()) {
        refillSpilledActivity();
        return pushWithBackoff(record, kPatience);
    }
    // A running collector makes room within microseconds: wait for it (set-
    // aside records first, in order) unless it already failed to during this
    // completion.
    const auto deadline = std::chrono::steady_clock::now() + kStallWait;
    auto sleep = std::chrono::microseconds(20);
    std::optional<detail::HeldThread> held;  // from the first wait on
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            moveSpilledLocked(s);
            if (s.records.empty() && g_monitorBuffer.tryPush(record)) return true;
            if (t_collectorStalled || !g_collectorRunning.load(std::memory_order_acquire) ||
                std::chrono::steady_clock::now() >= deadline) {
                t_collectorStalled = g_collectorRunning.load(std::memory_order_acquire);
                const size_t cost = spilledBytesOf(record);
                if (s.bytes + cost > kSpillByteCap) {
                    g_monitorBuffer.countDrop();
                    return false;
                }
                s.records.push_back(record);
                s.bytes += cost;
                s.count.store(s.records.size(), std::memory_order_release);
                return true;
            }
        }
        if (!held) {
            held.emplace(kRingBackoff);
            held->setDetail("a completed activity buffer waited for room in the activity ring");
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
    if (s.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    moveSpilledLocked(s);
}

bool refillSpilledActivity() {
    if (!isCollectorThread()) {
        flushSpilledActivity();  // only the collector can make room
        return false;
    }
    Spill& s = spill();
    bool moved = false;
    while (s.count.load(std::memory_order_acquire) != 0) {
        ActivityRecord next;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.records.empty()) break;
            s.bytes -= spilledBytesOf(s.records.front());
            next = std::move(s.records.front());
            s.records.pop_front();
            s.count.store(s.records.size(), std::memory_order_release);
        }
        // Pushed without the lock: the collector makes the room itself here,
        // and a completion on another thread may need the spill meanwhile.
        // pushWithBackoff counts the drop itself when it gives up.
        pushWithBackoff(next, kPatience);
        moved = true;
    }
    return moved;
}

void discardSpilledActivity() {
    Spill& s = spill();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const ActivityRecord& r : s.records) {
        if (r.start_event != nullptr) platform::gpu().eventDestroy(r.start_event);
        if (r.stop_event != nullptr) platform::gpu().eventDestroy(r.stop_event);
        g_monitorBuffer.countDrop();
    }
    s.records.clear();
    s.bytes = 0;
    s.count.store(0, std::memory_order_release);
}

void lockSpillForFork() { spill().mutex.lock(); }

void unlockSpillAfterFork(bool inChild) {
    Spill& s = spill();
    if (inChild) {
        forgetActivityBuffersInChild();
        s.records.clear();
        s.bytes = 0;
        s.count.store(0, std::memory_order_release);
    }
    s.mutex.unlock();
}

size_t spilledActivityCount() {
    Spill& s = spill();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.records.size();
}

}  // namespace vexol
