#pragma once
// API exits on their way to the join table, off the application thread's
// locks. A launch's exit callback only needs to hand its exit time to the
// entry its record will join; it does so by appending to a queue of its own
// thread (one release store, no lock, no shared cache line), and whoever
// joins records (a buffer completion, a flush, the end of tracing) applies
// the queued exits to the table first.
//
// Queues are process-wide, one per thread alive at once, never freed (a
// thread's queue is given back when it ends, with what it still holds), so
// an exit never depends on the table it is for still being there: each item
// names its owner, and items whose owner is gone are discarded.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vexol {

class ApiExitQueues {
public:
    ApiExitQueues();
    ~ApiExitQueues();
    ApiExitQueues(const ApiExitQueues&) = delete;
    ApiExitQueues& operator=(const ApiExitQueues&) = delete;

    // On the application thread: queues the exit of call corr at exit_ns.
    // False when the thread's queue is full (the caller settles the exit
    // itself).
    bool push(uint64_t corr, int64_t exit_ns);

    // Calls fn(ctx, corr, exit_ns) for every exit queued for this owner, in
    // each thread's order. Consumers are serialised; never call with a lock
    // held that fn takes.
    using Apply = void (*)(void* ctx, uint64_t corr, int64_t exit_ns);
    size_t drain(Apply fn, void* ctx);

    // Exits queued for any owner and not yet drained (for tests).
    static size_t pendingEverywhere();

    // Items per thread's queue.
    static constexpr size_t kCapacity = 1024;

private:
    uint64_t owner_;
};

}  // namespace vexol
