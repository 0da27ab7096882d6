// The backend end to end on the simulated device: real callbacks, real
// activity buffers, records read back from the ring buffer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/handler_test_util.h"
#include "sim/device/simulated_device.h"
#include "core/debug_logger.h"
#include "core/stack_registry.h"

// What an application's launch looks like to a call-stack walk: its own
// functions (exported, so they have names) above a launch stub.
namespace app {

// The barrier after the call keeps the launch from becoming a tail call. Without it, and without
// noinline, this frame could be gone while launchKernel runs, and the stack walk would find no
// launch stub to stop at.
extern "C" __attribute__((noinline)) void __device_stub__Z6kernelv(
    vexol::sim::SimulatedDevice* sim, const vexol::sim::SimKernel* k) {
    // A grid of 256 blocks with 100 threads each. The first test reads both numbers back from the
    // record and bases its occupancy figures on the 100.
    sim->launchKernel(*k, dim3(256, 1, 1), dim3(100, 1, 1), 0);
    asm volatile("" ::: "memory");
}

inline __attribute__((noinline)) void launchInLambda(vexol::sim::SimulatedDevice& sim,
                                                     const vexol::sim::SimKernel& k) {
    // noipa and noinline keep the lambda a real function with its own frame. The expected stack
    // ends in that frame, so merging it into launchInLambda would break the comparison.
    auto body = [&] [[gnu::noinline, gnu::noipa]] () {
        __device_stub__Z6kernelv(&sim, &k);
        asm volatile("" ::: "memory");
    };
    body();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void run(vexol::sim::SimulatedDevice& sim, const vexol::sim::SimKernel& k) {
    launchInLambda(sim, k);
    asm volatile("" ::: "memory");
}

}  // namespace app

namespace vexol {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using sim::SimKernel;
using sim::SimulatedDevice;
using testing::drainRing;
using testing::ScopeStackGuard;

// With the manual clock a launch does not move GPU time: gpuNow() read just after a launch still
// equals that kernel's start. Tests move time with advanceClock and can therefore compare exact
// nanoseconds.
sim::SimOptions manualClock() {
    sim::SimOptions o;
    o.clock = sim::ClockMode::Manual;
    return o;
}

class BackendSimTest : public ::testing::Test {
protected:
    // The platform goes in first because the backend reaches CUPTI through it. The device property
    // cache, the time base and the ring outlive a single test, so they are cleared here; otherwise
    // old records would upset the record counts.
    void SetUp() override {
        platform::setPlatform(&device);
        detail::ResetSMPropsCacheForTesting();
        resetCuptiTimeBaseForTesting();
        drainRing();
    }
    // The backend shuts down while the device is still installed, since shutdown makes CUPTI calls
    // through the platform. The ring is drained last, to catch records which that shutdown may
    // still deliver.
    void TearDown() override {
        backend.shutdown();
        DebugLogger::setEnabled(false);
        platform::setPlatform(nullptr);
        detail::ResetSMPropsCacheForTesting();
        drainRing();
    }
    // A failed ASSERT_TRUE returns from this helper alone: start() is skipped, but the calling
    // test carries on and will usually fail again on its record count.
    void startWith(MonitorOptions opts) {
        backend.initialize(opts);
        ASSERT_TRUE(backend.initialized);
        backend.start();
    }
    // Flushes every buffer through the completion path and returns what the
    // handlers pushed.
    std::vector<ActivityRecord> flush() {
        // stop() also ends monitoring, so a test that needs records while the backend keeps
        // running calls device.activityFlushAll(0) and drainRing() itself.
        backend.stop();
        return drainRing();
    }

