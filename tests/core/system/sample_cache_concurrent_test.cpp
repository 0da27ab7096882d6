#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/system/sample_cache.h"

namespace vexol {
namespace {

// Each published sample carries one number in all three fields, so a reader
// that saw fields of two different refreshes would notice.
HostSample uniform(uint64_t n) {
    HostSample s;
    s.cpu_pct = static_cast<double>(n);
    s.ram_used_mib = n;
    s.ram_total_mib = n;
    return s;
}

bool torn(const HostSample& s) {
    return s.ram_used_mib != s.ram_total_mib || s.cpu_pct != static_cast<double>(s.ram_used_mib);
}

TEST(SampleCacheConcurrentTest, ReadersNeverSeeAHalfPublishedSample) {
    std::atomic<uint64_t> n{0};
    SampleCache cache({[&n] { return uniform(n.fetch_add(1) + 1); },
                       [&n] { return std::vector<DeviceSample>(n.load() % 3); }});
    cache.refreshHost();

    std::atomic<bool> done{false};
    std::atomic<int> tornReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                HostSample s = cache.host();
                if (torn(s) || s.ram_used_mib < last) tornReads.fetch_add(1);
                last = s.ram_used_mib;
                (void)cache.devices()->size();
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        cache.refreshHost();
        if (i % 16 == 0) cache.refreshDevices();
    }
    done.store(true);
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(tornReads.load(), 0);
}

// The background refresher keeps publishing while records read; no timing
// is asserted, only that refreshes arrive and every read is whole.
TEST(SampleCacheConcurrentTest, RefresherRunsAlongsideReaders) {
    std::atomic<uint64_t> n{0};
    SampleCache::Periods fast;
    fast.hostPeriod = std::chrono::milliseconds(1);
    fast.idlePeriod = std::chrono::milliseconds(2);
    fast.devicePeriod = std::chrono::milliseconds(1);
    SampleCache cache({[&n] { return uniform(n.fetch_add(1) + 1); },
                       [] { return std::vector<DeviceSample>(1); }},
                      fast);
    cache.start();
    std::atomic<int> tornReads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (cache.hostRefreshes() < 5) {
                if (torn(cache.host())) tornReads.fetch_add(1);
                if (cache.devices()->size() > 1) tornReads.fetch_add(1);  // empty before the first
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& r : readers) r.join();
    cache.stop();
    EXPECT_EQ(tornReads.load(), 0);
    EXPECT_EQ(cache.host().ram_used_mib, cache.hostRefreshes());
}

// A device source as slow as NVML's PCIe counters on many boards holds up
// neither start() nor the host sample: the host keeps refreshing while a
// device refresh is stuck.
TEST(SampleCacheConcurrentTest, ASlowDeviceSourceDoesNotStarveTheHostSample) {
    std::atomic<uint64_t> n{0};
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> deviceEntered{false};
    SampleCache::Periods fast;
    fast.hostPeriod = std::chrono::milliseconds(1);
    fast.idlePeriod = std::chrono::milliseconds(1);
    SampleCache cache({[&n] { return uniform(n.fetch_add(1) + 1); },
                       [&] {
                           deviceEntered.store(true);
                           std::unique_lock<std::mutex> lock(gate);
                           opened.wait(lock, [&] { return open; });
                           return std::vector<DeviceSample>(1);
                       }},
                      fast);
    cache.start();  // returns although the device source is blocked
    while (!deviceEntered.load()) std::this_thread::yield();
    const uint64_t before = cache.hostRefreshes();
    while (cache.hostRefreshes() < before + 3) (void)cache.host();
    EXPECT_TRUE(cache.devices()->empty());
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    cache.stop();
    EXPECT_EQ(cache.devices()->size(), 1u);
}

// A device source that answers only once opened, and counts its calls.
struct HeldDevices {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
    std::function<std::vector<DeviceSample>()> source() {
        return [this] {
            calls.fetch_add(1);
            std::unique_lock<std::mutex> lock(mutex);
            opened.wait(lock, [this] { return open; });
            return std::vector<DeviceSample>(1);
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// The end of a session whose records never carried a device list waits for
// the refresher's sample, even one already under way, but only so long.
TEST(SampleCacheConcurrentTest, AwaitingFreshDevicesGetsTheRefreshersSampleOrGivesUp) {
    HeldDevices held;
    SampleCache::Periods patient;
    patient.devicePeriod = std::chrono::hours(1);  // no second refresh of its own
    patient.devicePatience = std::chrono::hours(1);
    SampleCache cache({{}, held.source()}, patient);
    EXPECT_FALSE(cache.awaitFreshDevices());  // no refresher yet
    cache.start();
    while (held.calls.load() == 0) std::this_thread::yield();
    std::thread releaser([&] { held.release(); });
    EXPECT_TRUE(cache.awaitFreshDevices());
    releaser.join();
    EXPECT_EQ(cache.devices()->size(), 1u);
    // Asked again, the refresher samples at once rather than after its period.
    const int calls = held.calls.load();
    EXPECT_TRUE(cache.awaitFreshDevices());
    EXPECT_EQ(held.calls.load(), calls + 1);
    cache.stop();
    EXPECT_FALSE(cache.awaitFreshDevices());  // stopped

    HeldDevices stuck;
    SampleCache::Periods impatient;
    impatient.devicePatience = std::chrono::milliseconds(1);
    SampleCache starved({{}, stuck.source()}, impatient);
    starved.start();
    EXPECT_FALSE(starved.awaitFreshDevices());
    stuck.release();
    starved.stop();
}

TEST(SampleCacheConcurrentTest, DevicesCountAsServedOnceAListWithDevicesIsHandedOut) {
    std::atomic<size_t> devices{0};
    SampleCache cache({{}, [&] { return std::vector<DeviceSample>(devices.load()); }});
    cache.refreshDevices();
    (void)cache.devices();
    EXPECT_FALSE(cache.devicesServed());  // an empty list says nothing
    devices = 2;
    cache.refreshDevices();
    EXPECT_FALSE(cache.devicesServed());  // refreshed, but no record carried it yet
    EXPECT_EQ(cache.devices()->size(), 2u);
    EXPECT_TRUE(cache.devicesServed());
}

}  // namespace
}  // namespace vexol
