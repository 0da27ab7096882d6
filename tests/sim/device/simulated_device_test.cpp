/*
 * Exercises the simulated CUDA and CUPTI device through its public calls: callbacks, activity
 * records and buffers, streams and events, injected statuses, contexts, occupancy, modules, PC
 * sampling and SASS metrics. The fixture runs on a manual clock, so virtual time moves by explicit
 * steps or waiting calls instead of with the machine. A typical test subscribes the recorder or
 * registers the sink, enables domains or kinds, makes calls, notes their correlation ids, flushes
 * and compares. Ids have to be read right after the call they belong to, since the next call
 * replaces them. The sink is shared by the whole process, so the fixture attaches and detaches it
 * around each test.
 */
#include "sim/device/simulated_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <cstdlib>
#include <set>
#include <thread>

#include "sim/device/sim_test_util.h"

namespace vexol::sim {
namespace {

using testing::ActivitySink;
using testing::CallbackEvent;
using testing::CallbackRecorder;

// Has two devices with default properties, so that peer copies have a partner and the driver path
// can pick device 1 while the runtime starts on device 0.
class SimulatedDeviceTest : public ::testing::Test {
protected:
    explicit SimulatedDeviceTest(SimOptions options = manualClock())
        : sim(std::vector<SimDeviceProps>{SimDeviceProps{}, SimDeviceProps{}}, options) {
        // The sink outlives each test, so this also drops the records, thread ids and buffer size
        // an earlier test left behind.
        ActivitySink::instance().reset(&sim);
    }
    // Runs before the member sim is destroyed. Buffers handed back during that teardown then find
    // no device in the sink, which frees them without walking them.
    ~SimulatedDeviceTest() override { ActivitySink::instance().reset(nullptr); }

    // Static because the constructor uses it as a default argument, where there is no object to
    // call it on.
    static SimOptions manualClock() {
        SimOptions o;
        o.clock = ClockMode::Manual;
        return o;
    }

    void subscribe() {
        // A failing ASSERT leaves just this helper, not the test that called it; the failure is
        // still recorded, and sub may then be null.
        ASSERT_EQ(sim.subscribe(&sub, &CallbackRecorder::onCallback, &rec), CUPTI_SUCCESS);
    }
    // Waits until the worker thread has completed a buffer; the bound is
    // for a hang only, since a busy machine may keep the worker waiting.
    void awaitWorkerCompletion() {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for the first worker completion: once the counter is above zero, later calls
        // return at once. A timeout returns silently, so callers check the counter themselves
        // afterwards.
        while (sim.buffersCompletedOnWorker() == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void registerSink() {
        ASSERT_EQ(sim.activityRegisterCallbacks(&ActivitySink::request, &ActivitySink::complete),
                  CUPTI_SUCCESS);
    }

    SimulatedDevice sim;
    CallbackRecorder rec;
    CUpti_SubscriberHandle sub = nullptr;
    ActivitySink& sink = ActivitySink::instance();
};

// ------------------------------------------------------------------ launch

TEST_F(SimulatedDeviceTest, LaunchFiresRuntimeCallbacksAndOneKernelRecordEachOnFlush) {
    subscribe();
    // Only the runtime domain is on. The driver call nested in each launch still happens and uses
    // up an id, but shows no callback.
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    registerSink();
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);

    // The fields are the name, 40 registers per thread, 1024 bytes of static shared memory, 16
    // bytes of local memory per thread and a duration of 250,000 ns. The record checks below read
    // each of them back.
    SimKernel k{"_Z6vecAddPfS_S_i", 40, 1024, 16, 250'000};
    const uint64_t before = sim.gpuNow();
    std::vector<uint32_t> corrs;
    std::vector<uint32_t> recordCorrs;  // the nested driver launch's, which no callback here shows
    for (int i = 0; i < 3; ++i) {
        // dim3 fills missing dimensions with 1, so dim3(64, 2) must come back as gridZ 1. The 512
        // is dynamic shared memory, reported apart from the kernel's static 1024.
        ASSERT_EQ(sim.launchKernel(k, dim3(64, 2), dim3(256), 512), cudaSuccess);
        // A launch leaves two ids: the runtime call's, which the callbacks carry, and the nested
        // driver call's, which the activity record carries. Matching records against corrs would
        // fail.
        corrs.push_back(SimulatedDevice::lastCorrelationId());
        recordCorrs.push_back(SimulatedDevice::lastRecordCorrelationId());
        EXPECT_NE(recordCorrs.back(), corrs.back());
    }

    auto events = rec.take();
    ASSERT_EQ(events.size(), 6u);  // runtime entry + exit per launch; driver domain is off
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const CallbackEvent& e = events[i];
        EXPECT_EQ(e.domain, CUPTI_CB_DOMAIN_RUNTIME_API);
        EXPECT_EQ(e.cbid, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000);
        // Launches run one after another on this thread, so even indices are entries and odd ones
        // exits, and i / 2 is the launch: events 4 and 5 belong to the third.
        EXPECT_EQ(e.site, i % 2 == 0 ? CUPTI_API_ENTER : CUPTI_API_EXIT);
        EXPECT_EQ(e.function, "cudaLaunchKernel");
        EXPECT_EQ(e.symbol, k.name);
        EXPECT_EQ(e.correlationId, corrs[i / 2]);
        EXPECT_NE(e.context, nullptr);
        // The runtime side identifies a kernel by the address of its host object, so k has to stay
        // in place while it is in use.
        EXPECT_EQ(e.runtimeLaunch.func, &k);
        EXPECT_EQ(e.runtimeLaunch.gridDim.x, 64u);
        EXPECT_EQ(e.runtimeLaunch.gridDim.y, 2u);
        EXPECT_EQ(e.runtimeLaunch.blockDim.x, 256u);
        EXPECT_EQ(e.runtimeLaunch.sharedMem, 512u);
        if (e.site == CUPTI_API_EXIT) {
            EXPECT_TRUE(e.hadReturnValue);
            EXPECT_EQ(e.returnValue, cudaSuccess);
        }
    }

    EXPECT_TRUE(sink.all().empty()) << "records wait in the buffer until a flush";
    // The argument 1 is the forced flag. The clock has not been advanced, so a plain flush would
    // leave the records of these unfinished kernels behind.
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
    auto kernels = sink.recordsOf(CUPTI_ACTIVITY_KIND_KERNEL);
    ASSERT_EQ(kernels.size(), 3u);
    // The last thread id belongs to the latest completion, which the flush above must have run on
    // this thread and not on the worker.
    EXPECT_EQ(sink.threads().back(), std::this_thread::get_id()) << "flush completes on the caller";
    // Starts the chain at the time before the first launch; each record then has to begin no
    // earlier than the one before it ended. With 250,000 ns per kernel, the third starts at least
    // 500,000 ns after the first.
    uint64_t prevEnd = before;
    for (size_t i = 0; i < kernels.size(); ++i) {
        SCOPED_TRACE(i);
        auto r = kernels[i].as<CUpti_ActivityKernel10>();
        EXPECT_EQ(r.correlationId, recordCorrs[i]);
        EXPECT_STREQ(r.name, k.name.c_str());
        EXPECT_EQ(r.gridX, 64);
        EXPECT_EQ(r.gridY, 2);
        EXPECT_EQ(r.gridZ, 1);
        EXPECT_EQ(r.blockX, 256);
        EXPECT_EQ(r.registersPerThread, 40);
        EXPECT_EQ(r.staticSharedMemory, 1024);
        EXPECT_EQ(r.dynamicSharedMemory, 512);
        EXPECT_EQ(r.localMemoryPerThread, 16u);
        EXPECT_EQ(r.deviceId, 0u);
        EXPECT_EQ(r.streamId, sim.streamId(nullptr));
        EXPECT_EQ(r.end - r.start, k.durationNs);
        EXPECT_GE(r.start, prevEnd) << "one stream runs its kernels back to back";
        prevEnd = r.end;
    }
}

TEST_F(SimulatedDeviceTest, DriverLaunchNestsInsideRuntimeLaunchWithItsOwnCorrelationId) {
    subscribe();
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    // With both domains on, one launch gives four callbacks instead of two.
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_DRIVER_API), CUPTI_SUCCESS);
    SimKernel k{"gemm", 64, 0, 0, 1000};
    ASSERT_EQ(sim.launchKernel(k, dim3(8, 4, 2), dim3(128, 2), 4096), cudaSuccess);

