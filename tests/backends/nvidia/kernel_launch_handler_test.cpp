// Kernel launches: the callback path's LaunchMeta and the activity path's
// join, throttle and counters, driven with hand-built CUPTI data.

#include "backends/nvidia/kernel_launch_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/nvidia/handler_test_util.h"
#include "core/debug_logger.h"
#include "core/stack_registry.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using ::testing::HasSubstr;
using testing::apiCall;
using testing::drainRing;
using testing::kernelRecord;
using testing::makeActive;
using testing::ScopeStackGuard;

// Joins a handler to a backend that starts out inactive. Tests switch it on with makeActive where
// the callback path needs it, then feed callbacks through call() and activity records through
// deliver(), and read the results from the backend's maps and the ring.
class KernelHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setPlatform(&fake);
        // The ring is shared by the whole process, so records left by another test would be
        // counted here.
        drainRing();
    }
    void TearDown() override {
        // The switch is global; a test that stops at a failed assertion may have left it on.
        DebugLogger::setEnabled(false);
        // `fake` is a member and dies with the fixture, so the global pointer to it has to be
        // dropped first.
        platform::setPlatform(nullptr);
        drainRing();
    }
    // Mimics one CUPTI callback. The callback data lives for the duration of the handle() call, so
    // whatever the handler needs later must be copied into LaunchMeta.
    void call(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, CUpti_ApiCallbackSite site,
              uint32_t corr, const char* fn, const char* sym, const void* params = nullptr) {
        CUpti_CallbackData d = apiCall(site, corr, fn, sym, params);
        handler.handle(domain, cbid, &d);
    }
    // `wall` and `cupti` are the same instant on two clocks: a record's time becomes wall + (start
    // - cupti). With the defaults a start of 100 becomes 1,100. The cast works because CUPTI
    // activity records begin with their kind.
    bool deliver(const CUpti_ActivityKernel10& k, int64_t wall = 1'000, uint64_t cupti = 0) {
        return handler.handleActivityRecord(reinterpret_cast<const CUpti_Activity*>(&k), wall,
                                            cupti);
    }

    testing::FakePlatform fake;
    CuptiBackend backend;
    // Keeps a pointer to `backend`, so it must stay declared after it: members are destroyed in
    // reverse order.
    KernelLaunchHandler handler{&backend};
};

TEST_F(KernelHandlerTest, Requirements) {
    EXPECT_STREQ(handler.getName(), "KernelLaunchHandler");
    EXPECT_EQ(handler.requiredDomains(),
              (std::vector<CUpti_CallbackDomain>{CUPTI_CB_DOMAIN_RUNTIME_API,
                                                 CUPTI_CB_DOMAIN_DRIVER_API}));
    EXPECT_TRUE(handler.requiredCallbacks().empty());
    EXPECT_EQ(handler.requiredActivityKinds(),
              (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL}))
        << "kind 3 would serialise the application's kernels";
    // Every launch path of CUDA 13, graph launches included.
    for (CUpti_CallbackId id : {13u, 211u, 214u, 269u, 270u, 311u, 312u, 430u, 431u, 505u, 506u}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, id));
    }
    for (CUpti_CallbackId id : {115u, 116u, 117u, 307u, 442u, 477u, 478u, 514u, 515u, 652u, 653u}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, id));
    }
    // These ids sit right below the accepted 505, which would expose a check written as a range.
    for (CUpti_CallbackId id : {502u, 503u, 504u}) {
        EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, id)) << "not launches";
    }
    // Callback ids are numbered per domain. 307 is accepted for the driver and 211 for the
    // runtime, so the handler has to test the id together with its domain.
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 307));
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, 211));
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RESOURCE, 6));
}

