#include "backends/nvidia/api_exit_queues.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <set>

#include "core/thread_local_address.h"

namespace vexol {

namespace {

struct Item {
    uint64_t owner;
    uint64_t corr;
    int64_t exit_ns;
};

struct Queue {
    // Written by the producing thread only; its cached view of tail saves
    // reading the consumer's line on every push.
    alignas(64) std::atomic<uint64_t> head{0};
    uint64_t cachedTail = 0;
    // Written by the (serialised) consumers only.
    alignas(64) std::atomic<uint64_t> tail{0};
    alignas(64) std::atomic<bool> taken{false};
    Queue* next = nullptr;  // set before the queue is published, never changed
    Item items[ApiExitQueues::kCapacity];
};

std::atomic<Queue*> g_queues{nullptr};
std::atomic<uint64_t> g_nextOwner{1};

// Consumers, and the owners alive (an item of a gone owner is discarded).
std::mutex& drainMutex() {
    static auto* m = new std::mutex();  // outlives late threads at exit
    return *m;
}
std::set<uint64_t>& liveOwners() {
    static auto* owners = new std::set<uint64_t>();
    return *owners;
}

Queue* claimQueue() {
    for (Queue* q = g_queues.load(std::memory_order_acquire); q != nullptr; q = q->next) {
        bool expected = false;
        if (!q->taken.load(std::memory_order_relaxed) &&
            q->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            // The previous producer's head is this thread's to continue.
            q->cachedTail = q->tail.load(std::memory_order_acquire);
            return q;
        }
    }
    auto* q = new Queue();
    q->taken.store(true, std::memory_order_relaxed);
    q->next = g_queues.load(std::memory_order_relaxed);
    while (!g_queues.compare_exchange_weak(q->next, q, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return q;
}

// The thread's queue, given back when the thread ends.
struct ThreadQueue {
    Queue* queue = nullptr;
    bool gone = false;
    ~ThreadQueue() {
        if (queue != nullptr) queue->taken.store(false, std::memory_order_release);
        queue = nullptr;
        gone = true;
    }
};
thread_local ThreadQueue t_queue;

}  // namespace

ApiExitQueues::ApiExitQueues() : owner_(g_nextOwner.fetch_add(1, std::memory_order_relaxed)) {
    // A fork while a completion drains would leave the child's consumers
    // waiting for a lock no thread there holds: the child starts with a
    // fresh one. (Taking it before the fork instead would wait for a
    // completion that itself waits for the fork guard.)
    static const bool forkSafe = [] {
        pthread_atfork(nullptr, nullptr, [] { new (&drainMutex()) std::mutex(); });
        return true;
    }();
    (void)forkSafe;
    std::lock_guard<std::mutex> lock(drainMutex());
    liveOwners().insert(owner_);
}

ApiExitQueues::~ApiExitQueues() {
    std::lock_guard<std::mutex> lock(drainMutex());
    liveOwners().erase(owner_);
}

bool ApiExitQueues::push(uint64_t corr, int64_t exit_ns) {
    ThreadQueue& tq = threadLocalOnce(t_queue);
    if (tq.queue == nullptr) {
        if (tq.gone) return false;  // in the thread's exit handlers
        tq.queue = claimQueue();
    }
    Queue& q = *tq.queue;
    const uint64_t h = q.head.load(std::memory_order_relaxed);
    if (h - q.cachedTail >= kCapacity) {
        q.cachedTail = q.tail.load(std::memory_order_acquire);
        if (h - q.cachedTail >= kCapacity) return false;
    }
    q.items[h % kCapacity] = Item{owner_, corr, exit_ns};
    q.head.store(h + 1, std::memory_order_release);
    return true;
}

size_t ApiExitQueues::drain(Apply fn, void* ctx) {
    std::lock_guard<std::mutex> lock(drainMutex());
    const std::set<uint64_t>& live = liveOwners();
    size_t applied = 0;
    for (Queue* q = g_queues.load(std::memory_order_acquire); q != nullptr; q = q->next) {
        uint64_t t = q->tail.load(std::memory_order_relaxed);
        const uint64_t h = q->head.load(std::memory_order_acquire);
        for (; t != h; ++t) {
            const Item& item = q->items[t % kCapacity];
            if (item.owner == owner_) {
                fn(ctx, item.corr, item.exit_ns);
                ++applied;
            } else if (live.count(item.owner) != 0) {
                break;  // another table's, still alive: left for it
            }
        }
        q->tail.store(t, std::memory_order_release);
    }
    return applied;
}

size_t ApiExitQueues::pendingEverywhere() {
    std::lock_guard<std::mutex> lock(drainMutex());
    size_t n = 0;
    for (Queue* q = g_queues.load(std::memory_order_acquire); q != nullptr; q = q->next) {
        n += q->head.load(std::memory_order_acquire) - q->tail.load(std::memory_order_relaxed);
    }
    return n;
}

}  // namespace vexol