    auto events = rec.take();
    ASSERT_EQ(events.size(), 4u);
    // The driver call has to open and close inside the runtime call, like brackets.
    const std::pair<CUpti_CallbackDomain, CUpti_ApiCallbackSite> order[] = {
        {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_API_ENTER},
        {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_API_ENTER},
        {CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_API_EXIT},
        {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_API_EXIT},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].domain, order[i].first);
        EXPECT_EQ(events[i].site, order[i].second);
        // Pairs each exit with its entry: event 2 with 1 (driver) and event 3 with 0 (runtime).
        // For the two entries the comparison is with themselves, and the check after the loop
        // makes sure the two pairs differ.
        EXPECT_EQ(events[i].correlationId, events[i == 2 ? 1 : i == 3 ? 0 : i].correlationId);
    }
    EXPECT_NE(events[1].correlationId, events[0].correlationId);
    EXPECT_EQ(SimulatedDevice::lastRecordCorrelationId(), events[1].correlationId)
        << "the kernel record carries the driver launch's id";
    const auto& drv = events[1];
    EXPECT_EQ(drv.cbid, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel);
    EXPECT_EQ(drv.function, "cuLaunchKernel");
    EXPECT_EQ(drv.symbol, "gemm");
    // The driver block spreads the dimensions over single fields, so dim3(8, 4, 2) arrives as X 8,
    // Y 4 and Z 2.
    EXPECT_EQ(drv.driverLaunch.gridDimX, 8u);
    EXPECT_EQ(drv.driverLaunch.gridDimY, 4u);
    EXPECT_EQ(drv.driverLaunch.gridDimZ, 2u);
    EXPECT_EQ(drv.driverLaunch.blockDimX, 128u);
    EXPECT_EQ(drv.driverLaunch.blockDimY, 2u);
    EXPECT_EQ(drv.driverLaunch.sharedMemBytes, 4096u);
    // The runtime block carries the host address instead, so code that joins the two sides needs
    // this mapping from kernel to handle.
    EXPECT_EQ(drv.driverLaunch.f, sim.functionHandle(k)) << "the driver names the kernel by CUfunction";
}

TEST_F(SimulatedDeviceTest, ActivityKindsDecideWhichRecordsAreWritten) {
    registerSink();
    SimKernel k{"k", 32, 0, 0, 100};
    // With both kernel kinds on, a launch must give one record and not two, and its kind is KERNEL
    // even though the concurrent kind was enabled first.
    struct Case {
        const char* name;
        std::vector<CUpti_ActivityKind> enabled;
        CUpti_ActivityKind expectKind;  // INVALID: no record at all
    } cases[] = {
        {"nothing enabled", {}, CUPTI_ACTIVITY_KIND_INVALID},
        {"kernel", {CUPTI_ACTIVITY_KIND_KERNEL}, CUPTI_ACTIVITY_KIND_KERNEL},
        {"concurrent kernel", {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL}, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL},
        {"both: one record", {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_KERNEL},
         CUPTI_ACTIVITY_KIND_KERNEL},
        {"memcpy only", {CUPTI_ACTIVITY_KIND_MEMCPY}, CUPTI_ACTIVITY_KIND_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the sink so that the count below covers this case alone.
        sink.reset(&sim);
        for (auto kind : c.enabled) ASSERT_EQ(sim.activityEnable(kind), CUPTI_SUCCESS);
        ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
        // Flushing must succeed even where no kind is enabled and there is nothing to deliver.
        ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
        auto all = sink.all();
        if (c.expectKind == CUPTI_ACTIVITY_KIND_INVALID) {
            EXPECT_TRUE(all.empty());
        } else {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].kind, c.expectKind);
        }
        // The device is shared by the cases, so kinds left on would leak into the next one and
        // change which record it expects.
        for (auto kind : c.enabled) ASSERT_EQ(sim.activityDisable(kind), CUPTI_SUCCESS);
    }
    // A value outside the known kinds must be refused and not silently remembered.
    EXPECT_EQ(sim.activityEnable(CUpti_ActivityKind(9999)), CUPTI_ERROR_INVALID_KIND);
}

TEST_F(SimulatedDeviceTest, OnlyEnabledCallbackIdsAreDelivered) {
    subscribe();
    // Turns on one id, not the domain. The launch and the synchronous copy below belong to the
    // same domain but have other ids, so the two events expected are the entry and exit of the
    // asynchronous copy.
    ASSERT_EQ(sim.enableCallback(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API,
                                 CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020),
              CUPTI_SUCCESS);
    SimKernel k;
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    ASSERT_EQ(sim.memcpy(4096, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(sim.memcpyAsync(4096, cudaMemcpyDeviceToHost), cudaSuccess);
    auto events = rec.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].cbid, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020);
    EXPECT_EQ(events[0].function, "cudaMemcpyAsync");
    EXPECT_EQ(events[0].memcpyAsync.count, 4096u);
    EXPECT_EQ(events[0].memcpyAsync.kind, cudaMemcpyDeviceToHost);

    // Disabling a domain after enabling it switches every id off; after
    // unsubscribe nothing arrives at all.
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    // The launch after this must be silent although the whole domain was on a moment before.
    ASSERT_EQ(sim.enableDomain(0, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    EXPECT_TRUE(rec.take().empty());
    // The domain is switched on again first, so that the silence after unsubscribe can come from
    // nothing but the unsubscribe.
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    ASSERT_EQ(sim.unsubscribe(sub), CUPTI_SUCCESS);
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    EXPECT_TRUE(rec.take().empty());
    // The handle went stale with the first unsubscribe, so using it again is an error and not a
    // harmless repeat.
    EXPECT_EQ(sim.unsubscribe(sub), CUPTI_ERROR_INVALID_PARAMETER);
}

TEST_F(SimulatedDeviceTest, SecondSubscriberIsRefused) {
    subscribe();
    CUpti_SubscriberHandle other = nullptr;
    // Passes the same function and userdata as the first subscriber: the refusal depends on the
    // slot being taken, not on who asks.
    EXPECT_EQ(sim.subscribe(&other, &CallbackRecorder::onCallback, &rec),
              CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
    // The refused attempt must leave the first subscription intact, so its handle still works
    // here, and giving it up frees the slot for the next subscriber.
    ASSERT_EQ(sim.unsubscribe(sub), CUPTI_SUCCESS);
    EXPECT_EQ(sim.subscribe(&other, &CallbackRecorder::onCallback, &rec), CUPTI_SUCCESS);
}

TEST_F(SimulatedDeviceTest, InvalidLaunchFailsWithoutRecordButStillReportsExit) {
    subscribe();
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    registerSink();
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
    SimKernel k;
    // 2048 threads in one block is more than the device allows; the occupancy test treats the same
    // size as too large.
    EXPECT_EQ(sim.launchKernel(k, dim3(1), dim3(2048)), cudaErrorInvalidConfiguration);
    auto events = rec.take();
    // A failed call still has both halves, so a client that pairs entry with exit stays balanced.
    // The error itself arrives as the exit's return value.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].returnValue, cudaErrorInvalidConfiguration);
    // Forced, so that a record of unfinished work would show up too; the empty sink then proves
    // that none was made.
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
    EXPECT_TRUE(sink.all().empty());
}

// --------------------------------------------------------------- buffers

TEST_F(SimulatedDeviceTest, FullBuffersAreCompletedOnWorkerThreadAndFlushDeliversTheRest) {
    registerSink();
    // Has to come before the first launch, because the size is read when a buffer is requested.
    // Three records take 840 bytes and a fourth would need 1120, so 20 records fill six buffers
    // and leave two records in a seventh.
    sink.reset(&sim, 1024);  // room for 3 kernel records of 280 bytes
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
    SimKernel k{"small", 16, 0, 0, 10};
    std::set<uint32_t> corrs;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
        corrs.insert(SimulatedDevice::lastRecordCorrelationId());
    }
    // Twenty kernels of 10 ns need 200 ns in a row, so this step is far more than enough for the
    // last one to end.
    sim.advanceClock(1'000'000);  // the kernels end: their records exist
    // Full buffers reach the worker without any flush.
    awaitWorkerCompletion();
    EXPECT_GT(sim.buffersCompletedOnWorker(), 0u);

    // Delivers the partly filled last buffer, which the worker has no reason to take, and has to
    // wait for buffers the worker is still completing, or the counts below would come up short.
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
    auto kernels = sink.recordsOf(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL);
    std::set<uint32_t> got;
    for (auto& r : kernels) got.insert(r.as<CUpti_ActivityKernel10>().correlationId);
    // Both checks are needed: the set comparison alone would hide a record delivered twice, and
    // the count alone would hide a wrong id.
    EXPECT_EQ(kernels.size(), 20u);
    EXPECT_EQ(got, corrs);
    // Each buffer asked for must have come back through complete(), which is where the sink frees
    // it.
    EXPECT_EQ(sim.buffersRequested(), sim.buffersCompleted());
    EXPECT_EQ(sim.recordsDropped(), 0u);

    bool sawWorker = false;
    // One completion on another thread is enough. How many buffers the worker gets before the
    // flush depends on scheduling.
    for (auto id : sink.threads()) sawWorker |= id != std::this_thread::get_id();
    EXPECT_TRUE(sawWorker);
}

// A record exists only once its work has ended: a flush without the forced
// flag leaves running work's records behind, the worker thread puts them in
// a buffer when the work ends, and the forced flag hands them over early.
TEST_F(SimulatedDeviceTest, RecordsExistOnceTheirWorkHasEnded) {
    registerSink();
    sink.reset(&sim, 1024);  // room for 3 kernel records
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
    // On the default stream the three kernels end about 1, 2 and 3 ms after the start.
    SimKernel k{"long", 16, 0, 0, 1'000'000};  // 1 ms each, back to back
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    // Zero means not forced: finished work is handed over and running work stays behind.
    ASSERT_EQ(sim.activityFlushAll(0), CUPTI_SUCCESS);
    EXPECT_TRUE(sink.all().empty()) << "no kernel has ended";

    sim.advanceClock(1'500'000);  // the first has ended
    // At 1.5 ms the second kernel is halfway through, so a plain flush must deliver exactly one
    // record.
    ASSERT_EQ(sim.activityFlushAll(0), CUPTI_SUCCESS);
    ASSERT_EQ(sink.recordsOf(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), 1u);

    // The other five end: the worker fills a buffer with them and completes
    // it on its own thread, without a flush.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    // The clock is now 6.5 ms past the start and the six kernels end at 1 to 6 ms. That makes five
    // new records, and with room for three in a buffer one fills up, which is what lets the worker
    // complete it without a flush.
    sim.advanceClock(5'000'000);
    awaitWorkerCompletion();
    EXPECT_GT(sim.buffersCompletedOnWorker(), 0u);

    ASSERT_EQ(sim.activityFlushAll(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED), CUPTI_SUCCESS);
    // The sink was not reset after the first flush, so the six are that one record and the five
    // since.
    EXPECT_EQ(sink.recordsOf(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL).size(), 6u)
        << "a forced flush hands over the records of work still running";
}

TEST_F(SimulatedDeviceTest, RecordWalkIsAlignedAndEndsWithMaxLimitReached) {
    registerSink();
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_MEMSET), CUPTI_SUCCESS);
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
    // Walk a buffer by hand: records are 8-byte aligned and the walk ends
    // with CUPTI_ERROR_MAX_LIMIT_REACHED (12).
    SimKernel k;
    ASSERT_EQ(sim.memset(100, 1), cudaSuccess);
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    // Exactly the kernel's duration: work counts as ended when the clock reaches its end, so the
    // plain flush below has to find both records.
    sim.advanceClock(k.durationNs);
    ASSERT_EQ(sim.activityFlushAll(0), CUPTI_SUCCESS);
    // The two records have different sizes, so finding both shows that complete() stepped from one
    // to the next by the right amount.
    ASSERT_EQ(sink.all().size(), 2u);

    // Record structs hold 64-bit fields, so a buffer read through a record pointer must be aligned
    // for them.
    alignas(8) uint8_t buffer[1024] = {};
    CUpti_ActivityMemset4 ms{};
    ms.kind = CUPTI_ACTIVITY_KIND_MEMSET;
    std::memcpy(buffer, &ms, sizeof(ms));
    CUpti_Activity* r = nullptr;
    // With r null the walk starts at the front of the buffer. The valid size is exactly one
    // record, so the next call, which passes that record back, has nowhere to go.
    ASSERT_EQ(sim.activityGetNextRecord(buffer, sizeof(ms), &r), CUPTI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(r), buffer);
    EXPECT_EQ(sim.activityGetNextRecord(buffer, sizeof(ms), &r), CUPTI_ERROR_MAX_LIMIT_REACHED);
    // Back to null so that the zero-size call starts a new walk: an empty buffer must report the
    // normal end and not a damaged record.
    r = nullptr;
    EXPECT_EQ(sim.activityGetNextRecord(buffer, 0, &r), CUPTI_ERROR_MAX_LIMIT_REACHED);
}