TEST_F(KernelHandlerTest, LaunchNameAndScopePath) {
    makeActive(backend);
    struct Case {
        std::vector<std::string> scopes;
        const char* fn;
        const char* sym;
        const char* scope;
        int depth;
    };
    const Case cases[] = {
        {{}, "cudaLaunchKernel", "k", "global|k", 0},
        {{"a", "b"}, "cudaLaunchKernel", "k", "a|b|k", 2},
        {{"train"}, "cudaLaunchKernel", nullptr, "train|cudaLaunchKernel", 1},
        {{}, nullptr, nullptr, "global|kernel_launch", 0},
        {{}, "", "", "global|kernel_launch", 0},
        // Paths and names are kept whole, however long.
        {{std::string(300, 's')}, "f", "k", nullptr, 1},
    };
    uint32_t corr = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(corr);
        ScopeStackGuard scopes(c.scopes);
        call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, ++corr, c.fn, c.sym);
        const LaunchMeta m = backend.joins.find(corr).value();
        EXPECT_EQ(recordUserScope(m), c.scope != nullptr ? c.scope : std::string(300, 's') + "|k");
        EXPECT_EQ(m.scope_depth, c.depth);
        EXPECT_EQ(m.stack_id, 0u);
        EXPECT_FALSE(m.has_details);
    }
}

TEST_F(KernelHandlerTest, ApiTimesBracketTheCallAndExitNeverCreatesAnEntry) {
    makeActive(backend);
    const int64_t before = detail::GetTimestampNs();
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 7, "cudaLaunchKernel", "k");
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 7, "cudaLaunchKernel", "k");
    const int64_t after = detail::GetTimestampNs();
    const LaunchMeta m = backend.joins.find(7).value();
    EXPECT_LE(before, m.api_enter_ns);
    EXPECT_LE(m.api_enter_ns, m.api_exit_ns);
    EXPECT_LE(m.api_exit_ns, after);

    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 8, "cudaLaunchKernel", "k");
    EXPECT_EQ(backend.joins.contains(8), false);
}

TEST_F(KernelHandlerTest, InactiveBackendAndNullDataAreIgnored) {
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 1, "f", "k");
    EXPECT_TRUE(backend.joins.empty());

    makeActive(backend);
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 211, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[VEXOL-ERROR] backends/nvidia/kernel_launch_handler:65: [KernelLaunchHandler] "
              "cbInfo is null\n");
    EXPECT_TRUE(backend.joins.empty());
}

TEST_F(KernelHandlerTest, DetailsFromRuntimeLaunchSurviveTheNestedDriverLaunch) {
    MonitorOptions opts;
    opts.enable_kernel_details = true;
    makeActive(backend, opts);
    int kernelFunction = 0;
    cudaLaunchKernel_v7000_params rt = {};
    rt.func = &kernelFunction;
    rt.gridDim = dim3(256, 2, 1);
    rt.blockDim = dim3(128, 1, 1);
    rt.sharedMem = 1024;
    cuLaunchKernel_params drv = {};
    drv.f = reinterpret_cast<CUfunction>(&kernelFunction);
    drv.gridDimX = 9;
    drv.blockDimX = 9;
    drv.sharedMemBytes = 9;

    // Runtime entry, then the driver launch with and without a parameter
    // block under the same correlation id: the runtime's details stay.
    for (const void* driverParams : {static_cast<const void*>(&drv), static_cast<const void*>(nullptr)}) {
        SCOPED_TRACE(driverParams != nullptr);
        backend.joins.clear();
        const int64_t beforeRuntime = detail::GetTimestampNs();
        call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 42, "cudaLaunchKernel", "k", &rt);
        const int64_t beforeDriver = detail::GetTimestampNs();
        DebugLogger::setEnabled(true);
        ::testing::internal::CaptureStdout();
        call(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_ENTER, 42, "cuLaunchKernel", "k",
             driverParams);
        const std::string out = ::testing::internal::GetCapturedStdout();
        DebugLogger::setEnabled(false);
        EXPECT_THAT(out, HasSubstr("[VEXOL] [DEBUG-CALLBACK] Skipping overwrite of rich metadata "
                                   "for CorrID 42 by Driver API.\n"));
        const LaunchMeta m = backend.joins.find(42).value();
        EXPECT_TRUE(m.has_details);
        // The runtime call's entry time (the first launch stores the facts at
        // the runtime entry, later ones at the driver entry, as the stack
        // reports driver launches inside runtime launches).
        EXPECT_GE(m.api_enter_ns, beforeRuntime);
        EXPECT_LE(m.api_enter_ns, beforeDriver);
        EXPECT_EQ(m.grid_x, 256);
        EXPECT_EQ(m.grid_y, 2);
        EXPECT_EQ(m.block_x, 128);
        EXPECT_EQ(m.dyn_shared_bytes, 1024);
    }

    // Once the runtime call has returned, a driver launch that happens to
    // reuse its correlation id (a new device numbering its calls afresh) is a
    // launch of its own, not a nested one.
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 42, "cudaLaunchKernel", "k", &rt);
    backend.joins.clear();
    call(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_ENTER, 42, "cuLaunchKernel", "k", &drv);
    ASSERT_EQ(backend.joins.contains(42), true);
    EXPECT_EQ(backend.joins.find(42).value().grid_x, 9);

    // A driver-only launch takes the details from its own parameters.
    call(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_ENTER, 43, "cuLaunchKernel", "k", &drv);
    EXPECT_TRUE(backend.joins.find(43).value().has_details);
    EXPECT_EQ(backend.joins.find(43).value().grid_x, 9);
    EXPECT_EQ(backend.joins.find(43).value().dyn_shared_bytes, 9);

    // Launch calls other than the two with a shape never take the details path.
    // (No driver launch inside: its facts are stored by its exit.)
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 13, CUPTI_API_ENTER, 44, "cudaLaunch", "k", &rt);
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 13, CUPTI_API_EXIT, 44, "cudaLaunch", "k", &rt);
    EXPECT_FALSE(backend.joins.find(44).value().has_details);
}

