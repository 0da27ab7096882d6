/*
 * A mutex-guarded queue feeds one worker thread: post() appends and signals, run_() pops and
 * executes, and drain() raises stopping_ and joins.
 */
#include "backends/nvidia/engine/sample_emitter.h"

#include <system_error>
#include <utility>

#include "core/monitor_overhead.h"

namespace vexol {

void SampleEmitter::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            try {
                // An earlier drain() leaves this true, which would make the new thread return at
                // its first empty queue.
                stopping_ = false;
                thread_ = std::thread([this] { run_(); });
            } catch (const std::system_error&) {
                // No thread to be had: the caller does the work itself.
            }
        }
        if (thread_.joinable()) {
            jobs_.push_back(std::move(job));
            wake_.notify_one();
            return;
        }
    }
    job();
}

void SampleEmitter::drain() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) return;
        stopping_ = true;
        wake_.notify_one();
    }
    // Joined with mutex_ released, since run_() needs it to take the remaining jobs.
    thread_.join();
}

void SampleEmitter::run_() {
    detail::markMonitorThread();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Stopping alone does not end the loop: with three jobs queued at drain(), all three run
        // first.
        if (jobs_.empty()) return;  // stopping, and everything done
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Released so that post() can queue more while this job runs.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace vexol