TEST_F(SimulatedDeviceTest, RecordsWithoutRegisteredBuffersAreDropped) {
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
    SimKernel k;
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    // Checked before any clock step or flush: the loss is already counted straight after the
    // launch, while the launch itself succeeds.
    EXPECT_EQ(sim.recordsDropped(), 1u);
    // With no buffer functions there is nothing to deliver, which must not count as an error.
    EXPECT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
}

// ------------------------------------------------------- copies, memsets

TEST_F(SimulatedDeviceTest, MemcpyRecordsCarryDirectionAndMemoryKinds) {
    registerSink();
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_MEMCPY), CUPTI_SUCCESS);
    // Pairs a copy request with the four record fields that are derived from it.
    struct Case {
        const char* name;
        SimMemcpy copy;
        uint8_t copyKind, srcKind, dstKind, flags;
    };
    // Leaving src or dst empty makes the device infer the memory kind from the direction: host to
    // device without kinds is recorded as pageable to device.
    auto copy = [](cudaMemcpyKind kind, bool async, std::optional<CUpti_ActivityMemoryKind> src = {},
                   std::optional<CUpti_ActivityMemoryKind> dst = {}) {
        SimMemcpy c;
        c.bytes = 1 << 20;
        c.kind = kind;
        c.async = async;
        c.srcKind = src;
        c.dstKind = dst;
        return c;
    };
    // The last two rows show the memory kinds deciding the direction. cudaMemcpyDefault names
    // none, so managed to pinned is recorded as device to host, and an array target turns a
    // host-to-device copy into HTOA.
    const Case cases[] = {
        {"HtoD pageable", copy(cudaMemcpyHostToDevice, false), CUPTI_ACTIVITY_MEMCPY_KIND_HTOD,
         CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, 0},
        {"DtoH pinned async",
         copy(cudaMemcpyDeviceToHost, true, std::nullopt, CUPTI_ACTIVITY_MEMORY_KIND_PINNED),
         CUPTI_ACTIVITY_MEMCPY_KIND_DTOH, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE,
         CUPTI_ACTIVITY_MEMORY_KIND_PINNED, CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC},
        {"DtoD", copy(cudaMemcpyDeviceToDevice, false), CUPTI_ACTIVITY_MEMCPY_KIND_DTOD,
         CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, 0},
        {"HtoH", copy(cudaMemcpyHostToHost, false), CUPTI_ACTIVITY_MEMCPY_KIND_HTOH,
         CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE, CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE, 0},
        {"default, managed to pinned",
         copy(cudaMemcpyDefault, true, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED, CUPTI_ACTIVITY_MEMORY_KIND_PINNED),
         CUPTI_ACTIVITY_MEMCPY_KIND_DTOH, CUPTI_ACTIVITY_MEMORY_KIND_MANAGED,
         CUPTI_ACTIVITY_MEMORY_KIND_PINNED, CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC},
        {"pinned to array", copy(cudaMemcpyHostToDevice, false, CUPTI_ACTIVITY_MEMORY_KIND_PINNED,
                                 CUPTI_ACTIVITY_MEMORY_KIND_ARRAY),
         CUPTI_ACTIVITY_MEMCPY_KIND_HTOA, CUPTI_ACTIVITY_MEMORY_KIND_PINNED,
         CUPTI_ACTIVITY_MEMORY_KIND_ARRAY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.reset(&sim);
        // Taken before the copy as the lower bound for its start. The clock is not reset between
        // cases, so each needs its own.
        const uint64_t before = sim.gpuNow();
        ASSERT_EQ(sim.memcpy(c.copy), cudaSuccess);
        // Must be read before anything else calls the device from this thread, as it tells of the
        // latest call that made a record.
        const uint32_t corr = SimulatedDevice::lastRecordCorrelationId();
        ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
        auto recs = sink.recordsOf(CUPTI_ACTIVITY_KIND_MEMCPY);
        ASSERT_EQ(recs.size(), 1u);
        auto r = recs[0].as<CUpti_ActivityMemcpy6>();
        EXPECT_EQ(r.copyKind, c.copyKind);
        EXPECT_EQ(r.srcKind, c.srcKind);
        EXPECT_EQ(r.dstKind, c.dstKind);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.bytes, uint64_t{1} << 20);
        EXPECT_EQ(r.correlationId, corr);
        EXPECT_GE(r.start, before);
        EXPECT_GT(r.end, r.start);
        // The check is limited to synchronous copies: an asynchronous one returns at once, and on
        // the manual clock its end may still lie ahead.
        if (!c.copy.async) EXPECT_GE(sim.gpuNow(), r.end) << "a synchronous copy returns when done";
    }
}

TEST_F(SimulatedDeviceTest, PeerCopyAndMemsetRecords) {
    registerSink();
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_MEMCPY2), CUPTI_SUCCESS);
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_MEMSET), CUPTI_SUCCESS);
    // The arguments are the size, the destination device, the source device and the async flag;
    // the record below must show source 0 and destination 1.
    ASSERT_EQ(sim.memcpyPeer(8192, 1, 0, true), cudaSuccess);
    // Saved now because the memset below replaces it.
    const uint32_t peerCorr = SimulatedDevice::lastRecordCorrelationId();
    SimMemset ms;
    // An odd size and a distinctive fill byte make a swapped or defaulted field show up in the
    // record.
    ms.bytes = 777;
    ms.value = 0x5a;
    ms.async = true;
    ASSERT_EQ(sim.memset(ms), cudaSuccess);
    const uint32_t setCorr = SimulatedDevice::lastRecordCorrelationId();
    // The fixture has devices 0 and 1, so source 2 does not exist. The call must fail without a
    // record, which is why one peer record is expected below.
    ASSERT_EQ(sim.memcpyPeer(16, 1, 2, false), cudaErrorInvalidDevice);
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);

    auto peers = sink.recordsOf(CUPTI_ACTIVITY_KIND_MEMCPY2);
    ASSERT_EQ(peers.size(), 1u);
    auto p = peers[0].as<CUpti_ActivityMemcpyPtoP4>();
    EXPECT_EQ(p.copyKind, CUPTI_ACTIVITY_MEMCPY_KIND_PTOP);
    EXPECT_EQ(p.bytes, 8192u);
    EXPECT_EQ(p.srcDeviceId, 0u);
    EXPECT_EQ(p.dstDeviceId, 1u);
    // The devices have separate contexts, so equal ids would mean that one side was filled in from
    // the other.
    EXPECT_NE(p.srcContextId, p.dstContextId);
    EXPECT_EQ(p.correlationId, peerCorr);
    EXPECT_EQ(p.flags, CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC);

    auto sets = sink.recordsOf(CUPTI_ACTIVITY_KIND_MEMSET);
    ASSERT_EQ(sets.size(), 1u);
    auto s = sets[0].as<CUpti_ActivityMemset4>();
    EXPECT_EQ(s.bytes, 777u);
    EXPECT_EQ(s.value, 0x5au);
    EXPECT_EQ(s.correlationId, setCorr);
    EXPECT_EQ(s.memoryKind, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE);
    EXPECT_GT(s.end, s.start);
}