TEST_F(KernelHandlerTest, ActivityRecordJoinsItsLaunch) {
    makeActive(backend);
    {
        ScopeStackGuard scopes({"a", "b"});
        call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 5, "cudaLaunchKernel", "k");
        call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 5, "cudaLaunchKernel", "k");
    }
    const LaunchMeta meta = backend.joins.find(5).value();

    CUpti_ActivityKernel10 k = kernelRecord(5, 5'000'000'500, 5'000'010'500, "k_record");
    k.deviceId = 1;
    k.streamId = 13;
    k.dynamicSharedMemory = 256;
    k.staticSharedMemory = 512;
    k.registersPerThread = 40;
    k.localMemoryPerThread = 16;
    k.localMemoryTotal = 1 << 20;
    k.cacheConfig.both = 0x21;  // requested 1, executed 2
    k.sharedMemoryExecuted = 32768;
    EXPECT_TRUE(deliver(k, /*wall=*/1'700'000'000'000'000'000, /*cupti=*/5'000'000'000));

    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    const ActivityRecord& r = recs[0];
    EXPECT_EQ(r.type, TraceType::Kernel);
    EXPECT_EQ(recordName(r), "k_record");
    EXPECT_EQ(r.device_id, 1);
    EXPECT_EQ(r.stream, 13u);
    EXPECT_EQ(r.start_ns, 1'700'000'000'000'000'500);
    EXPECT_EQ(r.duration_ns, 10'000);
    EXPECT_EQ(r.api_start_ns, meta.api_enter_ns);
    EXPECT_EQ(r.api_exit_ns, meta.api_exit_ns);
    EXPECT_EQ(recordUserScope(r), "a|b|k");
    EXPECT_EQ(r.scope_depth, 2);
    EXPECT_EQ(r.dyn_shared_bytes, 256);
    EXPECT_EQ(r.static_shared_bytes, 512);
    EXPECT_EQ(r.num_regs, 40);
    EXPECT_EQ(r.corr_id, 5u);
    EXPECT_EQ(r.local_mem_total, 1u << 20);
    EXPECT_EQ(r.cache_config_requested, 1);
    EXPECT_EQ(r.cache_config_executed, 2);
    EXPECT_EQ(r.shared_mem_executed, 32768u);
    // No details were taken at launch: no launch figures, no breakdown.
    EXPECT_FALSE(r.has_details);
    EXPECT_EQ(r.local_bytes, 0);
    EXPECT_EQ(r.limiting_resource[0], '\0');
    EXPECT_EQ(backend.joins.contains(5), false);  // consumed
    EXPECT_EQ(backend.kernels_seen.load(), 1u);
    EXPECT_EQ(backend.kernels_emitted.load(), 1u);
}

// A short kernel's record may be delivered (another thread flushing) before
// its launch call returns: it is written once the exit gives it its time,
// whichever of a nested launch's two correlation ids the record carries.
TEST_F(KernelHandlerTest, RecordDeliveredBeforeTheLaunchReturnsIsCompletedByItsExit) {
    makeActive(backend);
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 5, "cudaLaunchKernel", "k");
    EXPECT_TRUE(deliver(kernelRecord(5, 1'000, 2'000, "k")));
    EXPECT_TRUE(drainRing().empty());
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 5, "cudaLaunchKernel", "k");
    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_GT(recs[0].api_exit_ns, 0);
    EXPECT_GE(recs[0].api_exit_ns, recs[0].api_start_ns);
    EXPECT_EQ(recordUserScope(recs[0]), "global|k");
    EXPECT_TRUE(backend.joins.empty());
    EXPECT_EQ(backend.joins.heldCount(), 0u);

    // The nested driver launch's own id is an alias of the runtime call's
    // entry, holding no copy of it; the record carries the driver's id, the
    // exit the runtime's.
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 42, "cudaLaunchKernel", "k");
    call(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_ENTER, 43, "cuLaunchKernel", "k");
    const int64_t entered = backend.joins.find(42).value().api_enter_ns;
    EXPECT_EQ(backend.joins.find(43).value().api_enter_ns, entered);
    EXPECT_TRUE(deliver(kernelRecord(43, 1'000, 2'000, "k")));
    EXPECT_TRUE(drainRing().empty());
    call(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_EXIT, 43, "cuLaunchKernel", "k");
    EXPECT_TRUE(drainRing().empty()) << "the runtime call's exit completes it";
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 42, "cudaLaunchKernel", "k");
    recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].corr_id, 43u);
    EXPECT_EQ(recs[0].api_start_ns, entered);
    EXPECT_GE(recs[0].api_exit_ns, entered);
    EXPECT_TRUE(backend.joins.empty());
    EXPECT_EQ(backend.joins.heldCount(), 0u);
}

