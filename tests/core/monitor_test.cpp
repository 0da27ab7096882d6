/*
 * Drives the Monitor facade and follows its ranges through the ring buffer and the collector
 * thread into the scope and device logs. Tests that start no session pop the ring themselves.
 * Those that call init() leave that to the collector and read the logs after shutdown(), once
 * everything has been written. The ring, the platform pointer, the backend factory and the
 * collector's GPU calls are process-wide, so a test that changes one puts it back before the next
 * test runs.
 */
#include "session/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/collector_gpu.h"
#include "sim/device/simulated_device.h"
#include "core/collector.h"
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

// Empties the global ring of whatever earlier tests left. The callers have no session running, so
// no collector thread is popping at the same time.
void drainRing() {
    ActivityRecord sink;
    while (g_monitorBuffer.pop(sink)) {
    }
}

TEST(MonitorFacadeTest, WithoutInitializeEverythingIsANoOp) {
    Monitor::Start();
    Monitor::Stop();
    Monitor::Shutdown();
    Monitor::Shutdown();
    EXPECT_EQ(Monitor::GetBackend(), nullptr);
    Monitor::BeginProfilerScope("a");
    Monitor::EndProfilerScope("a");
    Monitor::BeginPerfScope("a");
    Monitor::EndPerfScope("a");
    EXPECT_FALSE(g_monitorInitialized.load());
    // A joinable thread here would mean that Start() had launched a collector without
    // initialization.
    EXPECT_FALSE(g_collectorThread.joinable());
}

TEST(MonitorFacadeTest, PopRangeWithoutPushDoesNothing) {
    // Starting from an empty ring makes the failed pop below proof that PopRange() added nothing.
    drainRing();
    Monitor::PopRange();
    ActivityRecord out;
    EXPECT_FALSE(g_monitorBuffer.pop(out));
}

// Range names are kept whole, multi-byte characters included.
TEST(MonitorFacadeTest, RecordStartKeepsLongNamesWhole) {
    testing::FakePlatform gpu;
    platform::setPlatform(&gpu);
    drainRing();
    // 207 bytes in all: 200 letters, one three-byte UTF-8 character at offsets 200 to 202, then
    // four more letters. A cut at a fixed size would shorten the name or split that character.
    const std::string longName = std::string(200, 'n') + "\xE2\x82\xAC" + "tail";
    void* handle = nullptr;
    Monitor::RecordStart(longName.c_str(), nullptr, TraceType::Range, &handle);
    ASSERT_NE(handle, nullptr);
    Monitor::RecordStop(handle, nullptr);

    ActivityRecord out;
    ASSERT_TRUE(g_monitorBuffer.pop(out));
    EXPECT_EQ(recordName(out), longName);
    EXPECT_EQ(out.type, TraceType::Range);
    EXPECT_FALSE(out.has_details);
    EXPECT_GT(out.start_ns, 0);

    // With nowhere to store a handle the caller could never stop the range, so no record may
    // appear.
    Monitor::RecordStart("no handle", nullptr, TraceType::Range, nullptr);  // ignored
    EXPECT_FALSE(g_monitorBuffer.pop(out));
    platform::setPlatform(nullptr);
}

TEST(MonitorFacadeTest, RangeRefusedByAFullRingReleasesItsEventsAndCountsTheDrop) {
    test::NumberedEvents gpu;
    platform::setPlatform(&gpu);
    drainRing();
    ActivityRecord filler;
    filler.type = TraceType::Memset;
    while (g_monitorBuffer.tryPush(filler)) {
    }
    // Read after the fill loop, so that a count added by the loop's own refused push is not
    // mistaken for the range's drop.
    const uint64_t drops = g_monitorBuffer.dropped();
    Monitor::PushRange("refused");
    Monitor::PopRange();
    // One start event and one stop event. The refused record never reaches a collector that could
    // destroy them, so the pushing side must.
    EXPECT_EQ(gpu.destroyed.load(), 2);
    EXPECT_EQ(g_monitorBuffer.dropped(), drops + 1);
    drainRing();
    platform::setPlatform(nullptr);
}

// Ranges measured on the simulated device with a manual GPU clock.
class RangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setPlatform(&sim_);
        InitOptions o;
        o.log_path = dir_.file("r.log");
        o.profiling_engine = ProfilingEngine::None;
        ASSERT_TRUE(init(o));
    }
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
        // Undoes the 50 ms wait that one test sets, since the setting outlives the fixture.
        detail::setRangeStopWait(std::chrono::seconds(5));
    }

    // name -> (begin ts, end ts) of the range records, after shutdown.
    std::map<std::string, std::pair<int64_t, int64_t>> ranges() {
        // Closing the session first gets the remaining ranges into the log. TearDown() calls
        // shutdown() again, which has to be harmless.
        shutdown();
        std::map<std::string, std::pair<int64_t, int64_t>> out;
        for (const auto& l : test::readLines(dir_.file("r.scope.log"))) {
            const auto type = str(l, "type");
            if (type == "scope_begin") {
                // Has to precede the assignment below, because operator[] inserts the name. A
                // second begin under the same name fails here instead of silently replacing the
                // first.
                EXPECT_EQ(out.count(str(l, "name")), 0u) << l;
                out[str(l, "name")].first = num(l, "ts_ns");
            } else if (type == "scope_end") {
                out[str(l, "name")].second = num(l, "ts_ns");
            }
        }
        return out;
    }

    sim::SimKernel kernel(uint64_t ns) {
        sim::SimKernel k;
        k.name = "work";
        k.durationNs = ns;
        return k;
    }

    // The manual clock makes durations depend on the simulated kernels and not on the host's
    // speed, so tests can compare them for exact equality.
    sim::SimulatedDevice sim_{{sim::SimDeviceProps{}}, sim::SimOptions{sim::ClockMode::Manual}};
    test::TempDir dir_;
};