// A runtime copy or memset makes its driver call inside itself, with an id
// of its own; the copy record carries that id and the runtime call's as
// runtimeCorrelationId, the memset record the driver call's id.
TEST_F(SimulatedDeviceTest, CopiesAndMemsetsNestTheirDriverCallAndRecordItsId) {
    subscribe();
    registerSink();
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_DRIVER_API), CUPTI_SUCCESS);
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_MEMCPY), CUPTI_SUCCESS);
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_MEMSET), CUPTI_SUCCESS);
    SimMemcpy c;
    c.bytes = 64;
    c.kind = cudaMemcpyHostToDevice;
    ASSERT_EQ(sim.memcpy(c), cudaSuccess);
    auto events = rec.take();
    // The order is runtime entry, driver entry, driver exit, runtime exit, so index 0 gives the
    // runtime id and index 1 the driver id.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].cbid, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020);
    EXPECT_EQ(events[0].memcpy.count, 64u);
    EXPECT_EQ(events[1].domain, CUPTI_CB_DOMAIN_DRIVER_API);
    EXPECT_EQ(events[1].cbid, CUPTI_DRIVER_TRACE_CBID_cuMemcpy);
    EXPECT_NE(events[1].correlationId, events[0].correlationId);
    SimMemset ms;
    ms.bytes = 32;
    ms.async = true;
    ASSERT_EQ(sim.memset(ms), cudaSuccess);
    // The copy's events were taken out before, so indices start from 0 again and setEvents[1] is
    // the memset's driver entry.
    auto setEvents = rec.take();
    ASSERT_EQ(setEvents.size(), 4u);
    // The async flag picks another driver entry point, so a client filtering by cbid has to know
    // both.
    EXPECT_EQ(setEvents[1].cbid, CUPTI_DRIVER_TRACE_CBID_cuMemsetD8Async);
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);

    auto copies = sink.recordsOf(CUPTI_ACTIVITY_KIND_MEMCPY);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].as<CUpti_ActivityMemcpy6>().correlationId, events[1].correlationId);
    // This field lets a client that listens to the runtime domain alone find its call from the
    // record, without having seen the driver id.
    EXPECT_EQ(copies[0].as<CUpti_ActivityMemcpy6>().runtimeCorrelationId, events[0].correlationId);
    auto sets = sink.recordsOf(CUPTI_ACTIVITY_KIND_MEMSET);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].as<CUpti_ActivityMemset4>().correlationId, setEvents[1].correlationId);
}

// ----------------------------------------------------------------- events

TEST_F(SimulatedDeviceTest, EventsMeasureVirtualGpuTime) {
    cudaStream_t s = nullptr;
    ASSERT_EQ(sim.streamCreate(&s), cudaSuccess);
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(sim.eventCreate(&start), cudaSuccess);
    ASSERT_EQ(sim.eventCreate(&stop), cudaSuccess);
    EXPECT_EQ(sim.eventQuery(stop), cudaSuccess) << "an event never recorded counts as complete";

    SimKernel k{"k", 32, 0, 0, 2'000'000};  // 2 ms
    // Both events go on the kernel's own stream, one on either side of it, so the time between
    // them is the kernel's duration and nothing else.
    ASSERT_EQ(sim.eventRecord(start, s), cudaSuccess);
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1), 0, s), cudaSuccess);
    ASSERT_EQ(sim.eventRecord(stop, s), cudaSuccess);
    EXPECT_EQ(sim.eventQuery(stop), cudaErrorNotReady);
    float ms = 0;
    // One pending event is enough to make the measurement unavailable; start has no work before it
    // on this stream, but stop waits for the kernel.
    EXPECT_EQ(sim.eventElapsedTime(&ms, start, stop), cudaErrorNotReady);

    // Half of the 2 ms, so the event must still be pending. The second step lands exactly on the
    // end, which already counts as complete.
    sim.advanceClock(1'000'000);
    EXPECT_EQ(sim.eventQuery(stop), cudaErrorNotReady);
    sim.advanceClock(1'000'000);
    EXPECT_EQ(sim.eventQuery(stop), cudaSuccess);
    ASSERT_EQ(sim.eventElapsedTime(&ms, start, stop), cudaSuccess);
    // The elapsed time is in milliseconds: 2,000,000 ns gives 2.0.
    EXPECT_FLOAT_EQ(ms, 2.0f);

    ASSERT_EQ(sim.eventDestroy(start), cudaSuccess);
    ASSERT_EQ(sim.eventDestroy(stop), cudaSuccess);
    // A destroyed event is an invalid handle. It must not be taken for an event that was not
    // recorded, which would report success.
    EXPECT_EQ(sim.eventQuery(stop), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(sim.liveEvents(), 0u);
    EXPECT_EQ(sim.streamDestroy(s), cudaSuccess);
}

TEST_F(SimulatedDeviceTest, HeldStreamKeepsItsEventsAndWorkPendingUntilReleased) {
    registerSink();
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
    cudaStream_t s = nullptr;
    ASSERT_EQ(sim.streamCreate(&s), cudaSuccess);
    // Held before any work is queued, so neither the kernel nor the event can get going.
    sim.holdStream(s);
    cudaEvent_t ev = nullptr;
    ASSERT_EQ(sim.eventCreate(&ev), cudaSuccess);
    SimKernel k{"k", 32, 0, 0, 1000};
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1), 0, s), cudaSuccess);
    ASSERT_EQ(sim.eventRecord(ev, s), cudaSuccess);
    // The kernel needs 1000 ns, so time is not what keeps it pending.
    sim.advanceClock(10'000'000'000ull);  // 10 s of GPU time
    EXPECT_EQ(sim.eventQuery(ev), cudaErrorNotReady);
    // Were held work waited for, this call could not return, since the release comes later on this
    // same thread.
    EXPECT_EQ(sim.deviceSynchronize(), cudaSuccess) << "held work is not waited for";
    // Even the forced flag yields nothing. It hands over records of running work early, but held
    // work has not started and has no times to record.
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
    EXPECT_TRUE(sink.all().empty());

    sim.releaseStream(s);
    // Releasing the stream does not finish its work: the 10 s that went by while it was held do
    // not count, and the kernel still has its 1000 ns to run.
    EXPECT_EQ(sim.eventQuery(ev), cudaErrorNotReady);
    // Waiting moves the manual clock on to the end of the work, so no advanceClock is needed for
    // the event to complete.
    ASSERT_EQ(sim.streamSynchronize(s), cudaSuccess);
    EXPECT_EQ(sim.eventQuery(ev), cudaSuccess);
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
    EXPECT_EQ(sink.recordsOf(CUPTI_ACTIVITY_KIND_KERNEL).size(), 1u);
    ASSERT_EQ(sim.eventDestroy(ev), cudaSuccess);
}

TEST(SimulatedDeviceRealTimeTest, RealTimeClockCompletesWorkAsTimePasses) {
    // Built without options, which gives the real-time clock; the fixture's manual one would not
    // move by itself here.
    SimulatedDevice sim;
    cudaEvent_t ev = nullptr;
    ASSERT_EQ(sim.eventCreate(&ev), cudaSuccess);
    // Long enough for the query after the launch to come well before the end, yet short enough not
    // to slow the suite.
    SimKernel k{"k", 32, 0, 0, 20'000'000};  // 20 ms
    const uint64_t t0 = sim.gpuNow();
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    // A null stream is the default one, where the launch above also went, so the event waits for
    // that kernel.
    ASSERT_EQ(sim.eventRecord(ev, nullptr), cudaSuccess);
    EXPECT_EQ(sim.eventQuery(ev), cudaErrorNotReady);
    ASSERT_EQ(sim.deviceSynchronize(), cudaSuccess);
    EXPECT_EQ(sim.eventQuery(ev), cudaSuccess);
    // A lower bound only, since real time runs on after the work has ended.
    EXPECT_GE(sim.gpuNow() - t0, 20'000'000u);
    uint64_t ts = 0;
    ASSERT_EQ(sim.getTimestamp(&ts), CUPTI_SUCCESS);
    EXPECT_GE(ts, t0);
    ASSERT_EQ(sim.eventDestroy(ev), cudaSuccess);
}

// -------------------------------------------------------- status, call log