TEST_F(KernelHandlerTest, RecordWithoutLaunchOrNameStillBecomesAKernel) {
    CUpti_ActivityKernel10 k = kernelRecord(77, 100, 200, nullptr);
    k.kind = CUPTI_ACTIVITY_KIND_KERNEL;
    EXPECT_TRUE(deliver(k));
    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recordName(recs[0]), "kernel");
    EXPECT_EQ(recs[0].api_start_ns, 0);
    EXPECT_EQ(recs[0].api_exit_ns, 0);
    EXPECT_EQ(recordUserScope(recs[0]), "");
    EXPECT_EQ(recs[0].stack_id, 0u);

    // Other kinds are not the kernel handler's.
    CUpti_ActivityMemcpy6 copy = {};
    copy.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    EXPECT_FALSE(handler.handleActivityRecord(reinterpret_cast<CUpti_Activity*>(&copy), 0, 0));
    EXPECT_FALSE(handler.handleActivityRecord(nullptr, 0, 0));
    EXPECT_TRUE(drainRing().empty());
}

TEST_F(KernelHandlerTest, ThrottleKeepsOneKernelPerIntervalUnlessPcSampling) {
    struct Case {
        ProfilingEngine engine;
        uint64_t emitted, throttled;
    };
    for (const Case& c : {Case{ProfilingEngine::None, 1, 1}, Case{ProfilingEngine::PcSampling, 2, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.engine));
        CuptiBackend b;
        KernelLaunchHandler h(&b);
        MonitorOptions opts;
        opts.kernel_sample_rate_ms = 10;
        opts.profiling_engine = c.engine;
        makeActive(b, opts);
        // Launch metadata for the second kernel (a launch that returned) is
        // removed when it is throttled.
        LaunchMeta returned;
        returned.api_exit_ns = 1;
        b.joins.put(2, returned);
        const uint64_t t0 = 50'000'000'000;
        CUpti_ActivityKernel10 first = kernelRecord(1, t0, t0 + 1000);
        CUpti_ActivityKernel10 second = kernelRecord(2, t0 + 5'000'000, t0 + 5'001'000);
        EXPECT_TRUE(h.handleActivityRecord(reinterpret_cast<CUpti_Activity*>(&first), 0, 0));
        EXPECT_TRUE(h.handleActivityRecord(reinterpret_cast<CUpti_Activity*>(&second), 0, 0));
        EXPECT_EQ(b.kernels_seen.load(), 2u);
        EXPECT_EQ(b.kernels_emitted.load(), c.emitted);
        EXPECT_EQ(b.kernels_throttled.load(), c.throttled);
        EXPECT_EQ(b.joins.contains(2), false);
        EXPECT_EQ(drainRing().size(), c.emitted);
    }
}

