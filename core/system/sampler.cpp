#include "core/system/sampler.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include "core/debug_logger.h"
#include "core/logger/logger.h"
#include "model/session_models.h"

namespace vexol {

// One run of the sampler thread: a snapshot of the Sampler's values taken at
// start, and a stop flag of its own that a later start cannot set again.
struct Sampler::Job {
    std::string app_name;
    std::string session_id;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<ISystemCollector<DeviceSample>> collector;
    std::string name;
    std::chrono::milliseconds period{0};
    Clock clock;  // empty members mean the default clock

    std::atomic<bool> running{true};
    std::mutex wakeMutex;
    std::condition_variable wake;

    std::chrono::steady_clock::time_point now() const {
        return clock.now ? clock.now() : std::chrono::steady_clock::now();
    }

    // Sleeps for `d`, or less if the job is stopped meanwhile. The wait is
    // on an absolute deadline, so spurious and signal wake-ups resume with
    // the remaining time.
    void sleepFor(std::chrono::steady_clock::duration d) {
        if (clock.sleepFor) {
            clock.sleepFor(d);
            return;
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        wake.wait_for(lock, d, [this] { return !running.load(); });
    }

    void requestStop() {
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            running.store(false);
        }
        wake.notify_all();
    }
};

Sampler::Sampler(Clock clock) : clock_(std::move(clock)) {}

Sampler::~Sampler() { stop(); }

void Sampler::start(std::string app_name_, std::string session_id_,
                    std::shared_ptr<Logger> logger_,
                    std::shared_ptr<ISystemCollector<DeviceSample>> collector_,
                    int32_t interval_ms_, std::string name_) {
    stop();
    app_name = std::move(app_name_);
    session_id = std::move(session_id_);
    logger = std::move(logger_);
    collector = std::move(collector_);
    interval_ms = interval_ms_;
    name = std::move(name_);
    if (!logger || !collector || interval_ms <= 0) return;

    auto job = std::make_shared<Job>();
    job->app_name = app_name;
    job->session_id = session_id;
    job->logger = logger;
    job->collector = collector;
    job->name = name;
    job->period = std::chrono::milliseconds(interval_ms);
    job->clock = clock_;

    running.exchange(true);
    std::lock_guard<std::mutex> lock(mutex);
    job_ = job;
    thread = std::thread([job] { runLoop_(job); });
}

void Sampler::stop() {
    running.store(false);
    std::thread handle;
    std::shared_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handle = std::move(thread);
        job = std::move(job_);
    }
    if (job) job->requestStop();
    if (!handle.joinable()) return;
    if (handle.get_id() == std::this_thread::get_id()) {
        handle.detach();
    } else {
        handle.join();
    }
}

void Sampler::runLoop_(const std::shared_ptr<Job>& job) {
    auto next = job->now() + job->period;
    while (job->running.load()) {
        try {
            SystemSampleEvent event;
            event.pid = detail::GetPid();
            event.app = job->app_name;
            event.session_id = job->session_id;
            event.name = job->name;
            event.ts_ns = detail::GetTimestampNs();
            event.devices = job->collector->sampleAll();
            job->logger->write(model::SystemSampleModel(event));
        } catch (const std::exception& e) {
            // An exception would end the process from this thread; drop
            // this tick's record instead.
            logDebug("Sampler: sample skipped: ", e.what());
        }
        // Fixed rate: an overrunning tick is followed at once by the next,
        // until the schedule has caught up.
        auto now = job->now();
        if (now < next) job->sleepFor(next - now);
        next += job->period;
    }
}

}  // namespace vexol
