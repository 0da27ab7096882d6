#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/system/host_collector.h"

namespace vexol {
namespace {

// Every read advances busy and idle time equally. As long as calls do not
// interleave on the previous counters, every call after the first sees
// exactly half of the elapsed time busy, whatever thread makes it.
TEST(HostCollectorConcurrentTest, CallsFromManyThreadsAreSerialised) {
    std::atomic<uint64_t> reads{0};
    HostCollector collector([&reads](std::string& line) {
        uint64_t n = reads.fetch_add(1) + 1;
        line = "cpu  " + std::to_string(n * 10) + " 0 0 " + std::to_string(n * 10) + " 0 0 0 0";
        return true;
    });
    EXPECT_DOUBLE_EQ(collector.sampleCpu(), 50.0);

    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                if (collector.sampleCpu() != 50.0) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(collector.previous().user, (kThreads * kCalls + 1) * 10u);
}

}  // namespace
}  // namespace vexol
