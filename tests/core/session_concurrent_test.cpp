// Many threads open scopes, measure ranges and push synthetic activity
// records while the collector runs; after shutdown every accepted record is in
// the log exactly once and the drops account for the rest.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/monitor.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

TEST(SessionConcurrentTest, EveryAcceptedRecordIsWrittenExactlyOnce) {
    test::NumberedEvents gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("stress.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    const uint64_t dropsBefore = g_monitorBuffer.dropped();

    constexpr int kThreads = 4;
    constexpr int kIterations = 300;
    constexpr int kSyntheticPerIteration = 4;
    constexpr int kBurst = 3000;
    std::atomic<int> syntheticAccepted{0};
    std::vector<std::set<uint32_t>> acceptedIds(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                const std::string tag = std::to_string(t) + "_" + std::to_string(i);
                ScopedMonitor scope("s" + tag);
                Monitor::PushRange(("r" + tag).c_str());
                for (int k = 0; k < kSyntheticPerIteration; ++k) {
                    ActivityRecord r;
                    r.type = (k % 2 == 0) ? TraceType::Memset : TraceType::Memcpy;
                    r.corr_id = static_cast<uint32_t>(t * 1'000'000 + i * kSyntheticPerIteration + k);
                    r.copy_kind = 1;
                    if (g_monitorBuffer.push(r)) {
                        acceptedIds[t].insert(r.corr_id);
                        syntheticAccepted.fetch_add(1);
                    }
                }
                Monitor::PopRange();
            }
            // A burst faster than the collector writes: some pushes are refused.
            for (int b = 0; b < kBurst; ++b) {
                ActivityRecord r;
                r.type = TraceType::Memset;
                r.corr_id = static_cast<uint32_t>(t * 1'000'000 + 500'000 + b);
                if (g_monitorBuffer.push(r)) {
                    acceptedIds[t].insert(r.corr_id);
                    syntheticAccepted.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    shutdown();
    platform::setPlatform(nullptr);

    const uint64_t dropped = g_monitorBuffer.dropped() - dropsBefore;
    ::testing::Test::RecordProperty("dropped", std::to_string(dropped));
    const int pushed = kThreads * (kIterations * (1 + kSyntheticPerIteration) + kBurst);

    std::set<uint32_t> written;
    int duplicates = 0;
    const test::ChannelFiles files(dir.file("stress"));
    for (const auto& l : test::readLines(files.device)) {
        ASSERT_TRUE(test::isValidJsonObject(l)) << l;
        const auto type = str(l, "type");
        if (type != "memset_event" && type != "memcpy_event") continue;
        if (!written.insert(static_cast<uint32_t>(num(l, "corr_id"))).second) ++duplicates;
    }
    std::set<uint32_t> accepted;
    for (const auto& ids : acceptedIds) accepted.insert(ids.begin(), ids.end());
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(written, accepted);

    // name -> {begins, ends}
    std::map<std::string, std::pair<int, int>> scopes;
    for (const auto& l : test::readLines(files.scope)) {
        ASSERT_TRUE(test::isValidJsonObject(l)) << l;
        const auto type = str(l, "type");
        if (type == "scope_begin") ++scopes[str(l, "name")].first;
        if (type == "scope_end") ++scopes[str(l, "name")].second;
    }
    int rangePairs = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kIterations; ++i) {
            const std::string tag = std::to_string(t) + "_" + std::to_string(i);
            const auto s = scopes["s" + tag];
            EXPECT_EQ(s, std::make_pair(1, 1)) << tag;  // scopes are written directly
            const auto r = scopes["r" + tag];
            EXPECT_TRUE(r == std::make_pair(0, 0) || r == std::make_pair(1, 1)) << tag;
            rangePairs += r.first;
        }
    }
    for (const auto& l : test::readLines(files.system)) ASSERT_TRUE(test::isValidJsonObject(l)) << l;

    EXPECT_EQ(static_cast<uint64_t>(syntheticAccepted.load() + rangePairs) + dropped,
              static_cast<uint64_t>(pushed));
    // Every range's events were released.
    EXPECT_EQ(static_cast<uintptr_t>(gpu.destroyed.load()), gpu.next.load() - 1);
}

// One thread is parked inside the session (in a device-list sample, in the
// backend's scope end) while another shuts the session down: the parked call
// finishes on live objects and its record lands before the shutdown record.

// Signals when a call reached it, then waits until the test lets it go.
struct Parking {
    std::latch reached{1};
    std::latch released{1};
    void park() {
        reached.count_down();
        released.wait();
    }
};

// Waits (without a time bound: the test fails by hanging, not by being slow)
// until shutdown has closed the session to new producers.
void waitUntilShutdownStarted() {
    while (detail::sessionGate().isOpen()) std::this_thread::yield();
}

// Runs producer on a thread of its own; once it is parked inside the session,
// shuts the session down from another thread. While the producer is parked,
// nothing it uses may be destroyed and shutdown may not return.
void shutdownWhileParked(Parking& parking, const std::atomic<bool>& destroyed,
                         const std::function<void()>& producer) {
    std::thread parked(producer);
    parking.reached.wait();
    std::atomic<bool> shutDown{false};
    std::thread closer([&] {
        shutdown();
        shutDown = true;
    });
    waitUntilShutdownStarted();
    EXPECT_FALSE(destroyed.load());
    EXPECT_FALSE(shutDown.load());
    parking.released.count_down();
    parked.join();
    closer.join();
    EXPECT_TRUE(destroyed.load());
}

class ParkedTelemetry : public ISystemCollector<DeviceSample> {
public:
    ParkedTelemetry(Parking& parking, std::atomic<bool>& destroyed)
        : parking_(parking), destroyed_(destroyed) {}
    ~ParkedTelemetry() override { destroyed_ = true; }
    std::vector<DeviceSample> sampleAll() override {
        if (!parked_.exchange(true)) parking_.park();
        EXPECT_FALSE(destroyed_.load());  // still alive after the wait
        return {};
    }

private:
    Parking& parking_;
    std::atomic<bool>& destroyed_;
    std::atomic<bool> parked_{false};
};

TEST(SessionShutdownRaceTest, ShutdownWaitsForAMarkerStillInsideTheSession) {
    testing::FakePlatform gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("marker.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    Parking parking;
    std::atomic<bool> destroyed{false};
    // Records sample the collectors themselves, not the background cache.
    runtime()->samples.reset();
    runtime()->telemetry_collector = std::make_shared<ParkedTelemetry>(parking, destroyed);

    shutdownWhileParked(parking, destroyed, [] { systemStart("racing"); });
    platform::setPlatform(nullptr);

    const auto lines = test::withoutType(test::readLines(dir.file("marker.system.log")), "session_options");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(str(lines[1], "type"), "system_start");
    EXPECT_EQ(str(lines[1], "name"), "racing");
    EXPECT_EQ(str(lines[2], "type"), "shutdown");
}

// A backend whose scope end parks; it notes its destruction.
class ParkedBackend : public test::QuietBackend {
public:
    ParkedBackend(Parking& parking, std::atomic<bool>& destroyed) : parking_(parking), destroyed_(destroyed) {}
    ~ParkedBackend() override { destroyed_ = true; }
    void OnScopeStop(const char*) override {
        parking_.park();
        EXPECT_FALSE(destroyed_.load());  // still alive after the wait
    }

private:
    Parking& parking_;
    std::atomic<bool>& destroyed_;
};

TEST(SessionShutdownRaceTest, ShutdownWaitsForAScopeEndInsideTheEngine) {
    testing::FakePlatform gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("engine.log");
    o.profiling_engine = ProfilingEngine::PcSampling;  // scopes drive the backend
    ::testing::internal::CaptureStderr();               // the fake CUPTI's failure reports
    ASSERT_TRUE(init(o));
    ::testing::internal::GetCapturedStderr();
    Parking parking;
    std::atomic<bool> destroyed{false};
    std::unique_ptr<IMonitorBackend> real =
        detail::ExchangeBackend(std::make_unique<ParkedBackend>(parking, destroyed));
    shutdownWhileParked(parking, destroyed, [] { ScopedMonitor s("held"); });
    real.reset();
    platform::setPlatform(nullptr);

    const auto lines = test::readLines(dir.file("engine.scope.log"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(str(lines[1], "type"), "scope_begin");
    EXPECT_EQ(str(lines[2], "type"), "scope_end");
    EXPECT_EQ(str(lines[2], "name"), "held");
    EXPECT_EQ(str(lines[3], "type"), "shutdown");
}

// Threads keep opening scopes and writing markers across two sessions and
// their shutdowns. Whatever they record lands inside a session: between its
// init and shutdown lines, never after a shutdown, and every line is whole.
TEST(SessionShutdownRaceTest, ThreadsRacingShutdownWriteIntoTheSessionOrNothing) {
    testing::FakePlatform gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("race.log");
    o.profiling_engine = ProfilingEngine::None;

    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> iterations{0};
    std::vector<std::thread> threads;
    ASSERT_TRUE(init(o));
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                ScopedMonitor s("t" + std::to_string(t));
                systemStart("m" + std::to_string(t));
                iterations.fetch_add(1);
            }
        });
    }
    for (int session = 0; session < 3; ++session) {
        const int target = iterations.load() + 20 * kThreads;
        while (iterations.load() < target) std::this_thread::yield();
        if (session < 2) {
            ASSERT_TRUE(init(o));  // closes the open session first
        } else {
            shutdown();
        }
    }
    const int atShutdown = iterations.load();
    while (iterations.load() < atShutdown + 20 * kThreads) std::this_thread::yield();  // scopes with no session
    stop = true;
    for (auto& th : threads) th.join();
    platform::setPlatform(nullptr);

    for (const char* channel : {"scope", "system"}) {
        SCOPED_TRACE(channel);
        const auto lines = test::readLines(dir.file(std::string("race.") + channel + ".log"));
        bool open = false;
        int sessions = 0;
        std::string sessionId;
        for (const auto& l : lines) {
            ASSERT_TRUE(test::isValidJsonObject(l)) << l;
            const std::string type = str(l, "type");
            if (type == "init") {
                EXPECT_FALSE(open);
                open = true;
                ++sessions;
                sessionId = str(l, "session_id");
            } else if (type == "shutdown") {
                EXPECT_TRUE(open);
                open = false;
            } else {
                EXPECT_TRUE(open) << l;
                EXPECT_EQ(str(l, "session_id"), sessionId) << l;
            }
        }
        EXPECT_FALSE(open);
        EXPECT_EQ(sessions, 3);
    }
}

}  // namespace
}  // namespace vexol
