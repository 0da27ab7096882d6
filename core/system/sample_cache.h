#pragma once
// The most recent host and device samples, refreshed on a thread of its own.
//
// Records carry a host sample (CPU load, memory) and a device list. Taking
// them costs tens of microseconds (/proc/stat, sysinfo) to hundreds (a
// device-management query), far more than writing the record itself. So
// application threads never take them: they read the latest published
// sample, and one refresher thread keeps it current.
//
// Interface
// - Sources: where samples come from. `host` is required for a host sample
//   (without it the host sample stays all zero); `devices` is optional (then
//   the device list stays empty). Both are called on the refresher thread
//   only (or by refreshHost/refreshDevices), never concurrently with
//   themselves, so they need no locking of their own. They must not throw
//   out; an exception leaves the previous sample in place.
// - Periods:
//   * host: every `hostPeriod` (10 ms) while records read it, at least every
//     `idlePeriod` (100 ms) when nobody has read the last one. Refreshes are
//     never closer than `hostPeriod`, so a CPU load figure always covers at
//     least that long.
//   * devices: every `devicePeriod` (100 ms) after the previous refresh
//     ended, whether read or not, on a thread of its own (a slow device
//     source never delays a host sample).
// - host(): the latest host sample. Wait-free for practical purposes: a few
//   atomic loads, retried only while a refresh is being published. Never
//   blocks on a source.
// - devices(): the latest device list, shared and immutable. Takes a short
//   lock to copy a shared pointer; never blocks on a source.
// - start(): publishes a first host sample on the calling thread, then
//   starts the refreshers; the first device list comes from the device
//   refresher (empty until then). stop() (also run by the destructor) ends it;
//   afterwards host() and devices() keep returning the last samples.
// - refreshHost()/refreshDevices(): take and publish one sample now, on the
//   calling thread. For a cache that was never started (tests, tools) and
//   for the refresher itself.
// - devicesServed(): a non-empty device list has been handed out by
//   devices(), so some record carries device telemetry.
// - awaitFreshDevices(): asks the device refresher for a sample now and waits
//   for it, at most `devicePatience` (250 ms). False when none came in time,
//   or no refresher runs. For the end of a session none of whose records
//   carried a device list yet: a short run, or one whose refresher was
//   starved, would otherwise say nothing of its devices.
//
// Thread safety: host() and devices() from any number of threads at any
// time; start, stop and awaitFreshDevices from one thread at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/events.h"

namespace vexol {

class SampleCache {
public:
    struct Sources {
        std::function<HostSample()> host;
        std::function<std::vector<DeviceSample>()> devices;
    };
    struct Periods {
        std::chrono::milliseconds hostPeriod{10};
        std::chrono::milliseconds idlePeriod{100};
        std::chrono::milliseconds devicePeriod{100};
        std::chrono::milliseconds devicePatience{250};
    };
    using DeviceList = std::shared_ptr<const std::vector<DeviceSample>>;

    explicit SampleCache(Sources sources);
    SampleCache(Sources sources, Periods periods);
    ~SampleCache();
    SampleCache(const SampleCache&) = delete;
    SampleCache& operator=(const SampleCache&) = delete;

    void start();
    void stop();

    HostSample host() const;
    DeviceList devices() const;

    void refreshHost();
    void refreshDevices();

    bool devicesServed() const { return devicesServed_.load(std::memory_order_relaxed); }
    bool awaitFreshDevices();

    // Host samples taken so far (tests check that reads never take one).
    uint64_t hostRefreshes() const { return hostRefreshes_.load(std::memory_order_relaxed); }

private:
    void publishHost(const HostSample& sample);
    void run();
    void runDevices();

    const Sources sources_;
    const Periods periods_;

    // The host sample behind a sequence lock: odd while being replaced.
    std::atomic<uint64_t> hostSeq_{0};
    std::atomic<double> cpuPct_{0.0};
    std::atomic<uint64_t> ramUsedMib_{0};
    std::atomic<uint64_t> ramTotalMib_{0};
    std::atomic<uint64_t> hostRefreshes_{0};
    // Set by a refresh, cleared by the first read after it: an unread sample
    // lets the refresher slow down to idlePeriod.
    mutable std::atomic<bool> hostUnread_{false};

    mutable std::mutex devicesMutex_;  // guards devices_ while it is replaced
    DeviceList devices_;
    mutable std::atomic<bool> devicesServed_{false};

    std::mutex refreshMutex_;         // one host source call at a time
    std::mutex devicesRefreshMutex_;  // one device source call at a time

    std::mutex runMutex_;  // guards stopping_, the device counts and the refreshers' waits
    std::condition_variable wake_;
    bool stopping_ = false;
    // Device refreshes the refresher finished, and whether one is wanted now
    // (awaitFreshDevices); both under runMutex_.
    std::condition_variable devicesWake_;
    std::condition_variable devicesDone_;
    uint64_t deviceRefreshesDone_ = 0;
    bool devicesWanted_ = false;
    std::thread thread_;
    std::thread devicesThread_;
};

}  // namespace vexol