TEST_F(SimulatedDeviceTest, InjectedStatusesAndTheCallLog) {
    // A status set this way is sticky and holds for repeated calls until it is cleared.
    sim.setStatus("cuptiSubscribe", CUPTI_ERROR_UNKNOWN);
    EXPECT_EQ(sim.subscribe(&sub, &CallbackRecorder::onCallback, &rec), CUPTI_ERROR_UNKNOWN);
    EXPECT_EQ(sim.subscribe(&sub, &CallbackRecorder::onCallback, &rec), CUPTI_ERROR_UNKNOWN);
    sim.clearStatus("cuptiSubscribe");
    // Succeeds because the two injected failures did not take the subscriber slot; otherwise this
    // would report multiple subscribers.
    EXPECT_EQ(sim.subscribe(&sub, &CallbackRecorder::onCallback, &rec), CUPTI_SUCCESS);

    cudaEvent_t ev = nullptr;
    ASSERT_EQ(sim.eventCreate(&ev), cudaSuccess);
    // Fails the next two calls and then wears off by itself, so the third query gives the real
    // answer: an event that was not recorded is complete.
    sim.failNext("cudaEventQuery", cudaErrorLaunchFailure, 2);
    EXPECT_EQ(sim.eventQuery(ev), cudaErrorLaunchFailure);
    EXPECT_EQ(sim.eventQuery(ev), cudaErrorLaunchFailure);
    EXPECT_EQ(sim.eventQuery(ev), cudaSuccess);

    // A qualified name targets one activity kind.
    sim.setStatus("cuptiActivityEnable:10", CUPTI_ERROR_NOT_SUPPORTED);
    // The suffix in the status name is the numeric value of the kind, here CONCURRENT_KERNEL; the
    // plain kernel kind goes through.
    EXPECT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
    // A refused enable must not leave the kind switched on.
    EXPECT_FALSE(sim.activityKindEnabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));

    // failNext wins over a sticky status, then the sticky one applies again.
    sim.setStatus("cuCtxGetCurrent", CUDA_ERROR_NOT_INITIALIZED);
    // Without a count the injected failure lasts for one call, so the second call falls back to
    // the sticky status.
    sim.failNext("cuCtxGetCurrent", CUDA_ERROR_UNKNOWN);
    CUcontext ctx = nullptr;
    EXPECT_EQ(sim.ctxGetCurrent(&ctx), CUDA_ERROR_UNKNOWN);
    EXPECT_EQ(sim.ctxGetCurrent(&ctx), CUDA_ERROR_NOT_INITIALIZED);
    sim.clearAllStatuses();
    EXPECT_EQ(sim.ctxGetCurrent(&ctx), CUDA_SUCCESS);

    // An injected launch failure still fires entry and exit but runs nothing.
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    // Clears the recorder so that the events taken after the launch belong to that launch alone.
    rec.take();
    sim.failNext("cudaLaunchKernel", cudaErrorLaunchOutOfResources);
    SimKernel k;
    // The failure strikes before the nested driver call, which is why cuLaunchKernel is counted
    // zero times below.
    EXPECT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaErrorLaunchOutOfResources);
    auto events = rec.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].returnValue, cudaErrorLaunchOutOfResources);

    // Failed calls count as well: two injected failures and one success make three, and the
    // refused enable is among the two activity enables.
    EXPECT_EQ(sim.callCount("cuptiSubscribe"), 3u);
    EXPECT_EQ(sim.callCount("cudaEventQuery"), 3u);
    EXPECT_EQ(sim.callCount("cuptiActivityEnable"), 2u);
    EXPECT_EQ(sim.callCount("cudaLaunchKernel"), 1u);
    EXPECT_EQ(sim.callCount("cuLaunchKernel"), 0u);
    auto calls = sim.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], "cuptiSubscribe");
    // The three subscribes take indices 0 to 2. The setStatus and clearStatus calls made around
    // them are not in the log, as they steer the simulation and are not API calls.
    EXPECT_EQ(calls[3], "cudaEventCreate");
    // Clears the counts together with the list, so a test can count afresh from any point.
    sim.clearCalls();
    EXPECT_TRUE(sim.calls().empty());
    EXPECT_EQ(sim.callCount("cuptiSubscribe"), 0u);
    ASSERT_EQ(sim.eventDestroy(ev), cudaSuccess);
}

// ------------------------------------------------ devices and contexts

TEST_F(SimulatedDeviceTest, DevicePropertiesAreThoseConfigured) {
    // a keeps the defaults and serves as device 0; b sets its own values, so that mixed-up devices
    // would show.
    SimDeviceProps a;
    SimDeviceProps b;
    b.name = "NVIDIA A100-SXM4-40GB";
    b.major = 8;
    b.multiProcessorCount = 108;
    b.sharedMemPerMultiprocessor = 164 * 1024;
    b.chipName = "GA100";
    b.uuid[0] = 0xff;
    SimulatedDevice two({a, b});
    int count = 0;
    ASSERT_EQ(two.getDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    cudaDeviceProp p{};
    ASSERT_EQ(two.getDeviceProperties(&p, 1), cudaSuccess);
    EXPECT_STREQ(p.name, "NVIDIA A100-SXM4-40GB");
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.multiProcessorCount, 108);
    EXPECT_EQ(p.sharedMemPerMultiprocessor, 164u * 1024);
    // The uuid bytes are plain char, which may be signed: without the cast 0xff could compare as
    // -1 and not as 255.
    EXPECT_EQ(static_cast<uint8_t>(p.uuid.bytes[0]), 0xff);
    // Reuses p on purpose, so values of device 1 left in it would fail the checks that follow.
    ASSERT_EQ(two.getDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.warpSize, 32);
    EXPECT_EQ(p.maxThreadsPerMultiProcessor, 2048);
    EXPECT_EQ(p.regsPerMultiprocessor, 65536);
    EXPECT_EQ(p.maxBlocksPerMultiProcessor, 32);
    EXPECT_EQ(p.l2CacheSize, 50 * 1024 * 1024);
    // Valid indices are 0 and 1, so this is the first one past the end.
    EXPECT_EQ(two.getDeviceProperties(&p, 2), cudaErrorInvalidDevice);

    CUpti_Device_GetChipName_Params chip{};
    // CUPTI parameter blocks carry their own size, which the caller has to set before the call.
    chip.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
    chip.deviceIndex = 1;
    ASSERT_EQ(two.deviceGetChipName(&chip), CUPTI_SUCCESS);
    EXPECT_STREQ(chip.pChipName, "GA100");
    char name[256] = {};
    ASSERT_EQ(two.deviceGetName(name, sizeof(name), 0), CUDA_SUCCESS);
    EXPECT_STREQ(name, "NVIDIA H100 80GB HBM3");

    // An explicitly empty list means no device at all, unlike a device built without arguments,
    // which has usable defaults.
    SimulatedDevice none(std::vector<SimDeviceProps>{});
    EXPECT_EQ(none.getDeviceCount(&count), cudaErrorNoDevice);
    // count held 2 before the call, so it must be written even when the call returns an error.
    EXPECT_EQ(count, 0);
}