TEST_F(RangeTest, RangeSpansTheGpuTimeOfItsWork) {
    Monitor::PushRange("a");
    ASSERT_EQ(sim_.launchKernel(kernel(2'500'000), dim3(1), dim3(32)), cudaSuccess);
    Monitor::PopRange();
    // Lets the queued kernel and the events around it finish before shutdown collects the range.
    sim_.deviceSynchronize();
    auto r = ranges();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r["a"].second - r["a"].first, 2'500'000);
}

TEST_F(RangeTest, NestedRangesCloseInnermostFirst) {
    Monitor::PushRange("outer");
    sim_.launchKernel(kernel(1'000'000), dim3(1), dim3(32));
    Monitor::PushRange("inner");
    sim_.launchKernel(kernel(2'000'000), dim3(1), dim3(32));
    Monitor::PopRange();
    sim_.launchKernel(kernel(500'000), dim3(1), dim3(32));
    Monitor::PopRange();
    Monitor::PopRange();  // nothing left: ignored
    sim_.deviceSynchronize();
    auto r = ranges();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r["inner"].second - r["inner"].first, 2'000'000);
    // The outer range covers all three kernels, 1 + 2 + 0.5 ms = 3.5 ms, while the inner one
    // covers just the 2 ms kernel launched between its push and pop.
    EXPECT_EQ(r["outer"].second - r["outer"].first, 3'500'000);
}

// Each thread nests two ranges of its own, such as t0 and t0_inner, giving 3 x 2 = 6 distinct
// names. A stack shared between threads could pair a pop with another thread's push.
TEST_F(RangeTest, RangesOnSeveralThreadsAreIndependent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([t] {
            const std::string outer = "t" + std::to_string(t);
            const std::string inner = outer + "_inner";
            Monitor::PushRange(outer.c_str());
            Monitor::PushRange(inner.c_str());
            Monitor::PopRange();
            Monitor::PopRange();
        });
    }
    for (auto& th : threads) th.join();
    Monitor::PopRange();  // this thread pushed nothing
    sim_.deviceSynchronize();
    auto r = ranges();
    EXPECT_EQ(r.size(), 6u);
    // No kernel runs inside these ranges, so a length of zero is valid and only a negative one is
    // wrong.
    for (const auto& [name, span] : r) EXPECT_GE(span.second, span.first) << name;
}

TEST_F(RangeTest, StopEventThatNeverCompletesIsGivenUp) {
    detail::setRangeStopWait(std::chrono::milliseconds(50));
    cudaStream_t stream = nullptr;
    ASSERT_EQ(sim_.streamCreate(&stream), cudaSuccess);
    // Work on a held stream does not complete, so the range's stop event stays pending until
    // releaseStream(), which comes after the checks.
    sim_.holdStream(stream);
    void* handle = nullptr;
    Monitor::RecordStart("held", stream, TraceType::Range, &handle);
    Monitor::RecordStop(handle, stream);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ranges();  // shutdown waits for the collector's give-up
    // Four seconds lies below the five-second wait that TearDown() restores, so the test fails if
    // the 50 ms setting is not honoured.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    ASSERT_EQ(r.count("held"), 1u);
    EXPECT_GE(r["held"].second, r["held"].first);
    // Giving up must still destroy both of the range's events, or each abandoned range would leak
    // them.
    EXPECT_EQ(sim_.liveEvents(), 0u);
    sim_.releaseStream(stream);
    sim_.streamDestroy(stream);
}

// A platform whose CUPTI flush, which the collector requests from its own
// thread, stands in for a buffer completion delivering many records.
class FlushingPlatform : public testing::FakePlatform {
public:
    std::atomic<int> flushes{0};
    std::atomic<int> recordsPerFlush{0};
    // Starts true and is only ever cleared, so a single push from the wrong thread is remembered.
    std::atomic<bool> onCollectorThread{true};
    std::atomic<int> accepted{0};

    CUptiResult activityFlushAll(uint32_t) override {
        ++flushes;
        // Taking the count and zeroing it in one step delivers the burst in one flush; later
        // flushes push nothing.
        const int n = recordsPerFlush.exchange(0);
        for (int i = 0; i < n; ++i) {
            if (!isCollectorThread()) onCollectorThread = false;
            ActivityRecord r;
            r.type = TraceType::Memset;
            r.corr_id = static_cast<uint32_t>(i + 1);
            // The pushing thread is also the one that empties the ring, so merely waiting for
            // space would not help. The push succeeds only if room is made from within this call.
            if (pushWithBackoff(r, std::chrono::seconds(5))) ++accepted;
        }
        return CUPTI_SUCCESS;
    }
};

