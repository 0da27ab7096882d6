#include "core/system/sampler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/logger.h"

namespace vexol {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vexol_sampler_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> readLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A scripted monotonic clock: time moves only when the sampler sleeps or a
// tick says it took a while.
struct FakeTime {
    std::mutex mutex;
    Clock::time_point now{};
    std::vector<long> sleepsMs;

    void advance(Clock::duration d) {
        std::lock_guard<std::mutex> lock(mutex);
        now += d;
    }
    long sinceStartMs() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::chrono::duration_cast<milliseconds>(now - Clock::time_point{}).count();
    }
    Sampler::Clock clock() {
        return {[this] {
                    std::lock_guard<std::mutex> lock(mutex);
                    return now;
                },
                [this](Clock::duration d) {
                    std::lock_guard<std::mutex> lock(mutex);
                    sleepsMs.push_back(std::chrono::duration_cast<milliseconds>(d).count());
                    now += d;
                }};
    }
};

// A telemetry source that notes when each tick started and runs a per-tick
// script (to overrun, or to hold the thread until the test stops it).
class TickCollector : public ISystemCollector<DeviceSample> {
public:
    explicit TickCollector(FakeTime& time) : time_(time) {}
    std::vector<DeviceSample> sampleAll() override {
        int tick;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tickStartsMs_.push_back(time_.sinceStartMs());
            tick = static_cast<int>(tickStartsMs_.size());
        }
        if (onTick) onTick(tick);
        DeviceSample d;
        d.id = tick;
        d.name = "sim";
        return {d};
    }
    std::vector<long> tickStartsMs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tickStartsMs_;
    }
    std::function<void(int)> onTick;

private:
    FakeTime& time_;
    std::mutex mutex_;
    std::vector<long> tickStartsMs_;
};

// With a 100 ms period, a first tick of 350 ms is followed by two catch-up
// ticks with no sleep; the fourth tick sleeps until 400 ms after the start.
TEST(SamplerTest, FixedRateScheduleCatchesUpAfterAnOverrun) {
    TempDir dir;
    auto logger = std::make_shared<Logger>();
    ASSERT_TRUE(logger->open({dir.path() + "/run.log"}));

    FakeTime time;
    auto collector = std::make_shared<TickCollector>(time);
    Sampler sampler(time.clock());
    std::atomic<bool> fifthTick{false};
    collector->onTick = [&](int tick) {
        if (tick == 1) time.advance(milliseconds(350));
        if (tick == 5) {
            fifthTick = true;
            // Hold the thread here until the test has asked it to stop.
            while (sampler.isRunning()) std::this_thread::sleep_for(milliseconds(1));
        }
    };

    sampler.start("app", "sess-1", logger, collector, 100, "periodic");
    EXPECT_TRUE(sampler.isRunning());
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!fifthTick && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(fifthTick);
    sampler.stop();
    EXPECT_FALSE(sampler.isRunning());

    EXPECT_EQ(collector->tickStartsMs(), (std::vector<long>{0, 350, 350, 350, 400}));
    // Ticks 1-3 overran or caught up (no sleep); tick 4 slept 50 ms to reach
    // 400; tick 5 slept to 500 before seeing the stop.
    EXPECT_EQ(time.sleepsMs, (std::vector<long>{50, 100}));

    logger->close();
    std::vector<std::string> lines = readLines(dir.path() + "/run.system.log");
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("{\"type\":\"system_sample\",\"pid\":", 0), 0u);
        EXPECT_NE(line.find("\"app\":\"app\",\"session_id\":\"sess-1\",\"name\":\"periodic\""),
                  std::string::npos);
        // The sampler takes no host sample.
        EXPECT_NE(line.find("\"host\":{\"cpu_pct\":0"), std::string::npos);
        EXPECT_NE(line.find("\"name\":\"sim\""), std::string::npos);
    }
    EXPECT_TRUE(readLines(dir.path() + "/run.device.log").empty());
}

TEST(SamplerTest, StartWithoutEverythingItNeedsRunsNothing) {
    TempDir dir;
    auto logger = std::make_shared<Logger>();
    ASSERT_TRUE(logger->open({dir.path() + "/run.log"}));
    FakeTime time;
    auto collector = std::make_shared<TickCollector>(time);
    struct Case {
        const char* label;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<ISystemCollector<DeviceSample>> collector;
        int32_t interval;
    } cases[] = {
        {"no collector", logger, nullptr, 100},
        {"no logger", nullptr, collector, 100},
        {"zero period", logger, collector, 0},
        {"negative period", logger, collector, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sampler sampler;
        sampler.start("app", "s", c.logger, c.collector, c.interval, "n");
        EXPECT_FALSE(sampler.isRunning());
        sampler.stop();
        sampler.stop();
    }
    EXPECT_TRUE(collector->tickStartsMs().empty());
    logger->close();
    EXPECT_TRUE(readLines(dir.path() + "/run.system.log").empty());
}

TEST(SamplerTest, StopOnAnIdleSamplerReturnsAtOnce) {
    Sampler sampler;
    auto t0 = Clock::now();
    sampler.stop();
    sampler.stop();
    // Nothing to wait for: only a hang takes long (a busy machine may well
    // keep this thread off the CPU for a tenth of a second).
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    EXPECT_FALSE(sampler.isRunning());
}

}  // namespace
}  // namespace vexol