TEST_F(SimulatedDeviceTest, ContextsFollowTheRuntimeAndDriverRules) {
    // The current context belongs to a thread, so a new thread gives a clean start whatever the
    // test's own thread did. It is joined at once, so nothing runs in parallel.
    std::thread([&] {
        // A non-null start value shows that the call really writes null and does not just leave
        // the variable alone.
        CUcontext ctx = reinterpret_cast<CUcontext>(0x1);
        ASSERT_EQ(sim.ctxGetCurrent(&ctx), CUDA_SUCCESS);
        EXPECT_EQ(ctx, nullptr) << "no context before the runtime is used";
        CUdevice dev = -1;
        EXPECT_EQ(sim.ctxGetDevice(&dev), CUDA_ERROR_INVALID_CONTEXT);
        // Freeing null releases nothing but still counts as use of the runtime, which makes the
        // primary context of device 0 current on this thread.
        ASSERT_EQ(sim.free(nullptr), cudaSuccess);
        ASSERT_EQ(sim.ctxGetCurrent(&ctx), CUDA_SUCCESS);
        EXPECT_EQ(ctx, sim.primaryContext(0));
        // Starts at a value that is no device index, since the expected answer is 0.
        uint32_t id = 99;
        ASSERT_EQ(sim.getDeviceId(ctx, &id), CUPTI_SUCCESS);
        EXPECT_EQ(id, 0u);
        ASSERT_EQ(sim.ctxGetDevice(&dev), CUDA_SUCCESS);
        EXPECT_EQ(dev, 0);
    }).join();

    std::thread([&] {
        // The driver path: retain device 1's primary context and push it.
        CUdevice dev = -1;
        // This thread has not touched the runtime yet, so the pushed context is not competing with
        // one the runtime made current.
        ASSERT_EQ(sim.deviceGet(&dev, 1), CUDA_SUCCESS);
        CUcontext ctx = nullptr;
        ASSERT_EQ(sim.devicePrimaryCtxRetain(&ctx, dev), CUDA_SUCCESS);
        ASSERT_EQ(sim.ctxPushCurrent(ctx), CUDA_SUCCESS);
        CUcontext cur = nullptr;
        ASSERT_EQ(sim.ctxGetCurrent(&cur), CUDA_SUCCESS);
        EXPECT_EQ(cur, ctx);
        int rtDevice = -1;
        // The runtime has to follow a context pushed through the driver: it reports device 1 and
        // does not fall back to its default, device 0.
        ASSERT_EQ(sim.getDevice(&rtDevice), cudaSuccess);
        EXPECT_EQ(rtDevice, 1);
        uint32_t id = 0;
        // A null context stands for the thread's current one.
        ASSERT_EQ(sim.getDeviceId(nullptr, &id), CUPTI_SUCCESS);
        EXPECT_EQ(id, 1u);
        EXPECT_EQ(sim.devicePrimaryCtxRelease(dev), CUDA_SUCCESS);
        // One retain allows one release; the second has nothing left to give back.
        EXPECT_EQ(sim.devicePrimaryCtxRelease(dev), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(sim.deviceGet(&dev, 5), CUDA_ERROR_INVALID_DEVICE);
        // Handles are looked up and not followed, so a made-up pointer gives an error and no
        // crash.
        EXPECT_EQ(sim.ctxPushCurrent(reinterpret_cast<CUcontext>(0x1234)), CUDA_ERROR_INVALID_CONTEXT);
    }).join();
}

TEST_F(SimulatedDeviceTest, OccupancyIsComputedFromKernelResourcesAndDeviceLimits) {
    // The result is the smallest of several limits. For 256 threads, 2048 / 256 allows 8 blocks.
    // With 64 registers a block takes 64 * 256 = 16384 of 65536, which leaves 4. With 32 threads,
    // 2048 / 32 would allow 64, but the device stops at 32 blocks.
    struct Case {
        const char* name;
        SimKernel kernel;
        int blockSize;
        // Added to the kernel's static shared memory. In the two shared memory rows threads and
        // registers would allow 16 blocks, but blocks of 100 KiB or 60 KiB use up the shared
        // memory after 2 or 3.
        size_t dynSmem;
        // Zero means that not even one block fits and is not an error: 255 registers for 1024
        // threads come to 261,120, over the 65,536 available.
        int expected;
    } cases[] = {
        {"warp limited", {"a", 32, 0, 0, 1}, 256, 0, 8},
        {"register limited", {"b", 64, 0, 0, 1}, 256, 0, 4},
        {"block-count limited", {"c", 16, 0, 0, 1}, 32, 0, 32},
        {"shared memory limited", {"d", 32, 100 * 1024, 0, 1}, 128, 0, 2},
        {"dynamic shared memory counts", {"e", 32, 0, 0, 1}, 128, 60 * 1024, 3},
        {"too many registers for the block", {"f", 255, 0, 0, 1}, 1024, 0, 0},
        {"block too large", {"g", 32, 0, 0, 1}, 2048, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The occupancy call finds the kernel by its address, so it must be registered first. c
        // has to be a reference for this, as a copy would have another address in each round.
        sim.registerKernel(c.kernel);
        int blocks = -1;
        ASSERT_EQ(sim.occupancyMaxActiveBlocksPerMultiprocessor(&blocks, &c.kernel, c.blockSize, c.dynSmem),
                  cudaSuccess);
        EXPECT_EQ(blocks, c.expected);
    }
    int blocks = 0;
    // The address of something not registered must be refused and not read as a kernel.
    int notAKernel = 0;
    EXPECT_EQ(sim.occupancyMaxActiveBlocksPerMultiprocessor(&blocks, &notAKernel, 128, 0),
              cudaErrorInvalidDeviceFunction);
}

// ---------------------------------------------------------------- modules

TEST_F(SimulatedDeviceTest, ModuleLoadFiresResourceCallbackWithTheCubin) {
    subscribe();
    ASSERT_EQ(sim.enableCallback(1, sub, CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED),
              CUPTI_SUCCESS);
    ASSERT_EQ(sim.enableCallback(1, sub, CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_PROFILED),
              CUPTI_SUCCESS);
    // The literal is split because E is a hex digit: written in one piece, the escape would take
    // it in and become \x7fE.
    const std::string image = "\x7f" "ELF fake cubin bytes";
    auto mod = sim.loadModule(image);
    ASSERT_NE(mod.handle, nullptr);
    // Reuses the loaded module, so both events must carry the same module id and the same bytes.
    sim.moduleProfiled(mod);
    sim.unloadModule(mod);  // 7 is not enabled
    auto events = rec.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].cbid, CUPTI_CBID_RESOURCE_MODULE_LOADED);
    EXPECT_EQ(events[1].cbid, CUPTI_CBID_RESOURCE_MODULE_PROFILED);
    for (auto& e : events) {
        ASSERT_TRUE(e.hasModule);
        EXPECT_EQ(e.module.moduleId, mod.moduleId);
        // Compared after the module was unloaded, which works because the recorder copied the
        // bytes during the callback.
        EXPECT_EQ(std::string(e.cubin.begin(), e.cubin.end()), image);
        EXPECT_NE(e.context, nullptr);
    }

    CUpti_GetCubinCrcParams crc{};
    crc.size = CUpti_GetCubinCrcParamsSize;
    // The CRC is taken over the bytes the caller passes in, so the image must give the same value
    // as the module loaded from it. This is what lets a client match samples to a module.
    crc.cubin = image.data();
    crc.cubinSize = image.size();
    ASSERT_EQ(sim.getCubinCrc(&crc), CUPTI_SUCCESS);
    EXPECT_EQ(crc.cubinCrc, mod.crc);
    EXPECT_LE(crc.cubinCrc, 0xffffffffull) << "fits the 32-bit CRC of SASS records";
    // An empty image is an invalid argument and does not get the CRC of zero bytes.
    crc.cubinSize = 0;
    EXPECT_EQ(sim.getCubinCrc(&crc), CUPTI_ERROR_INVALID_PARAMETER);
    // CRC-32 check value.
    EXPECT_EQ(SimulatedDevice::cubinCrc("123456789", 9), 0xCBF43926u);
}

TEST_F(SimulatedDeviceTest, ContextCreationFiresResourceCallbackOnce) {
    subscribe();
    // The whole domain is on, so an unexpected resource callback of another sort would also break
    // the count of one.
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RESOURCE), CUPTI_SUCCESS);
    // The first use of the runtime creates the context of device 0 and the second finds it there,
    // so one callback is expected.
    ASSERT_EQ(sim.free(nullptr), cudaSuccess);
    ASSERT_EQ(sim.free(nullptr), cudaSuccess);
    auto events = rec.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cbid, CUPTI_CBID_RESOURCE_CONTEXT_CREATED);
    EXPECT_EQ(events[0].context, sim.primaryContext(0));
}

// ------------------------------------------------------------ PC sampling

TEST_F(SimulatedDeviceTest, PcSamplingActivityApiSupportDecidesKind30) {
    registerSink();
    // Without a script the device acts like one on which the old activity-based sampling is
    // unavailable; kind 30 and the source locators are refused together.
    EXPECT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING), CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED);
    EXPECT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR), CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED);
    EXPECT_EQ(int(CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED), 38);

    SimPcSamplingScript script;
    script.activityApiSupported = true;
    script.activitySamples = {
        {0x40, 3, CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY, 12, 4, "vec.cu", 17},
        {0x48, 3, CUPTI_ACTIVITY_PC_SAMPLING_STALL_EXEC_DEPENDENCY, 5, 0, "vec.cu", 18},
    };
    sim.setPcSamplingScript(script);
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING), CUPTI_SUCCESS);
    ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR), CUPTI_SUCCESS);
    SimKernel k;
    // No kernel kind is enabled here: the samples come with the launch and do not depend on a
    // kernel record.
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    const uint32_t c1 = SimulatedDevice::lastRecordCorrelationId();
    ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);

    auto samples = sink.recordsOf(CUPTI_ACTIVITY_KIND_PC_SAMPLING);
    auto locators = sink.recordsOf(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR);
    // Two launches with two scripted samples each. The locators do not double, as the second
    // launch refers to the same two lines.
    ASSERT_EQ(samples.size(), 4u);
    ASSERT_EQ(locators.size(), 2u) << "one locator per distinct file and line";
    auto s0 = samples[0].as<CUpti_ActivityPCSampling3>();
    // Records arrive in launch order, so the first sample belongs to the first launch and carries
    // the id its kernel record would have.
    EXPECT_EQ(s0.correlationId, c1);
    EXPECT_EQ(s0.pcOffset, 0x40u);
    EXPECT_EQ(s0.samples, 12u);
    EXPECT_EQ(s0.stallReason, CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY);
    auto l0 = locators[0].as<CUpti_ActivitySourceLocator>();
    // The id is the only link from a sample to its file and line, so a client has to keep locators
    // for later samples too.
    EXPECT_EQ(l0.id, s0.sourceLocatorId);
    EXPECT_STREQ(l0.fileName, "vec.cu");
    EXPECT_EQ(l0.lineNumber, 17u);
}