// The collector's GPU calls as a backend of its own would give them: its
// ranges measure 7 ms, and nothing reaches the platform.
class RecordingCollectorGpu : public CollectorGpu {
public:
    // Atomic because the collector thread increments them while the test thread polls and reads
    // them.
    std::atomic<int> flushes{0}, queries{0}, destroyed{0};
    void flushActivity() override { flushes.fetch_add(1); }
    bool stopPending(cudaEvent_t) override {
        queries.fetch_add(1);
        // Reports the stop event as complete at the first query, so the range never has to wait.
        return false;
    }
    float elapsedMs(cudaEvent_t, cudaEvent_t) override { return 7.0f; }
    void destroyEvent(cudaEvent_t) override { destroyed.fetch_add(1); }
};

// Has static lifetime because the backend hands out a bare pointer to it. Its counters are never
// reset, and the exact counts checked below rely on a single test using it.
RecordingCollectorGpu g_recordingGpu;
std::atomic<int> g_factoryBackends{0};

class FactoryBackend : public test::QuietBackend {
public:
    CollectorGpu* collectorGpu() override { return &g_recordingGpu; }
};

std::unique_ptr<IMonitorBackend> makeFactoryBackend() {
    g_factoryBackends.fetch_add(1);
    return std::make_unique<FactoryBackend>();
}

TEST(MonitorFacadeTest, InitializeDrivesTheFactorysBackendAndTheCollectorUsesItsGpuCalls) {
    test::NumberedEvents events;  // RecordStart's events
    platform::setPlatform(&events);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("b.log");
    o.profiling_engine = ProfilingEngine::None;
    // Installed before init(), which creates the backend through the factory. The previous factory
    // is kept so it can be put back.
    const auto previous = detail::setMonitorBackendFactory(&makeFactoryBackend);
    ASSERT_TRUE(init(o));
    EXPECT_NE(dynamic_cast<FactoryBackend*>(Monitor::GetBackend()), nullptr);
    Monitor::PushRange("r");
    Monitor::PopRange();
    const auto t0 = std::chrono::steady_clock::now();
    // Polls for the first flush with a 60 s limit, so a collector that never flushes fails the
    // checks instead of hanging the test.
    while (g_recordingGpu.flushes.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    shutdown();
    detail::setMonitorBackendFactory(previous);
    // The session switched the collector to the recording object, and restoring the factory does
    // not undo that.
    setCollectorGpu(&nvidia::collectorGpu());
    platform::setPlatform(nullptr);

    EXPECT_EQ(g_factoryBackends.load(), 1);
    EXPECT_GE(g_recordingGpu.flushes.load(), 1);
    EXPECT_GE(g_recordingGpu.queries.load(), 1);
    EXPECT_EQ(g_recordingGpu.destroyed.load(), 2);  // the range's two events
    // The platform handed out the events, but the collector must destroy them through the
    // backend's calls and not through the platform.
    EXPECT_EQ(events.destroyed.load(), 0);
    const auto lines = test::readLines(dir.file("b.scope.log"));
    const auto begins = test::ofType(lines, "scope_begin");
    const auto ends = test::ofType(lines, "scope_end");
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    // The 7.0f ms from elapsedMs() becomes 7,000,000 ns between begin and end.
    EXPECT_EQ(num(ends[0], "ts_ns") - num(begins[0], "ts_ns"), 7'000'000);
}

TEST(CollectorLoopTest, FlushesAboutEvery100msAndMakesRoomForItsOwnCompletions) {
    FlushingPlatform gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("f.log");
    o.profiling_engine = ProfilingEngine::None;
    // The drop counter is global and may already be above zero, so the test compares against this
    // starting value.
    const uint64_t drops = g_monitorBuffer.dropped();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(init(o));
    gpu.recordsPerFlush = 5000;  // several times the ring's capacity
    while (gpu.flushes.load() < 3 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before the elapsed time and before shutdown(), so no flush is counted that falls
    // outside the measured span.
    const int flushes = gpu.flushes.load();
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    shutdown();

    EXPECT_GE(flushes, 3);
    // The division drops the remainder: 250 ms allows 2 + 1 = 3 flushes, the extra one being a
    // flush right at the start.
    EXPECT_LE(flushes, elapsed / std::chrono::milliseconds(100) + 1);
    EXPECT_TRUE(gpu.onCollectorThread.load());
    EXPECT_EQ(gpu.accepted.load(), 5000);
    EXPECT_EQ(g_monitorBuffer.dropped(), drops);
    EXPECT_EQ(test::ofType(test::readLines(dir.file("f.device.log")), "memset_event").size(), 5000u);
    platform::setPlatform(nullptr);
}

}  // namespace
}  // namespace vexol
