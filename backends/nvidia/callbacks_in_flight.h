#pragma once
// Which threads are inside our CUPTI callback right now. CUPTI's unsubscribe
// does not wait for callbacks running on other threads, so shutdown waits
// for them itself; the count must not live in the backend, which a late
// callback may find gone.
//
// Each thread counts in a slot of its own (claimed at its first callback,
// given back when it ends), so a callback touches no cache line another
// thread writes: entering is one store to the thread's slot, and the closing
// side reads every slot.

#include <atomic>
#include <cstdint>

#include "core/thread_local_address.h"

namespace vexol {

// What a thread keeps across its callbacks, reached with one thread-local
// access per callback (each costs a call into the dynamic linker in a shared
// library).
struct CallbackThreadState {
    void* slot = nullptr;  // the thread's counting slot, claimed at its first callback
    std::atomic<int>* depth_counter = nullptr;  // the slot's count (null: not claimed, or given back)
    bool gone = false;     // the slot was given back: the thread is ending
    int depth = 0;         // callbacks of this thread running now
    uint64_t catch_up_seen = 0;  // see setThreadCatchUpHook
};

namespace detail {
// Constant-initialised and trivially destructible: reached without the
// thread-local wrapper call a dynamically initialised one takes.
extern thread_local constinit CallbackThreadState t_callbackThread;
// The first callback of a thread (which claims its slot), and callbacks after
// the thread gave its slot back (counted process-wide): returns the counter
// entered, depth stored; *late when it is the process-wide one.
std::atomic<int>* enterCallbackSlowly(CallbackThreadState& ts, int depth, bool* late);
}  // namespace detail

// Counts the calling thread in for its lifetime. Inline: it runs at every
// callback, and its usual path is a thread-local access and two stores.
class CallbackInFlight {
public:
    CallbackInFlight() : state_(&threadLocalOnce(detail::t_callbackThread)) {
        const int depth = ++state_->depth;
        counter_ = state_->depth_counter;
        if (counter_ == nullptr) {
            counter_ = detail::enterCallbackSlowly(*state_, depth, &late_);
            return;
        }
        // Only this thread writes its slot. Sequentially consistent: this
        // store and the closed mark's load after it (callbacksClosedTo) pair
        // with closeCallbacksTo's store of the mark and its loads of every
        // slot, so that either side sees the other (a store-load order,
        // which release and acquire do not give).
        counter_->store(depth, std::memory_order_seq_cst);
    }
    ~CallbackInFlight() {
        const int depth = --state_->depth;
        // Release: what the callback did to the backend happens before the
        // closing side's (sequentially consistent, so acquiring) read of
        // the count that lets it go on.
        if (late_) {
            counter_->fetch_sub(1, std::memory_order_release);
        } else {
            counter_->store(depth, std::memory_order_release);
        }
    }
    CallbackInFlight(const CallbackInFlight&) = delete;
    CallbackInFlight& operator=(const CallbackInFlight&) = delete;

    // The thread was inside a callback already (a CUDA call our handlers made).
    bool nested() const { return state_->depth > 1; }
    CallbackThreadState& thread() const { return *state_; }

private:
    CallbackThreadState* state_;
    std::atomic<int>* counter_;
    bool late_ = false;
};

// The entering callback's side of the hand-over with closeCallbacksTo: true
// when `closed` was closed before this thread counted itself in (it then
// leaves the backend alone). Call inside a CallbackInFlight.
bool callbacksClosedTo(const void* target);

// Marks `target` closed (no callback that counts itself in from now on
// touches it), then waits until no callback of another thread is still
// running. Either a callback sees the mark, or the wait sees the callback.
void closeCallbacksTo(const void* target);
// Forgets a closed mark for `target` (a new backend in the same place).
void reopenCallbacksTo(const void* target);

// Callbacks running on other threads than the caller's (for tests).
int callbacksInFlightElsewhere();

// After fork() in the child: the other threads' callbacks never end there.
void resetCallbacksInFlightInChild();

}  // namespace vexol