TEST_F(SimulatedDeviceTest, PcSamplingApiServesScriptedPcsInBatches) {
    SimPcSamplingScript script;
    // Makes PCs at offsets 0x00 to 0x40 whose names alternate between kern0 and kern1; the fifth
    // is reported with a null name. Each has three stall reasons, one of them with zero samples,
    // which still has to be delivered.
    for (uint32_t i = 0; i < 5; ++i)
        script.samples.push_back({0xabcd, 0x10u * i, 1, i == 4 ? "" : "kern" + std::to_string(i % 2), 100 + i,
                                  {{3, 5}, {7, 0}, {9, 2}}});
    script.pcsLeftForDisable = 2;  // the last two stay in the hardware buffer
    sim.setPcSamplingScript(script);
    CUcontext ctx = sim.primaryContext(0);

    size_t n = 0;
    // The usual two steps: ask for the number of stall reasons, then allocate the arrays for the
    // call that fills them.
    CUpti_PCSamplingGetNumStallReasonsParams num{CUpti_PCSamplingGetNumStallReasonsParamsSize, nullptr, ctx, &n};
    ASSERT_EQ(sim.pcSamplingGetNumStallReasons(&num), CUPTI_SUCCESS);
    ASSERT_EQ(n, script.stallReasons.size());
    std::vector<uint32_t> idx(n);
    // The caller provides the memory for the names. names holds raw pointers into these vectors,
    // so they must not be resized from here on.
    std::vector<std::vector<char>> nameBufs(n, std::vector<char>(CUPTI_STALL_REASON_STRING_SIZE));
    std::vector<char*> names;
    for (auto& b : nameBufs) names.push_back(b.data());
    CUpti_PCSamplingGetStallReasonsParams reasons{CUpti_PCSamplingGetStallReasonsParamsSize, nullptr, ctx, n,
                                                  idx.data(), names.data()};
    ASSERT_EQ(sim.pcSamplingGetStallReasons(&reasons), CUPTI_SUCCESS);
    EXPECT_EQ(idx.back(), script.stallReasons.back().index);
    EXPECT_STREQ(names[6], script.stallReasons[6].name.c_str());

    CUpti_PCSamplingStartParams start{CUpti_PCSamplingStartParamsSize, nullptr, ctx};
    EXPECT_EQ(sim.pcSamplingStart(&start), CUPTI_ERROR_INVALID_OPERATION) << "not enabled yet";
    CUpti_PCSamplingEnableParams enable{CUpti_PCSamplingEnableParamsSize, nullptr, ctx};
    ASSERT_EQ(sim.pcSamplingEnable(&enable), CUPTI_SUCCESS);

    // Buffers laid out as a client does: 2 PCs per fetch.
    std::vector<std::vector<CUpti_PCSamplingStallReason>> stallArrays(2, std::vector<CUpti_PCSamplingStallReason>(n));
    std::vector<CUpti_PCSamplingPCData> pcs(2);
    for (size_t i = 0; i < 2; ++i) {
        pcs[i].size = sizeof(CUpti_PCSamplingPCData);
        // Goes in as the capacity of the stall array and comes back as the number of entries
        // written, so it needs setting again before the entry is reused.
        pcs[i].stallReasonCount = n;
        pcs[i].stallReason = stallArrays[i].data();
    }
    CUpti_PCSamplingData data{};
    data.size = sizeof(data);
    data.collectNumPcs = 2;
    // data points at pcs, and pcs at stallArrays, so all three have to live until sampling is
    // disabled.
    data.pPcData = pcs.data();

    CUpti_PCSamplingConfigurationInfo cfg[3] = {};
    cfg[0].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD;
    cfg[0].attributeData.samplingPeriodData.samplingPeriod = 5000;
    cfg[1].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER;
    // Names the buffer that Disable writes its leftovers to. It is the same one the fetches use
    // below, so a fetched batch must be read before the next call.
    cfg[1].attributeData.samplingDataBufferData.samplingDataBuffer = &data;
    cfg[2].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL;
    // Off at first, to show further down that Start is refused without it.
    cfg[2].attributeData.enableStartStopControlData.enableStartStopControl = 0;
    CUpti_PCSamplingConfigurationInfoParams config{CUpti_PCSamplingConfigurationInfoParamsSize, nullptr, ctx, 3, cfg};
    EXPECT_EQ(sim.pcSamplingSetConfigurationAttribute(&config), CUPTI_ERROR_INVALID_PARAMETER)
        << "the sampling period is a power of two exponent in 5..31";
    // Besides the overall status, the offending attribute is marked, so a client can tell which of
    // the three was refused.
    EXPECT_EQ(cfg[0].attributeStatus, CUPTI_ERROR_INVALID_PARAMETER);
    // As an exponent, 12 means a period of 2^12 = 4096 cycles.
    cfg[0].attributeData.samplingPeriodData.samplingPeriod = 12;
    ASSERT_EQ(sim.pcSamplingSetConfigurationAttribute(&config), CUPTI_SUCCESS);
    auto recorded = sim.pcSamplingConfig();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].attributeData.samplingPeriodData.samplingPeriod, 12u);
    EXPECT_EQ(sim.pcSamplingStart(&start), CUPTI_ERROR_INVALID_OPERATION)
        << "Start needs start/stop control configured";
    // The full list is sent again with this one value changed, after which Start is accepted.
    cfg[2].attributeData.enableStartStopControlData.enableStartStopControl = 1;
    ASSERT_EQ(sim.pcSamplingSetConfigurationAttribute(&config), CUPTI_SUCCESS);

    ASSERT_EQ(sim.pcSamplingStart(&start), CUPTI_SUCCESS);
    EXPECT_EQ(sim.pcSamplingStart(&start), CUPTI_ERROR_INVALID_OPERATION) << "already running";
    CUpti_PCSamplingStopParams stop{CUpti_PCSamplingStopParamsSize, nullptr, ctx};
    // Stopped before the data is read, so the counts below come from the script alone and cannot
    // change between fetches.
    ASSERT_EQ(sim.pcSamplingStop(&stop), CUPTI_SUCCESS);

    CUpti_PCSamplingGetDataParams get{CUpti_PCSamplingGetDataParamsSize, nullptr, ctx, &data};
    std::vector<CUptiResult> statuses;
    std::vector<size_t> batch;
    std::vector<size_t> remaining;
    std::vector<std::string> fnNames;
    // A name is one pointer for the whole session, whatever the fetch.
    std::map<std::string, char*> pointers;
    // Reads as many entries as the last call reported. It has to run after each fetch, because the
    // next one writes over the same entries.
    auto takeBatch = [&] {
        for (size_t i = 0; i < data.totalNumPcs; ++i) {
            char* name = pcs[i].functionName;
            fnNames.push_back(name ? name : "<null>");
            if (name) {
                // The text is the key and the first pointer seen for it the value. If the text is
                // already known, the pointer must be the same one.
                auto [it, fresh] = pointers.try_emplace(name, name);
                EXPECT_TRUE(fresh || it->second == name) << name;
            }
            EXPECT_EQ(pcs[i].stallReasonCount, 3u);
            EXPECT_EQ(pcs[i].stallReason[0].pcSamplingStallReasonIndex, 3u);
            EXPECT_EQ(pcs[i].stallReason[0].samples, 5u);
            EXPECT_EQ(pcs[i].stallReason[2].samples, 2u);
            EXPECT_EQ(pcs[i].cubinCrc, 0xabcdu);
            // Each batch must start its own stall array from the caller's capacity.
            pcs[i].stallReasonCount = n;
        }
    };
    for (;;) {
        // Cleared so that a call which wrote nothing would leave an empty batch and not the old
        // count.
        data.totalNumPcs = 0;
        const CUptiResult st = sim.pcSamplingGetData(&get);
        statuses.push_back(st);
        batch.push_back(data.totalNumPcs);
        remaining.push_back(data.remainingNumPcs);
        takeBatch();
        // Three of the five PCs are within reach of the fetches, two at a time: the first call
        // leaves one remaining, the second none.
        if (data.remainingNumPcs == 0) break;
    }
    // More data is signalled by remainingNumPcs; status 8 only means the
    // hardware buffer filled. What is still in the hardware buffer is not
    // counted.
    EXPECT_EQ(statuses, (std::vector<CUptiResult>{CUPTI_SUCCESS, CUPTI_SUCCESS}));
    EXPECT_EQ(batch, (std::vector<size_t>{2, 1}));
    EXPECT_EQ(remaining, (std::vector<size_t>{1, 0}));

    // Disable copies the rest into the configured buffer.
    CUpti_PCSamplingDisableParams disable{CUpti_PCSamplingDisableParamsSize, nullptr, ctx};
    // Disable reports through the same struct, so the count is cleared to show that the two PCs
    // come from this call.
    data.totalNumPcs = 0;
    ASSERT_EQ(sim.pcSamplingDisable(&disable), CUPTI_SUCCESS);
    EXPECT_EQ(data.totalNumPcs, 2u);
    EXPECT_EQ(data.droppedSamples, 0u);
    takeBatch();
    // The first three come from the two fetches and the last two from Disable, so nothing is lost,
    // repeated or put out of order across the two paths.
    EXPECT_EQ(fnNames, (std::vector<std::string>{"kern0", "kern1", "kern0", "kern1", "<null>"}));
    EXPECT_EQ(pointers.size(), 2u);
    // The names belong to the caller. Going through the map frees each pointer once; freeing per
    // PC would free the two shared names twice.
    for (auto& [text, name] : pointers) std::free(name);
    EXPECT_FALSE(sim.pcSamplingEnabled());
    EXPECT_EQ(sim.pcSamplingDisable(&disable), CUPTI_ERROR_INVALID_OPERATION);
    // Unlike the calls above, this one names no context, and Enable does not fall back to the
    // current one.
    CUpti_PCSamplingEnableParams noCtx{CUpti_PCSamplingEnableParamsSize, nullptr, nullptr};
    EXPECT_EQ(sim.pcSamplingEnable(&noCtx), CUPTI_ERROR_INVALID_CONTEXT);
}

