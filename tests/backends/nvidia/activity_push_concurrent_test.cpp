// The completion path's hand-over to the collector: records that find the
// ring full are set aside, never dropped, and reach the log through the
// collector even when it is busy for longer than any producer would wait.

#include "backends/nvidia/activity_push.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/collector.h"
#include "session/monitor.h"
#include "core/ring_buffer.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using namespace std::chrono_literals;

void emptyRing() {
    ActivityRecord sink;
    while (g_monitorBuffer.pop(sink)) {
    }
}

ActivityRecord memset(uint32_t corr) {
    ActivityRecord r;
    r.type = TraceType::Memset;
    r.name_id = NameTable::instance().intern("memset");
    r.corr_id = corr;
    return r;
}

TEST(ActivityPush, WithoutRoomRecordsAreSetAsideAndHandedOverWhenRoomAppears) {
    ASSERT_FALSE(g_collectorRunning.load());
    emptyRing();
    const uint64_t drops = g_monitorBuffer.dropped();
    while (g_monitorBuffer.tryPush(memset(0))) {
    }

    // No collector: the completion does not wait, and loses nothing. Its
    // only waits are for a running collector and bounded, so on a busy
    // machine any bound shorter than a hang could fail a correct push.
    const auto t0 = std::chrono::steady_clock::now();
    beginActivityCompletion();
    EXPECT_TRUE(pushActivityRecord(memset(1)));
    EXPECT_TRUE(pushActivityRecord(memset(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_EQ(spilledActivityCount(), 2u);

    // The hand-over at stop moves what fits, keeps the rest, waits for nothing.
    flushSpilledActivity();
    EXPECT_EQ(spilledActivityCount(), 2u);
    ActivityRecord out;
    ASSERT_TRUE(g_monitorBuffer.pop(out));
    flushSpilledActivity();
    EXPECT_EQ(spilledActivityCount(), 1u);
    emptyRing();
    flushSpilledActivity();
    EXPECT_EQ(spilledActivityCount(), 0u);
    ASSERT_TRUE(g_monitorBuffer.pop(out));
    EXPECT_EQ(out.corr_id, 2u);  // set-aside records keep their order
    EXPECT_EQ(g_monitorBuffer.dropped(), drops);
}

TEST(ActivityPush, SetAsideRecordsStopAtTheByteCapAndTheRestAreCounted) {
    ASSERT_FALSE(g_collectorRunning.load());
    emptyRing();
    discardSpilledActivity();
    while (g_monitorBuffer.tryPush(memset(0))) {
    }
    const uint64_t drops = g_monitorBuffer.dropped();
    beginActivityCompletion();
    const size_t fits = kSpillByteCap / sizeof(ActivityRecord);
    size_t kept = 0;
    for (size_t i = 0; i < fits + 100; ++i) kept += pushActivityRecord(memset(static_cast<uint32_t>(i))) ? 1 : 0;
    EXPECT_EQ(spilledActivityCount(), kept);
    EXPECT_LE(kept * sizeof(ActivityRecord), kSpillByteCap);
    EXPECT_GT(kept, fits - fits / 10);  // bookkeeping (the deque's, per record) takes little of the cap
    EXPECT_EQ(g_monitorBuffer.dropped() - drops, fits + 100 - kept);
    discardSpilledActivity();
    emptyRing();
}

// Range events that complete only once the backend unsubscribes (at
// shutdown, after its last hand-over): until then the collector is held in
// one record's wait, the way it is behind a rotated file's compression,
// however long the producers take on a busy machine.
class SlowCollectorPlatform : public testing::FakePlatform {
public:
    cudaError_t eventQuery(cudaEvent_t) override {
        waiting = true;
        return released.load() ? cudaSuccess : cudaErrorNotReady;
    }
    cudaError_t eventElapsedTime(float* ms, cudaEvent_t, cudaEvent_t) override {
        *ms = 0.0f;
        return cudaSuccess;
    }
    cudaError_t eventDestroy(cudaEvent_t) override { return cudaSuccess; }
    CUptiResult activityFlushAll(uint32_t) override { return CUPTI_SUCCESS; }
    // A subscription that works, so stopping runs the backend's own hand-over.
    CUptiResult subscribe(CUpti_SubscriberHandle* s, CUpti_CallbackFunc, void*) override {
        *s = reinterpret_cast<CUpti_SubscriberHandle>(this);
        return CUPTI_SUCCESS;
    }
    CUptiResult unsubscribe(CUpti_SubscriberHandle) override {
        released = true;
        return CUPTI_SUCCESS;
    }
    CUptiResult enableDomain(uint32_t, CUpti_SubscriberHandle, CUpti_CallbackDomain) override {
        return CUPTI_SUCCESS;
    }
    CUptiResult enableCallback(uint32_t, CUpti_SubscriberHandle, CUpti_CallbackDomain,
                               CUpti_CallbackId) override {
        return CUPTI_SUCCESS;
    }
    CUptiResult activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc,
                                          CUpti_BuffersCallbackCompleteFunc) override {
        return CUPTI_SUCCESS;
    }
    CUptiResult activityEnable(CUpti_ActivityKind) override { return CUPTI_SUCCESS; }
    CUptiResult activityDisable(CUpti_ActivityKind) override { return CUPTI_SUCCESS; }
    std::atomic<bool> waiting{false};   // the collector is in a range's wait
    std::atomic<bool> released{false};  // the range's stop event has completed
};

TEST(ActivityPush, SetAsideRecordsOutlastACollectorBusierThanAnyWait) {
    SlowCollectorPlatform gpu;
    platform::setPlatform(&gpu);
    detail::setRangeStopWait(60s);  // only a hang ends the wait before the release
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("busy.log");
    o.profiling_engine = ProfilingEngine::None;
    const uint64_t drops = g_monitorBuffer.dropped();
    ASSERT_TRUE(init(o));

    ActivityRecord range;
    range.type = TraceType::Range;
    range.name_id = NameTable::instance().intern("held");
    range.start_event = reinterpret_cast<cudaEvent_t>(0x10);
    range.stop_event = reinterpret_cast<cudaEvent_t>(0x20);
    ASSERT_TRUE(g_monitorBuffer.push(range));
    // The collector is now inside that record's wait.
    while (!gpu.waiting.load()) std::this_thread::sleep_for(1ms);

    // A completion on another thread delivers twice the ring's capacity.
    constexpr uint32_t kRecords = 2 * 1024;
    std::thread completion([] {
        beginActivityCompletion();
        for (uint32_t i = 1; i <= kRecords; ++i) EXPECT_TRUE(pushActivityRecord(memset(i)));
    });
    completion.join();
    EXPECT_GT(spilledActivityCount(), 0u);

    // Stopping while the collector is still busy: no later completion moves
    // the set-aside records; the collector does, in its final drain.
    shutdown();
    EXPECT_TRUE(gpu.released.load());
    platform::setPlatform(nullptr);
    detail::setRangeStopWait(5s);

    EXPECT_EQ(spilledActivityCount(), 0u);
    EXPECT_EQ(g_monitorBuffer.dropped(), drops);
    const auto lines = test::readLines(dir.file("busy.device.log"));
    EXPECT_EQ(test::ofType(lines, "memset_event").size(), kRecords);
}

}  // namespace
}  // namespace vexol