TEST_F(KernelHandlerTest, StackCaptureRegistersTheCleanedStack) {
    MonitorOptions opts;
    opts.enable_stack_trace = true;
    makeActive(backend, opts);
    call(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 9, "cudaLaunchKernel", "k");
    const uint64_t id = backend.joins.find(9).value().stack_id;
    ASSERT_NE(id, 0u);
    const std::string text = StackRegistry::instance().lookup(id);
    EXPECT_EQ(id, std::hash<std::string>{}(text));
    // Frames of this file are local symbols and stay unnamed; the test
    // framework's frames above them are named.
    EXPECT_THAT(text, ::testing::StartsWith("main|testing::"));
    // The handler's own frame is not part of the stack.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("KernelLaunchHandler::handle")));
}

// The entry tells the exit what it stored through the call's own slot
// (correlationData), whatever the slot held before the entry; an exit whose
// entry was not seen leaves the table alone, whatever its slot holds.
TEST_F(KernelHandlerTest, TheEntryTellsItsExitThroughTheCallsOwnSlot) {
    makeActive(backend);
    for (const uint64_t before : {uint64_t{0}, uint64_t{0x5eed5eed5eed5eedull}, ~uint64_t{0}}) {
        SCOPED_TRACE(before);
        const auto slotCall = [&](CUpti_CallbackDomain domain, CUpti_CallbackId cbid, CUpti_ApiCallbackSite site,
                                  uint32_t corr, const char* fn, uint64_t* slot) {
            CUpti_CallbackData d = apiCall(site, corr, fn, "k");
            d.correlationData = slot;
            handler.handle(domain, cbid, &d);
        };
        uint64_t runtimeSlot = before;
        uint64_t driverSlot = before;
        slotCall(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, 70, "cudaLaunchKernel", &runtimeSlot);
        slotCall(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_ENTER, 71, "cuLaunchKernel", &driverSlot);
        slotCall(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_EXIT, 71, "cuLaunchKernel", &driverSlot);
        slotCall(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 70, "cudaLaunchKernel", &runtimeSlot);
        EXPECT_NE(runtimeSlot, driverSlot);
        ASSERT_TRUE(deliver(kernelRecord(71, 1'000, 2'000, "k")));
        auto recs = drainRing();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_GT(recs[0].api_start_ns, 0);
        EXPECT_GE(recs[0].api_exit_ns, recs[0].api_start_ns);
        EXPECT_TRUE(backend.joins.empty());

        // An exit without its entry: a stored entry of another call under the
        // same id stays as it was.
        LaunchMeta other;
        other.api_enter_ns = 5;
        backend.joins.put(72, other);
        uint64_t unseen = before;
        slotCall(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, 72, "cudaLaunchKernel", &unseen);
        ASSERT_TRUE(backend.joins.contains(72));
        EXPECT_EQ(backend.joins.find(72)->api_exit_ns, 0);
        backend.joins.clear();
        EXPECT_TRUE(drainRing().empty());
    }
}

}  // namespace
}  // namespace vexol