// ------------------------------------------------------------- SASS metrics

TEST_F(SimulatedDeviceTest, SassMetricsFollowConfigureEnableFlush) {
    CUcontext ctx = sim.primaryContext(0);
    CUpti_Profiler_Initialize_Params init{CUpti_Profiler_Initialize_Params_STRUCT_SIZE, nullptr};
    // The profiler is initialized before the first SASS metric query.
    ASSERT_EQ(sim.profilerInitialize(&init), CUPTI_SUCCESS);

    CUpti_SassMetrics_GetProperties_Params props{};
    props.structSize = CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE;
    props.pChipName = "GH100";
    props.pMetricName = "smsp__sass_inst_executed";
    ASSERT_EQ(sim.sassMetricsGetProperties(&props), CUPTI_SUCCESS);
    // The id is looked up by chip and metric name; the script and the configuration below must
    // both use it for the values to match.
    const uint64_t id = props.metric.metricId;
    props.pMetricName = "no_such_metric";
    EXPECT_EQ(sim.sassMetricsGetProperties(&props), CUPTI_ERROR_INVALID_METRIC_NAME);
    // The metric name is still the unknown one, so the answer also shows that the chip is checked
    // first.
    props.pChipName = "GZ999";
    EXPECT_EQ(sim.sassMetricsGetProperties(&props), CUPTI_ERROR_INVALID_CHIP_NAME);

    // With two instances per record, the three records supply two, one and no values, so the last
    // two rely on what the device fills in.
    SimSassScript script;
    script.numInstances = 2;
    script.records = {{0x1111, 1, "kern", 0x10, {{id, 7}, {id, 8}}},
                      {0x1111, 1, "", 0x20, {{id, 9}}},
                      {0x2222, 2, "other", 0x30, {}}};
    sim.setSassScript(script);

    CUpti_SassMetricsEnable_Params enable{CUpti_SassMetricsEnable_Params_STRUCT_SIZE, nullptr, ctx, 1};
    // The order is configure, enable, flush, disable, unset; a step taken too early is refused.
    EXPECT_EQ(sim.sassMetricsEnable(&enable), CUPTI_ERROR_INVALID_OPERATION) << "no configuration yet";
    CUpti_SassMetrics_Config cfg{id, 0};
    CUpti_SassMetricsSetConfig_Params set{CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE, nullptr, 1, &cfg, 0};
    ASSERT_EQ(sim.sassMetricsSetConfig(&set), CUPTI_SUCCESS);
    EXPECT_EQ(sim.sassMetricsSetConfig(&set), CUPTI_ERROR_INVALID_OPERATION) << "already configured";
    ASSERT_EQ(sim.sassMetricsEnable(&enable), CUPTI_SUCCESS);

    CUpti_SassMetricsGetDataProperties_Params dp{CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE, nullptr,
                                                 ctx, 0, 0};
    ASSERT_EQ(sim.sassMetricsGetDataProperties(&dp), CUPTI_SUCCESS);
    // The caller sizes its arrays from these two numbers: three records of two instances make the
    // six values allocated below.
    ASSERT_EQ(dp.numOfPatchedInstructionRecords, 3u);
    ASSERT_EQ(dp.numOfInstances, 2u);
    std::vector<CUpti_SassMetrics_Data> recs(3);
    std::vector<CUpti_SassMetrics_InstanceValue> values(6);
    for (size_t r = 0; r < 3; ++r) {
        recs[r].structSize = sizeof(CUpti_SassMetrics_Data);
        // One flat array serves all records: record r owns values[2r] and values[2r + 1], so
        // record 1 has indices 2 and 3. The vector must not grow once these pointers are set.
        recs[r].pInstanceValues = &values[r * 2];
    }
    CUpti_SassMetricsFlushData_Params flush{CUpti_SassMetricsFlushData_Params_STRUCT_SIZE, nullptr, ctx, 3, 2,
                                            recs.data()};
    ASSERT_EQ(sim.sassMetricsFlushData(&flush), CUPTI_SUCCESS);
    EXPECT_EQ(recs[0].cubinCrc, 0x1111u);
    EXPECT_STREQ(recs[0].functionName, "kern");
    // A record without a function name gives a null pointer and not an empty string, so clients
    // have to test before reading it.
    EXPECT_EQ(recs[1].functionName, nullptr);
    EXPECT_EQ(recs[2].pcOffset, 0x30u);
    EXPECT_EQ(values[0].value, 7u);
    EXPECT_EQ(values[1].value, 8u);
    // The first instance of record 1, the one value scripted for it; its second instance is the
    // zero checked next.
    EXPECT_EQ(values[2].value, 9u);
    EXPECT_EQ(values[3].value, 0u) << "missing instances are zero";
    // Record 2 has no scripted values, yet its first slot must name the metric, so that a client
    // can read each slot the same way.
    EXPECT_EQ(values[4].metricId, id) << "unscripted instances carry the configured metric";
    // Asks again after the flush: the same query that gave three records must now give none.
    ASSERT_EQ(sim.sassMetricsGetDataProperties(&dp), CUPTI_SUCCESS);
    EXPECT_EQ(dp.numOfPatchedInstructionRecords, 0u) << "a flush consumes the data";

    CUpti_SassMetricsDisable_Params disable{CUpti_SassMetricsDisable_Params_STRUCT_SIZE, nullptr, ctx, 0};
    ASSERT_EQ(sim.sassMetricsDisable(&disable), CUPTI_SUCCESS);
    // The data can be queried only while the metrics are enabled, even though the configuration is
    // still in place.
    EXPECT_EQ(sim.sassMetricsGetDataProperties(&dp), CUPTI_ERROR_INVALID_OPERATION);
    CUpti_SassMetricsUnsetConfig_Params unset{CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE, nullptr, 0};
    ASSERT_EQ(sim.sassMetricsUnsetConfig(&unset), CUPTI_SUCCESS);
    // The first unset removed the configuration, so there is nothing left to take away.
    EXPECT_EQ(sim.sassMetricsUnsetConfig(&unset), CUPTI_ERROR_INVALID_OPERATION);
}

TEST_F(SimulatedDeviceTest, SassToSourceCorrelationReturnsCallerOwnedNames) {
    const std::string cubin = "cubin-image";
    // Lines are stored under the CRC of the cubin, so it must be computed from the very bytes that
    // the lookup passes in below.
    const uint64_t crc = SimulatedDevice::cubinCrc(cubin.data(), cubin.size());
    // The two entries differ in having a directory, since a missing one is reported as null.
    sim.addSourceLine({crc, "kern", 0x40, "vec.cu", "/src", 42});
    sim.addSourceLine({crc, "kern", 0x50, "vec.cu", "", 43});

    struct Case {
        const char* name;
        const char* function;
        uint64_t pc;
        // A row expecting an error leaves the remaining fields unused, as the loop moves on after
        // checking the status.
        CUptiResult status;
        const char* file;
        const char* dir;
        uint32_t line;
    } cases[] = {
        {"file and dir", "kern", 0x40, CUPTI_SUCCESS, "vec.cu", "/src", 42},
        {"file without dir", "kern", 0x50, CUPTI_SUCCESS, "vec.cu", nullptr, 43},
        // Not in the table, and the bytes are no cubin to read lines from.
        {"unknown pc", "kern", 0x60, CUPTI_ERROR_INVALID_MODULE, nullptr, nullptr, 0},
        {"null function", nullptr, 0x40, CUPTI_ERROR_INVALID_PARAMETER, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh zeroed block per case, so that no name from the previous case is left in it to
        // be freed twice.
        CUpti_GetSassToSourceCorrelationParams p{};
        p.size = CUpti_GetSassToSourceCorrelationParamsSize;
        p.cubin = cubin.data();
        p.cubinSize = cubin.size();
        p.functionName = c.function;
        p.pcOffset = c.pc;
        ASSERT_EQ(sim.getSassToSourceCorrelation(&p), c.status);
        // After an error the output fields are neither read nor freed.
        if (c.status != CUPTI_SUCCESS) continue;
        EXPECT_EQ(p.lineNumber, c.line);
        if (c.file) EXPECT_STREQ(p.fileName, c.file); else EXPECT_EQ(p.fileName, nullptr);
        if (c.dir) EXPECT_STREQ(p.dirName, c.dir); else EXPECT_EQ(p.dirName, nullptr);
        // Both names are the caller's to release with free(). A null dirName can go the same way,
        // since freeing null does nothing.
        std::free(p.fileName);
        std::free(p.dirName);
    }
}

TEST_F(SimulatedDeviceTest, ResultStringsNameTheStatus) {
    const char* text = nullptr;
    ASSERT_EQ(sim.getResultString(CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED, &text), CUPTI_SUCCESS);
    // The text is the name of the enumerator itself, so it can be logged and searched for as it
    // stands.
    EXPECT_STREQ(text, "CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED");
    ASSERT_EQ(sim.getResultString(CUPTI_ERROR_UNKNOWN, &text), CUPTI_SUCCESS);
    EXPECT_STREQ(text, "CUPTI_ERROR_UNKNOWN");
    // A number that is no known status is refused; the test does not look at text after that.
    EXPECT_EQ(sim.getResultString(CUptiResult(12345), &text), CUPTI_ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vexol::sim
