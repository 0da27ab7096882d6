/*
 * Exercises a cache that serves host and device samples from the last refresh, keeps them when a
 * source throws, and can refresh from a background thread between start and stop. The sources are
 * lambdas that count their calls, so each expected value follows from how many refreshes have
 * succeeded. Tests that call the refresh methods themselves are deterministic; the one that starts
 * the refresher with sources waits on an atomic counter, because the device source then runs on
 * another thread.
 */
#include "core/system/sample_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vexol {
namespace {

// A host source whose n-th sample carries n in every field, and which can be
// told to throw.
struct CountingHost {
    // Counts successful samples only, because the throw comes before the increment.
    int calls = 0;
    bool fail = false;
    // The lambda captures this, so the host must outlive the cache using it; the tests declare it
    // first.
    std::function<HostSample()> source() {
        return [this] {
            if (fail) throw std::runtime_error("source down");
            ++calls;
            HostSample s;
            s.cpu_pct = calls;
            s.ram_used_mib = static_cast<uint64_t>(calls);
            s.ram_total_mib = static_cast<uint64_t>(calls) * 10;
            return s;
        };
    }
};

DeviceSample deviceNamed(const char* name) {
    DeviceSample d;
    d.name = name;
    return d;
}

TEST(SampleCacheTest, ReadsServeTheLastRefreshWithoutCallingTheSource) {
    CountingHost host;
    SampleCache cache({host.source(), {}});
    EXPECT_EQ(cache.host().ram_total_mib, 0u);  // nothing published yet
    ASSERT_NE(cache.devices(), nullptr);
    EXPECT_TRUE(cache.devices()->empty());

    cache.refreshHost();
    for (int i = 0; i < 1000; ++i) {
        HostSample s = cache.host();
        ASSERT_EQ(s.cpu_pct, 1.0);
        ASSERT_EQ(s.ram_used_mib, 1u);
        ASSERT_EQ(s.ram_total_mib, 10u);
    }
    EXPECT_EQ(host.calls, 1);
    EXPECT_EQ(cache.hostRefreshes(), 1u);

    cache.refreshHost();
    EXPECT_EQ(cache.host().ram_total_mib, 20u);
}

TEST(SampleCacheTest, FailingSourceKeepsThePreviousSample) {
    CountingHost host;
    int deviceCalls = 0;
    bool devicesFail = false;
    SampleCache cache({host.source(), [&] {
                           if (devicesFail) throw std::runtime_error("query failed");
                           ++deviceCalls;
                           return std::vector<DeviceSample>{deviceNamed("gpu0")};
                       }});
    cache.refreshHost();
    cache.refreshDevices();
    // Both sources fail only after one good refresh, so there is an earlier sample to keep.
    host.fail = true;
    devicesFail = true;
    cache.refreshHost();
    cache.refreshDevices();
    EXPECT_EQ(cache.host().ram_used_mib, 1u);
    ASSERT_EQ(cache.devices()->size(), 1u);
    EXPECT_EQ(cache.devices()->front().name, "gpu0");
    // The failed refresh is not counted.
    EXPECT_EQ(cache.hostRefreshes(), 1u);
}

TEST(SampleCacheTest, DeviceListHeldByAReaderOutlivesARefresh) {
    int round = 0;
    SampleCache cache({{}, [&] {
                           ++round;
                           // Round n returns n entries, so a list's size tells which refresh
                           // produced it.
                           return std::vector<DeviceSample>(static_cast<size_t>(round), deviceNamed("gpu"));
                       }});
    cache.refreshDevices();
    // Holds the first list across the next refresh. If refreshing changed the list in place, held
    // would grow to 2 entries.
    SampleCache::DeviceList held = cache.devices();
    cache.refreshDevices();
    EXPECT_EQ(held->size(), 1u);
    EXPECT_EQ(cache.devices()->size(), 2u);
    // Without a host source the host sample stays all zero.
    cache.refreshHost();
    EXPECT_EQ(cache.host().ram_total_mib, 0u);
}

TEST(SampleCacheTest, StartPublishesTheHostBeforeReturningAndStopKeepsTheLastSample) {
    CountingHost host;
    std::atomic<int> deviceCalls{0};
    SampleCache cache({host.source(), [&] {
                           deviceCalls.fetch_add(1);
                           return std::vector<DeviceSample>{deviceNamed("gpu0")};
                       }});
    cache.start();
    // At least 1 rather than exactly 1, since the refresher may already have sampled again.
    EXPECT_GE(cache.host().ram_used_mib, 1u);
    // The first device list comes from the refresher, never the caller.
    while (deviceCalls.load() == 0) std::this_thread::yield();
    // The counter rises inside the source, before its list is returned, so the size check below
    // relies on stop letting a refresh in progress publish.
    cache.stop();
    EXPECT_EQ(cache.devices()->size(), 1u);
    cache.stop();
    cache.stop();  // repeated stops are harmless
    // Read after stop, so no refresh can fall between this count and the sample. The n-th sample
    // carries n, so three refreshes would give 3 on both sides.
    const uint64_t refreshes = cache.hostRefreshes();
    EXPECT_EQ(cache.host().ram_used_mib, refreshes);
}

TEST(SampleCacheTest, StopWithoutStartAndWithoutSources) {
    SampleCache cache(SampleCache::Sources{});
    cache.stop();
    cache.start();  // nothing to refresh: the refresher just waits for stop
    cache.stop();
    EXPECT_EQ(cache.hostRefreshes(), 0u);
}

}  // namespace
}  // namespace vexol
