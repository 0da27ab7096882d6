#pragma once
// A thread that writes one system_sample record per period while it runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/system/system_collector.h"
#include "model/events.h"

namespace vexol {

class Logger;

class Sampler {
public:
    // The time source of the schedule. The default is the monotonic clock
    // with a sleep that stop() cuts short; tests substitute a scripted clock.
    struct Clock {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::steady_clock::duration)> sleepFor;
    };

    Sampler() = default;
    explicit Sampler(Clock clock);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // Stops any running thread, keeps the new values, and starts a thread
    // when there is a logger, a collector and a positive period.
    void start(std::string app_name, std::string session_id, std::shared_ptr<Logger> logger,
               std::shared_ptr<ISystemCollector<DeviceSample>> collector, int32_t interval_ms,
               std::string name);

    // Safe at any time, repeatedly, from any thread including the sampler's
    // own (which is then detached and leaves at the start of its next tick).
    void stop();

    bool isRunning() const { return running.load(); }

private:
    struct Job;
    static void runLoop_(const std::shared_ptr<Job>& job);

    std::atomic<bool> running{false};
    std::mutex mutex;  // guards `thread` and `job_` while they are replaced
    std::thread thread;
    std::string app_name;
    std::string session_id;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<ISystemCollector<DeviceSample>> collector;
    std::string name;
    int32_t interval_ms = 0;

    Clock clock_;
    // What the running thread works from. The thread holds its own reference
    // and never touches the Sampler, so a thread detached by a stop from
    // within may finish its tick after a restart or after the Sampler is gone.
    std::shared_ptr<Job> job_;
};

}  // namespace vexol
