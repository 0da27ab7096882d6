#include "core/system/sample_cache.h"

#include <algorithm>
#include <utility>

namespace vexol {

namespace {

// Made when the library loads rather than on first use: a first use another
// thread is in the middle of when the application forks could never finish
// in the child. Never destroyed: a session may still start during exit.
const SampleCache::DeviceList* const g_emptyDeviceList =
    new SampleCache::DeviceList(std::make_shared<const std::vector<DeviceSample>>());

SampleCache::DeviceList emptyDeviceList() { return *g_emptyDeviceList; }

}  // namespace

SampleCache::SampleCache(Sources sources) : SampleCache(std::move(sources), Periods{}) {}

SampleCache::SampleCache(Sources sources, Periods periods)
    : sources_(std::move(sources)), periods_(periods), devices_(emptyDeviceList()) {}

SampleCache::~SampleCache() { stop(); }

void SampleCache::start() {
    if (thread_.joinable() || devicesThread_.joinable()) return;
    refreshHost();
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        stopping_ = false;
    }
    try {
        thread_ = std::thread([this] { run(); });
        // Device queries can take tens of milliseconds each (NVML's PCIe
        // counters), so they run on a thread of their own, first sample
        // included: neither the starting thread nor the host sample waits.
        if (sources_.devices) devicesThread_ = std::thread([this] { runDevices(); });
    } catch (...) {
        // No thread to spare: records keep the first samples rather than
        // the application paying for fresh ones.
    }
}

void SampleCache::stop() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    devicesWake_.notify_all();
    devicesDone_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (devicesThread_.joinable()) devicesThread_.join();
}

HostSample SampleCache::host() const {
    HostSample sample;
    for (;;) {
        const uint64_t before = hostSeq_.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            // A refresh is publishing, which takes nanoseconds unless its
            // thread was preempted half-way; let it finish.
            std::this_thread::yield();
            continue;
        }
        // Acquire loads keep the second sequence read after the fields.
        sample.cpu_pct = cpuPct_.load(std::memory_order_acquire);
        sample.ram_used_mib = ramUsedMib_.load(std::memory_order_acquire);
        sample.ram_total_mib = ramTotalMib_.load(std::memory_order_acquire);
        if (hostSeq_.load(std::memory_order_relaxed) == before) break;
    }
    // Written once per refresh at most, so readers do not fight over the line.
    if (hostUnread_.load(std::memory_order_relaxed)) hostUnread_.store(false, std::memory_order_relaxed);
    return sample;
}

SampleCache::DeviceList SampleCache::devices() const {
    DeviceList list;
    {
        std::lock_guard<std::mutex> lock(devicesMutex_);
        list = devices_;
    }
    // Written once, so readers do not fight over the line.
    if (!list->empty() && !devicesServed_.load(std::memory_order_relaxed))
        devicesServed_.store(true, std::memory_order_relaxed);
    return list;
}

bool SampleCache::awaitFreshDevices() {
    std::unique_lock<std::mutex> lock(runMutex_);
    if (!devicesThread_.joinable() || stopping_) return false;
    const uint64_t before = deviceRefreshesDone_;
    devicesWanted_ = true;
    devicesWake_.notify_all();
    // One that began before the call counts too: it is the sample the
    // caller is missing.
    return devicesDone_.wait_for(lock, periods_.devicePatience,
                                 [&] { return deviceRefreshesDone_ != before || stopping_; }) &&
           deviceRefreshesDone_ != before;
}

void SampleCache::publishHost(const HostSample& sample) {
    const uint64_t seq = hostSeq_.load(std::memory_order_relaxed);
    hostSeq_.store(seq + 1, std::memory_order_relaxed);
    // Release stores keep the odd sequence visible before any new field.
    cpuPct_.store(sample.cpu_pct, std::memory_order_release);
    ramUsedMib_.store(sample.ram_used_mib, std::memory_order_release);
    ramTotalMib_.store(sample.ram_total_mib, std::memory_order_release);
    hostSeq_.store(seq + 2, std::memory_order_release);
}

void SampleCache::refreshHost() {
    if (!sources_.host) return;
    std::lock_guard<std::mutex> lock(refreshMutex_);
    try {
        publishHost(sources_.host());
    } catch (...) {
        return;  // the previous sample stays
    }
    hostRefreshes_.fetch_add(1, std::memory_order_relaxed);
    hostUnread_.store(true, std::memory_order_relaxed);
}

void SampleCache::refreshDevices() {
    if (!sources_.devices) return;
    std::lock_guard<std::mutex> lock(devicesRefreshMutex_);
    DeviceList fresh;
    try {
        fresh = std::make_shared<const std::vector<DeviceSample>>(sources_.devices());
    } catch (...) {
        return;
    }
    DeviceList old;
    {
        std::lock_guard<std::mutex> swap(devicesMutex_);
        old = std::exchange(devices_, std::move(fresh));
    }
    // `old` is freed here, outside the readers' lock.
}

void SampleCache::runDevices() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(runMutex_);
    while (!stopping_) {
        lock.unlock();
        refreshDevices();
        lock.lock();
        ++deviceRefreshesDone_;
        devicesWanted_ = false;  // whoever wanted one takes this one
        devicesDone_.notify_all();
        devicesWake_.wait_until(lock, Clock::now() + periods_.devicePeriod,
                                [this] { return stopping_ || devicesWanted_; });
    }
}

void SampleCache::run() {
    using Clock = std::chrono::steady_clock;
    const auto never = Clock::time_point::max();
    Clock::time_point lastHost = Clock::now();

    std::unique_lock<std::mutex> lock(runMutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        const bool unread = hostUnread_.load(std::memory_order_relaxed);
        const Clock::time_point hostDue =
            sources_.host ? lastHost + (unread ? periods_.idlePeriod : periods_.hostPeriod) : never;
        if (now >= hostDue) {
            lastHost = now;
            lock.unlock();
            refreshHost();
            lock.lock();
            continue;
        }
        const Clock::time_point next = hostDue;
        if (next == never) {
            wake_.wait(lock, [this] { return stopping_; });
        } else {
            wake_.wait_until(lock, next, [this] { return stopping_; });
        }
    }
}

}  // namespace vexol
