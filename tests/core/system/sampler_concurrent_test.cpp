#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/logger.h"
#include "core/system/sampler.h"

namespace vexol {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class CountingCollector : public ISystemCollector<DeviceSample> {
public:
    std::vector<DeviceSample> sampleAll() override {
        int tick = ticks.fetch_add(1) + 1;
        if (onTick) onTick(tick);
        return {};
    }
    std::atomic<int> ticks{0};
    std::function<void(int)> onTick;
};

bool waitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(20000)) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

class SamplerConcurrentTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vexol_sampler_XXXXXX";
        dir_ = mkdtemp(pattern);
        logger_ = std::make_shared<Logger>();
        ASSERT_TRUE(logger_->open({dir_ + "/run.log"}));
    }
    void TearDown() override {
        logger_->close();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::shared_ptr<Logger> logger_;
};

// stop() from inside a tick detaches the sampler thread, which then leaves;
// a later start must not revive it next to the new thread.
TEST_F(SamplerConcurrentTest, StopFromTheSamplerThreadDetachesIt) {
    Sampler sampler;
    auto first = std::make_shared<CountingCollector>();
    std::atomic<bool> stopReturned{false};
    first->onTick = [&](int tick) {
        if (tick == 2) {
            sampler.stop();
            stopReturned = true;
        }
    };
    std::weak_ptr<CountingCollector> firstAlive = first;
    sampler.start("app", "s", logger_, first, 5, "n");
    ASSERT_TRUE(waitFor([&] { return stopReturned.load(); }));
    EXPECT_FALSE(sampler.isRunning());

    auto second = std::make_shared<CountingCollector>();
    sampler.start("app", "s", logger_, second, 5, "n");
    first.reset();
    // Once the Sampler's own reference is replaced, only the detached thread
    // keeps the first collector; it lets go when the thread ends.
    ASSERT_TRUE(waitFor([&] { return firstAlive.expired(); }));
    ASSERT_TRUE(waitFor([&] { return second->ticks.load() >= 3; }));
    sampler.stop();
    EXPECT_FALSE(sampler.isRunning());
}

// The thread destroys its own Sampler (as a runtime torn down from inside a
// sample would). The detached thread must not touch the freed object.
TEST_F(SamplerConcurrentTest, SamplerDestroyedFromItsOwnThread) {
    auto sampler = std::make_shared<Sampler>();
    auto collector = std::make_shared<CountingCollector>();
    std::weak_ptr<CountingCollector> alive = collector;
    std::atomic<bool> destroyed{false};
    collector->onTick = [&](int tick) {
        if (tick == 2) {
            std::shared_ptr<Sampler> self = std::atomic_exchange(&sampler, {});
            self.reset();
            destroyed = true;
        }
    };
    std::atomic_load(&sampler)->start("app", "s", logger_, collector, 5, "n");
    collector.reset();
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
    ASSERT_TRUE(waitFor([&] { return alive.expired(); }));
}

TEST_F(SamplerConcurrentTest, ConcurrentStopsJoinOnce) {
    for (int round = 0; round < 20; ++round) {
        Sampler sampler;
        auto collector = std::make_shared<CountingCollector>();
        sampler.start("app", "s", logger_, collector, 1, "n");
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { sampler.stop(); });
        for (std::thread& t : stoppers) t.join();
        EXPECT_FALSE(sampler.isRunning());
        int ticks = collector->ticks.load();
        std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(collector->ticks.load(), ticks) << "ticks after stop returned";
    }
}

// A long period must not hold up stop (and so shutdown) for a whole period.
// The period is an hour so that the bound on stop can be generous: a busy
// machine may delay the woken thread, but never by most of a minute.
TEST_F(SamplerConcurrentTest, StopDoesNotWaitOutALongPeriod) {
    Sampler sampler;
    auto collector = std::make_shared<CountingCollector>();
    sampler.start("app", "s", logger_, collector, 3'600'000, "n");
    ASSERT_TRUE(waitFor([&] { return collector->ticks.load() >= 1; }));
    auto t0 = Clock::now();
    sampler.stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(collector->ticks.load(), 1);
}

TEST_F(SamplerConcurrentTest, RestartReplacesTheRunningThread) {
    Sampler sampler;
    auto first = std::make_shared<CountingCollector>();
    auto second = std::make_shared<CountingCollector>();
    sampler.start("app", "s", logger_, first, 2, "n");
    ASSERT_TRUE(waitFor([&] { return first->ticks.load() >= 2; }));
    sampler.start("app", "s", logger_, second, 2, "n");
    int firstTicks = first->ticks.load();
    ASSERT_TRUE(waitFor([&] { return second->ticks.load() >= 3; }));
    EXPECT_EQ(first->ticks.load(), firstTicks);
    // The destructor stops the second thread.
}

}  // namespace
}  // namespace vexol