    // Declared before the backend so that it is destroyed after it; members go in reverse order,
    // and the backend may still need the device while it is torn down.
    SimulatedDevice device{{sim::SimDeviceProps{}}, manualClock()};
    CuptiBackend backend;
};

TEST_F(BackendSimTest, KernelInNestedScopesBecomesOneFullRecord) {
    MonitorOptions opts;
    opts.enable_kernel_details = true;
    opts.enable_stack_trace = true;
    startWith(opts);

    SimKernel k;
    k.name = "k";
    k.registersPerThread = 64;
    k.staticSharedBytes = 0;
    k.localBytesPerThread = 24;
    k.durationNs = 40'000;
    int64_t before, after;
    {
        ScopeStackGuard scopes({"a", "b"});
        before = detail::GetTimestampNs();
        app::run(device, k);
        after = detail::GetTimestampNs();
    }
    const uint64_t gpuNow = device.gpuNow();
    auto recs = flush();
    ASSERT_EQ(recs.size(), 1u);  // runtime and driver callbacks, one kernel
    const ActivityRecord& r = recs[0];
    EXPECT_EQ(r.type, TraceType::Kernel);
    EXPECT_EQ(recordName(r), "k");
    EXPECT_EQ(recordUserScope(r), "a|b|k");
    EXPECT_EQ(r.scope_depth, 2);
    ASSERT_TRUE(r.has_details);
    EXPECT_EQ(r.grid_x, 256);
    EXPECT_EQ(r.grid_y, 1);
    EXPECT_EQ(r.block_x, 100);
    EXPECT_EQ(r.block_z, 1);
    EXPECT_EQ(r.num_regs, 64);
    EXPECT_EQ(r.local_bytes, 24);
    EXPECT_EQ(r.static_shared_bytes, 0);
    EXPECT_EQ(r.dyn_shared_bytes, 0);
    // The worked example on the H100-like device: registers limit at 8 blocks.
    EXPECT_EQ(r.max_active_blocks, 8);
    EXPECT_FLOAT_EQ(r.occupancy, 800.0f / 2048.0f);
    EXPECT_FLOAT_EQ(r.reg_occupancy, 0.5f);
    EXPECT_FLOAT_EQ(r.warp_occupancy, 1.0f);
    EXPECT_FLOAT_EQ(r.smem_occupancy, 1.0f);
    EXPECT_FLOAT_EQ(r.block_occupancy, 1.0f);
    EXPECT_STREQ(r.limiting_resource, "registers");
    // API entry and exit bracket the call on the wall clock.
    EXPECT_LE(before, r.api_start_ns);
    EXPECT_LT(r.api_start_ns, r.api_exit_ns);
    EXPECT_LE(r.api_exit_ns, after);
    // GPU time converted to wall time: the kernel ran (in GPU time) just
    // before the flush, whose wall time is the base.
    EXPECT_EQ(r.duration_ns, 40'000);
    EXPECT_GT(r.start_ns, before - 1'000'000'000);
    EXPECT_LE(r.start_ns, detail::GetTimestampNs());
    (void)gpuNow;
    // The cleaned stack: the application's frames down to the launch stub.
    const std::string stack = StackRegistry::instance().lookup(r.stack_id);
    EXPECT_THAT(stack, ::testing::StartsWith("main|"));
    EXPECT_THAT(stack, EndsWith("|app::run(vexol::sim::SimulatedDevice&, vexol::sim::SimKernel const&)|"
                                "app::launchInLambda(vexol::sim::SimulatedDevice&, "
                                "vexol::sim::SimKernel const&)|lambda"));
    EXPECT_EQ(backend.kernels_seen.load(), 1u);
    EXPECT_EQ(backend.kernels_emitted.load(), 1u);
    EXPECT_TRUE(backend.joins.empty());
}

TEST_F(BackendSimTest, GpuTimesConvertThroughTheCapturedBases) {
    startWith(MonitorOptions{});
    SimKernel k;
    k.durationNs = 1'000;
    device.launchKernel(k, dim3(1), dim3(32));
    const uint64_t firstStartGpu = device.gpuNow();
    device.advanceClock(3'000'000);
    device.launchKernel(k, dim3(1), dim3(32));
    auto recs = flush();
    ASSERT_EQ(recs.size(), 2u);
    // Kernels 3 ms apart on the GPU are 3 ms apart on the wall clock.
    EXPECT_EQ(recs[1].start_ns - recs[0].start_ns, 3'000'000 - 1'000 + 1'000);
    const CuptiTimeBase base = captureCuptiTimeBase();
    EXPECT_EQ(recs[0].start_ns,
              base.wall_base_ns + static_cast<int64_t>(firstStartGpu - base.cupti_base_ns));
    // Outside scopes: global and depth 0; details off: none.
    EXPECT_EQ(recordUserScope(recs[0]), "global|kernel");
    EXPECT_EQ(recs[0].scope_depth, 0);
    EXPECT_FALSE(recs[0].has_details);
    EXPECT_EQ(recs[0].limiting_resource[0], '\0');
    EXPECT_EQ(recs[0].stack_id, 0u);
}

TEST_F(BackendSimTest, ThrottleKeepsOneOfTwoKernelsUnlessPcSampling) {
    for (ProfilingEngine engine : {ProfilingEngine::None, ProfilingEngine::PcSampling}) {
        SCOPED_TRACE(static_cast<int>(engine));
        // Each round has its own device and backend, so clock, throttle state and counters start
        // fresh. The backend is declared second and is destroyed before the device it uses.
        SimulatedDevice dev{{sim::SimDeviceProps{}}, manualClock()};
        platform::setPlatform(&dev);
        CuptiBackend b;
        MonitorOptions opts;
        // The launches below are 5 ms apart, inside this 10 ms interval, so without PC sampling
        // the second one is dropped.
        opts.kernel_sample_rate_ms = 10;
        opts.profiling_engine = engine;
        b.initialize(opts);
        b.start();
        SimKernel k;
        dev.launchKernel(k, dim3(1), dim3(32));
        dev.advanceClock(5'000'000);
        dev.launchKernel(k, dim3(1), dim3(32));
        b.stop();
        const auto recs = drainRing();
        const size_t expected = engine == ProfilingEngine::PcSampling ? 2 : 1;
        EXPECT_EQ(recs.size(), expected);
        EXPECT_EQ(b.kernels_seen.load(), 2u);
        // 1 throttled kernel without an engine, 0 with PC sampling. kernels_seen is 2 in both
        // rounds, as throttled launches are counted there too.
        EXPECT_EQ(b.kernels_throttled.load(), 2 - expected);
        b.shutdown();
    }
    // The loop's devices are destroyed by now; the fixture's device must be back in place before
    // TearDown uses the platform.
    platform::setPlatform(&device);
}

TEST_F(BackendSimTest, CopiesOfEveryDirectionAndMemoryKind) {
    startWith(MonitorOptions{});
    struct Case {
        sim::SimMemcpy copy;
        uint32_t copyKind, srcKind, dstKind;
    };
    auto copy = [](cudaMemcpyKind kind, bool async = false) {
        sim::SimMemcpy c;
        c.bytes = 4096;
        c.kind = kind;
        c.async = async;
        return c;
    };
    auto withKinds = [](sim::SimMemcpy c, CUpti_ActivityMemoryKind src,
                        CUpti_ActivityMemoryKind dst) {
        c.srcKind = src;
        c.dstKind = dst;
        return c;
    };
    auto withCopyKind = [](sim::SimMemcpy c, CUpti_ActivityMemcpyKind kind) {
        c.copyKind = kind;
        return c;
    };
    const Case cases[] = {
        {copy(cudaMemcpyHostToDevice), 1, 1, 3},
        {copy(cudaMemcpyDeviceToHost, true), 2, 3, 1},
        {withKinds(copy(cudaMemcpyHostToDevice), CUPTI_ACTIVITY_MEMORY_KIND_PINNED,
                   CUPTI_ACTIVITY_MEMORY_KIND_MANAGED), 1, 2, 5},
        {withCopyKind(withKinds(copy(cudaMemcpyHostToDevice), CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE,
                                CUPTI_ACTIVITY_MEMORY_KIND_ARRAY),
                      CUPTI_ACTIVITY_MEMCPY_KIND_HTOA), 3, 1, 4},
        {withCopyKind(withKinds(copy(cudaMemcpyDeviceToHost), CUPTI_ACTIVITY_MEMORY_KIND_ARRAY,
                                CUPTI_ACTIVITY_MEMORY_KIND_PINNED),
                      CUPTI_ACTIVITY_MEMCPY_KIND_ATOH), 4, 4, 2},
        {withCopyKind(withKinds(copy(cudaMemcpyDeviceToDevice), CUPTI_ACTIVITY_MEMORY_KIND_ARRAY,
                                CUPTI_ACTIVITY_MEMORY_KIND_ARRAY),
                      CUPTI_ACTIVITY_MEMCPY_KIND_ATOA), 5, 4, 4},
        {withCopyKind(withKinds(copy(cudaMemcpyDeviceToDevice), CUPTI_ACTIVITY_MEMORY_KIND_ARRAY,
                                CUPTI_ACTIVITY_MEMORY_KIND_DEVICE),
                      CUPTI_ACTIVITY_MEMCPY_KIND_ATOD), 6, 4, 3},
        {withCopyKind(withKinds(copy(cudaMemcpyDeviceToDevice), CUPTI_ACTIVITY_MEMORY_KIND_DEVICE,
                                CUPTI_ACTIVITY_MEMORY_KIND_ARRAY),
                      CUPTI_ACTIVITY_MEMCPY_KIND_DTOA), 7, 3, 4},
        {copy(cudaMemcpyDeviceToDevice, true), 8, 3, 3},
        {copy(cudaMemcpyHostToHost), 9, 1, 1},
        {withCopyKind(withKinds(copy(cudaMemcpyDeviceToHost),
                                CUPTI_ACTIVITY_MEMORY_KIND_DEVICE_STATIC,
                                CUPTI_ACTIVITY_MEMORY_KIND_MANAGED_STATIC),
                      CUPTI_ACTIVITY_MEMCPY_KIND_DTOH), 2, 6, 7},
    };
    {
        ScopeStackGuard scopes({"s"});
        for (const Case& c : cases) ASSERT_EQ(device.memcpy(c.copy), cudaSuccess);
        device.memcpyPeer(1 << 20, 0, 0, /*async=*/true);
        device.memset(512, 7);
    }
    auto recs = flush();
    // The synchronous copies and the memset are waits of the host as well.
    const auto waits = std::stable_partition(recs.begin(), recs.end(),
                                             [](const ActivityRecord& r) { return r.type != TraceType::ApiEvent; });
    for (auto it = waits; it != recs.end(); ++it) {
        EXPECT_THAT(std::string(recordName(*it)), ::testing::StartsWith("cudaMem"));
        EXPECT_THAT(recordUserScope(*it), ::testing::StartsWith("s|cudaMem"));
    }
    EXPECT_GE(recs.end() - waits, 2);
    recs.erase(waits, recs.end());
    ASSERT_EQ(recs.size(), std::size(cases) + 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const ActivityRecord& r = recs[i];
        EXPECT_EQ(r.type, TraceType::Memcpy);
        EXPECT_EQ(recordName(r), "memcpy");
        EXPECT_EQ(r.copy_kind, cases[i].copyKind);
        EXPECT_EQ(r.src_kind, cases[i].srcKind);
        EXPECT_EQ(r.dst_kind, cases[i].dstKind);
        EXPECT_EQ(r.bytes, 4096u);
        EXPECT_EQ(r.scope_depth, 1);
        EXPECT_THAT(recordUserScope(r), ::testing::StartsWith("s|cudaMemcpy"));
        EXPECT_GT(r.api_start_ns, 0);
        EXPECT_GE(r.api_exit_ns, r.api_start_ns);
    }
    const ActivityRecord& peer = recs[std::size(cases)];
    EXPECT_EQ(peer.type, TraceType::Memcpy);
    EXPECT_EQ(peer.copy_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMCPY_KIND_PTOP));
    EXPECT_EQ(peer.bytes, 1u << 20);
    EXPECT_EQ(recordUserScope(peer), "s|cudaMemcpyPeerAsync");
    const ActivityRecord& set = recs.back();
    EXPECT_EQ(set.type, TraceType::Memset);
    EXPECT_EQ(recordName(set), "memset");
    EXPECT_EQ(set.bytes, 512u);
    EXPECT_EQ(set.copy_kind, 0u);
    EXPECT_EQ(set.src_kind, 0u);
    EXPECT_EQ(recordUserScope(set), "s|cudaMemset");
    EXPECT_TRUE(backend.joins.empty());
}

// Records come when their work ends, long after the call returned: after
// the launching scope closed and the launching thread is gone. They still
// carry the call's scope, times and stack, and leave no entry behind.
TEST_F(BackendSimTest, RecordsArrivingAfterTheScopeAndTheThreadEndedKeepTheirCall) {
    MonitorOptions opts;
    opts.enable_kernel_details = true;
    startWith(opts);
    SimKernel k;
    k.name = "late";
    k.durationNs = 50'000'000;  // 50 ms of GPU time
    std::thread([&] {
        ScopeStackGuard scopes({"epoch"});
        cudaStream_t s = nullptr;
        ASSERT_EQ(device.streamCreate(&s), cudaSuccess);
        ASSERT_EQ(device.launchKernel(k, dim3(4), dim3(128), 0, s), cudaSuccess);
        ASSERT_EQ(device.memcpyAsync(4096, cudaMemcpyDeviceToHost, s), cudaSuccess);
    }).join();
    ASSERT_EQ(device.activityFlushAll(0), CUPTI_SUCCESS);
    EXPECT_TRUE(drainRing().empty()) << "the work is still running";

    device.advanceClock(60'000'000);
    ASSERT_EQ(device.activityFlushAll(0), CUPTI_SUCCESS);
    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 2u);
    for (const ActivityRecord& r : recs) {
        EXPECT_EQ(r.scope_depth, 1);
        EXPECT_GT(r.api_start_ns, 0);
        EXPECT_GE(r.api_exit_ns, r.api_start_ns);
    }
    EXPECT_EQ(recordUserScope(recs[0]), "epoch|late");
    EXPECT_EQ(recordUserScope(recs[1]), "epoch|cudaMemcpyAsync");
    EXPECT_TRUE(backend.joins.empty());
}

// An entry whose record never comes (here: copies whose record kind is off,
// as when CUPTI drops records) ages out at a later buffer completion; and
// the table holds at most its capacity, later calls keeping no entry.
TEST_F(BackendSimTest, LaunchEntriesAreBoundedInAgeAndNumber) {
    startWith(MonitorOptions{});
    ASSERT_EQ(device.activityDisable(CUPTI_ACTIVITY_KIND_MEMCPY), CUPTI_SUCCESS);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(device.memcpyAsync(64, cudaMemcpyHostToDevice), cudaSuccess);
    {
        EXPECT_EQ(backend.joins.size(), 10u) << "each runtime copy and its driver call";
    }
    backend.launch_meta_max_age_ns = 0;
    backend.launch_meta_scan_interval_ns = 0;
    SimKernel k;
    ASSERT_EQ(device.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    device.advanceClock(1'000'000);
    ASSERT_EQ(device.activityFlushAll(0), CUPTI_SUCCESS);
    ASSERT_EQ(drainRing().size(), 1u);
    {
        EXPECT_TRUE(backend.joins.empty());
    }

    // Capacity 128: two entries or aliases per shard. Each launch takes one
    // (its facts, stored under the nested driver call's id; only the first,
    // before the stack has shown that it reports nested driver launches,
    // takes an entry and an alias); whatever does not fit is counted, and a
    // launch that kept its entry carries its scope.
    backend.launch_meta_max_age_ns = 60'000'000'000;
    backend.joins.capacity = 128;
    constexpr int kLaunches = 200;
    {
        ScopeStackGuard scopes({"s"});
        for (int i = 0; i < kLaunches; ++i) ASSERT_EQ(device.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    }
    EXPECT_LE(backend.joins.size(), 128u);
    const uint64_t refused = backend.joins.refused();
    EXPECT_GE(refused, static_cast<uint64_t>(kLaunches - 128));
    device.advanceClock(100'000'000);
    ASSERT_EQ(device.activityFlushAll(0), CUPTI_SUCCESS);
    auto recs = drainRing();
    ASSERT_EQ(recs.size(), static_cast<size_t>(kLaunches));
    int scoped = 0;
    for (const ActivityRecord& r : recs) scoped += recordUserScope(r) == "s|kernel" ? 1 : 0;
    EXPECT_GT(scoped, 0);
    EXPECT_LE(scoped, 128) << "a scoped record needs its entry";
    // Entries whose alias found no room (their record did not find them) age
    // out like any other.
    backend.launch_meta_max_age_ns = 0;
    ASSERT_EQ(device.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
    device.advanceClock(1'000'000);
    ASSERT_EQ(device.activityFlushAll(0), CUPTI_SUCCESS);
    drainRing();
    EXPECT_TRUE(backend.joins.empty());
}

TEST_F(BackendSimTest, ModuleLoadsKeepOneCubinPerCrc) {
    MonitorOptions opts;
    opts.profiling_engine = ProfilingEngine::SassMetrics;  // the cubins' reader
    startWith(opts);
    // The literal is split after \x7f because E and F are hex digits; written in one piece, they
    // would be taken as part of the escape.
    const std::string cubin = "\x7f" "ELF....cubin image";
    device.loadModule(cubin);
    // The same bytes give the same CRC, so this load adds no second entry, and neither does the
    // profiled event on the next line.
    auto second = device.loadModule(cubin);  // e.g. a second context
    device.moduleProfiled(second);
    device.loadModule(std::string());  // zero size: ignored
    // An ASSERT, because the next line dereferences begin(), which is not allowed on an empty map.
    ASSERT_EQ(backend.cubin_map.size(), 1u);
    const auto& [crc, info] = *backend.cubin_map.begin();
    EXPECT_EQ(crc, SimulatedDevice::cubinCrc(cubin.data(), cubin.size()));
    EXPECT_EQ(info.crc, crc);
    EXPECT_EQ(std::string(info.cubin.begin(), info.cubin.end()), cubin);
    device.unloadModule(second);  // unloads are not observed
    EXPECT_EQ(backend.cubin_map.size(), 1u);
}

TEST_F(BackendSimTest, SubscriptionAndRegistrationFailures) {
    device.setStatus("cuptiSubscribe", CUPTI_ERROR_UNKNOWN);
    DebugLogger::setEnabled(true);
    {
        CuptiBackend b;
        MonitorOptions o;
        o.enable_debug_output = true;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        b.initialize(o);
        ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    HasSubstr("[VEXOL Monitor] ERROR: Failed to subscribe to CUPTI\n"));
        EXPECT_FALSE(b.initialized);
        EXPECT_FALSE(device.subscribed());
    }
    // Subscribing has to work again, or the second round would stop there and not reach the
    // registration step it is about.
    device.clearAllStatuses();
    device.setStatus("cuptiActivityRegisterCallbacks", CUPTI_ERROR_UNKNOWN);
    {
        CuptiBackend b;
        MonitorOptions o;
        o.enable_debug_output = true;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        b.initialize(o);
        ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    HasSubstr("cupti_backend:103: [CUPTI] cuptiActivityRegisterCallbacks failed:"));
        EXPECT_FALSE(b.initialized);
        // Here the subscription was made before registration failed, so it outlives the failed
        // initialize, unlike in the first round.
        EXPECT_TRUE(device.subscribed());
        b.shutdown();  // ends the subscription quietly
        EXPECT_FALSE(device.subscribed());
    }
}

}  // namespace
}  // namespace vexol

namespace vexol {
namespace {

// The host's waits and allocations are api_event records on the calling
// thread, timed around the call, in its scope and with its stack; launch
// calls only when the session asks for them.
TEST_F(BackendSimTest, HostWaitsBecomeApiEventsAndLaunchesOnlyWhenAsked) {
    SimKernel k;
    k.name = "k";
    k.durationNs = 50'000;
    for (bool launches : {false, true}) {
        SCOPED_TRACE(launches);
        MonitorOptions opts;
        opts.enable_stack_trace = true;
        opts.record_launch_api_events = launches;
        startWith(opts);
        int64_t syncStart = 0, syncEnd = 0;
        {
            ScopeStackGuard scopes({"train"});
            app::run(device, k);
            syncStart = detail::GetTimestampNs();
            ASSERT_EQ(device.streamSynchronize(nullptr), cudaSuccess);
            syncEnd = detail::GetTimestampNs();
            ASSERT_EQ(device.free(nullptr), cudaSuccess);
            const OwnCudaCalls ours;  // a profiling engine's wait is vexol's, not the program's
            ASSERT_EQ(device.deviceSynchronize(), cudaSuccess);
        }
        std::vector<ActivityRecord> events;
        for (ActivityRecord& r : flush())
            if (r.type == TraceType::ApiEvent) events.push_back(r);
        backend.shutdown();

        std::vector<std::string> names;
        for (const ActivityRecord& e : events) names.emplace_back(recordName(e));
        std::vector<std::string> expected{"cudaStreamSynchronize", "cudaFree"};
        if (launches) expected.insert(expected.begin(), "cudaLaunchKernel");
        ASSERT_EQ(names, expected);  // the driver launch inside adds none
        const ActivityRecord& sync = events[launches ? 1 : 0];
        EXPECT_EQ(sync.tid, static_cast<int32_t>(syscall(SYS_gettid)));
        EXPECT_LE(syncStart, sync.start_ns);
        EXPECT_LE(sync.start_ns + sync.duration_ns, syncEnd);
        EXPECT_GE(sync.duration_ns, 0);
        EXPECT_NE(sync.corr_id, 0u);
        EXPECT_EQ(recordUserScope(sync), "train|cudaStreamSynchronize");
        EXPECT_EQ(sync.scope_depth, 1);
        EXPECT_NE(sync.stack_id, 0u);
        EXPECT_THAT(StackRegistry::instance().lookup(sync.stack_id), HasSubstr("TestBody"));
    }
}

}  // namespace
}  // namespace vexol

namespace vexol {
namespace {

// Two kernels whose mangled names agree in their first 127 bytes (as most of
// a torch build's do) stay two kernels: every name and scope path is whole.
TEST_F(BackendSimTest, LongKernelNamesAndScopePathsAreWholeAndDistinct) {
    startWith(MonitorOptions{});
    const std::string common = "_ZN2at6native29vectorized_elementwise_kernel" + std::string(200, 'x');
    SimKernel a, b;
    a.name = common + "_float";
    b.name = common + "_half";
    const std::string scope(300, 's');
    {
        ScopeStackGuard scopes({scope});
        app::run(device, a);
        app::run(device, b);
    }
    auto recs = flush();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recordName(recs[0]), a.name);
    EXPECT_EQ(recordName(recs[1]), b.name);
    EXPECT_EQ(recordUserScope(recs[0]), scope + "|" + a.name);
    EXPECT_EQ(recordUserScope(recs[1]), scope + "|" + b.name);
}

}  // namespace
}  // namespace vexol
