#pragma once
// The PC sampling engine's own thread: what a scope end collected is turned
// into samples here (each instruction's source line, the records, their way
// into the ring), so the application thread whose scope ended is held only
// for CUPTI's calls. Jobs run one at a time, in the order they were posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexol {

class SampleEmitter {
public:
    SampleEmitter() = default;
    ~SampleEmitter() { drain(); }
    SampleEmitter(const SampleEmitter&) = delete;
    SampleEmitter& operator=(const SampleEmitter&) = delete;

    // Runs job on the emitter's thread (started on first use), or on the
    // calling thread when no thread can be started.
    void post(std::function<void()> job);

    // Runs every job posted so far and ends the thread (a later post starts
    // another).
    void drain();

private:
    void run_();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;  // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::thread thread_;
};

}  // namespace vexol
