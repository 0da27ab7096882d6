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

namespace vexol {

// What a thread keeps across its callbacks, reached with one thread-local
// access per callback (each costs a call into the dynamic linker in a shared
// library).
struct CallbackThreadState {
    void* slot = nullptr;  // the thread's counting slot, claimed at its first callback
    bool gone = false;     // the slot was given back: the thread is ending
    int depth = 0;         // callbacks of this thread running now
    uint64_t catch_up_seen = 0;  // see setThreadCatchUpHook
};

// Counts the calling thread in for its lifetime.
class CallbackInFlight {
public:
    CallbackInFlight();
    ~CallbackInFlight();
    CallbackInFlight(const CallbackInFlight&) = delete;
    CallbackInFlight& operator=(const CallbackInFlight&) = delete;

    // The thread was inside a callback already (a CUDA call our handlers made).
    bool nested() const { return state_->depth > 1; }
    CallbackThreadState& thread() const { return *state_; }

private:
    CallbackThreadState* state_;
    std::atomic<int>* counter_;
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
