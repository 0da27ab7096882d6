#include "backends/nvidia/callbacks_in_flight.h"

#include <thread>

namespace vexol {

namespace {

struct alignas(64) Slot {
    std::atomic<int> depth{0};
    std::atomic<bool> taken{false};
    Slot* next = nullptr;  // set before the slot is published, never changed
};

// Every slot ever made, newest first; slots are reused, never freed (one per
// thread alive at once).
std::atomic<Slot*> g_slots{nullptr};
// Callbacks of threads whose own slot is already given back (code running in
// a thread's exit handlers after its thread-locals are gone).
std::atomic<int> g_lateCallbacks{0};
std::atomic<const void*> g_closed{nullptr};

Slot* claimSlot() {
    for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        bool expected = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return s;
        }
    }
    auto* s = new Slot();
    s->taken.store(true, std::memory_order_relaxed);
    s->next = g_slots.load(std::memory_order_relaxed);
    while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return s;
}


// Gives the thread's slot back when the thread ends. Touched only when the
// slot is claimed; the thread's state itself is trivially destructible, so a
// callback after this ran still reads it.
struct SlotOwner {
    ~SlotOwner() {
        CallbackThreadState& ts = detail::t_callbackThread;
        if (ts.slot != nullptr) static_cast<Slot*>(ts.slot)->taken.store(false, std::memory_order_release);
        ts.slot = nullptr;
        ts.depth_counter = nullptr;
        ts.gone = true;
    }
};
thread_local SlotOwner t_slotOwner;

}  // namespace

thread_local constinit CallbackThreadState detail::t_callbackThread;

std::atomic<int>* detail::enterCallbackSlowly(CallbackThreadState& ts, int depth, bool* late) {
    if (ts.gone) {
        *late = true;
        g_lateCallbacks.fetch_add(1, std::memory_order_seq_cst);
        return &g_lateCallbacks;
    }
    static_cast<void>(&t_slotOwner);  // registered on first use: gives the slot back at thread exit
    ts.slot = claimSlot();
    ts.depth_counter = &static_cast<Slot*>(ts.slot)->depth;
    ts.depth_counter->store(depth, std::memory_order_seq_cst);
    return ts.depth_counter;
}

bool callbacksClosedTo(const void* target) { return g_closed.load(std::memory_order_seq_cst) == target; }

int callbacksInFlightElsewhere() {
    int n = g_lateCallbacks.load(std::memory_order_seq_cst);
    const void* own = detail::t_callbackThread.slot;
    for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        if (s != own) n += s->depth.load(std::memory_order_seq_cst);
    }
    return n;
}

void closeCallbacksTo(const void* target) {
    g_closed.store(target, std::memory_order_seq_cst);
    // A callback on this thread (shutdown from inside one) is not waited for.
    while (callbacksInFlightElsewhere() > 0) std::this_thread::yield();
}

void reopenCallbacksTo(const void* target) {
    const void* closed = target;
    g_closed.compare_exchange_strong(closed, nullptr);
}

void resetCallbacksInFlightInChild() {
    const void* own = detail::t_callbackThread.slot;
    for (Slot* s = g_slots.load(std::memory_order_relaxed); s != nullptr; s = s->next) {
        if (s == own) continue;
        s->depth.store(0, std::memory_order_relaxed);
        s->taken.store(false, std::memory_order_relaxed);
    }
    g_lateCallbacks.store(0, std::memory_order_relaxed);
}

}  // namespace vexol
