#include "backends/nvidia/launch_join_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vexol {
namespace {

using After = LaunchJoinTable::After;

// Launching threads put, alias and exit their calls while a completing
// thread joins their records by the driver call's id: every record finds
// its entry once, with the enter and exit times its launch wrote. Exits
// settled at once, or queued on their thread (exitLater, without a lock)
// and applied by the completing thread before it joins.
class LaunchJoinTableConcurrentTest : public ::testing::TestWithParam<bool> {};

TEST_P(LaunchJoinTableConcurrentTest, LaunchesAndCompletionsMeetWithoutLoss) {
    const bool queued = GetParam();
    LaunchJoinTable t;
    constexpr int kThreads = 4;
    constexpr uint64_t kCalls = 5000;
    std::vector<std::atomic<uint64_t>> last(kThreads);
    std::vector<std::thread> apps;
    for (int th = 0; th < kThreads; ++th) {
        apps.emplace_back([&, th] {
            for (uint64_t i = 0; i < kCalls; ++i) {
                const uint64_t corr = (th * kCalls + i) * 2 + 2;  // runtime id; corr + 1 the driver's
                LaunchMeta m;
                m.api_enter_ns = static_cast<int64_t>(corr);
                t.put(corr, m);
                t.alias(corr, corr + 1);
                const int64_t exitNs = static_cast<int64_t>(corr) + 1;
                if (!queued || !t.exitLater(corr, exitNs)) t.exit(corr, exitNs, false);
                last[th].store(i + 1, std::memory_order_release);
            }
        });
    }
    uint64_t joined = 0;
    std::vector<uint64_t> next(kThreads, 0);
    while (joined < kThreads * kCalls) {
        for (int th = 0; th < kThreads; ++th) {
            const uint64_t ready = last[th].load(std::memory_order_acquire);
            if (queued) EXPECT_TRUE(t.applyQueuedExits().empty());  // no record waited
            for (; next[th] < ready; ++next[th]) {
                const uint64_t corr = (th * kCalls + next[th]) * 2 + 2;
                bool ok = false;
                t.join(corr + 1, [&](LaunchMeta& m) {
                    ok = m.api_enter_ns == static_cast<int64_t>(corr) && m.api_exit_ns == m.api_enter_ns + 1;
                    return After::Consume;
                });
                ASSERT_TRUE(ok) << corr;
                ++joined;
            }
        }
    }
    for (auto& a : apps) a.join();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.refused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Exits, LaunchJoinTableConcurrentTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Queued" : "Settled"; });

}  // namespace
}  // namespace vexol
