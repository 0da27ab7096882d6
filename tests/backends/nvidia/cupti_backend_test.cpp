// The backend's lifecycle, dispatch and buffer walk against a fake platform.

#include "backends/nvidia/cupti_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/loss_report.h"
#include "core/ring_buffer.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// A CUPTI that accepts everything and records what was enabled.
class AcceptingPlatform : public testing::FakePlatform {
public:
    // The handle is a made-up non-null value that the fakes only pass around. The callback and
    // user data are discarded, so no callback arrives by itself; tests that need one call
    // VexolCallback directly.
    CUptiResult subscribe(CUpti_SubscriberHandle* s, CUpti_CallbackFunc, void*) override {
        ++subscribes;
        *s = reinterpret_cast<CUpti_SubscriberHandle>(uintptr_t{0x5b});
        return CUPTI_SUCCESS;
    }
    CUptiResult unsubscribe(CUpti_SubscriberHandle) override {
        ++unsubscribes;
        return CUPTI_SUCCESS;
    }
    // Enables and disables go to separate logs. Each log keeps its own order, but the order
    // between an enable and a disable is not recorded.
    CUptiResult enableDomain(uint32_t on, CUpti_SubscriberHandle, CUpti_CallbackDomain d) override {
        (on ? enabledDomains : disabledDomains).push_back(d);
        return CUPTI_SUCCESS;
    }
    // The on/off argument is ignored, so this is a log of calls made and not a picture of what is
    // currently enabled.
    CUptiResult enableCallback(uint32_t, CUpti_SubscriberHandle, CUpti_CallbackDomain d,
                               CUpti_CallbackId id) override {
        enabledCallbacks.emplace_back(d, id);
        return CUPTI_SUCCESS;
    }
    // The one call in this fake whose result a test can choose. Setting registerStatus makes
    // initialize fail after its subscription has already succeeded.
    CUptiResult activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc,
                                          CUpti_BuffersCallbackCompleteFunc) override {
        return registerStatus;
    }
    // Kinds are appended without a check for duplicates, and activityDisable does not remove them,
    // so enabling the same kind twice leaves two entries.
    CUptiResult activityEnable(CUpti_ActivityKind k) override {
        enabledKinds.push_back(k);
        return CUPTI_SUCCESS;
    }
    CUptiResult activityDisable(CUpti_ActivityKind k) override {
        disabledKinds.push_back(k);
        return CUPTI_SUCCESS;
    }
    CUptiResult activityFlushAll(uint32_t) override {
        ++flushes;
        return CUPTI_SUCCESS;
    }

    int subscribes = 0;
    int unsubscribes = 0;
    int flushes = 0;
    CUptiResult registerStatus = CUPTI_SUCCESS;
    std::vector<CUpti_CallbackDomain> enabledDomains, disabledDomains;
    std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> enabledCallbacks;
    std::vector<CUpti_ActivityKind> enabledKinds, disabledKinds;
};

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override { DebugLogger::setEnabled(false); }
    // The installed platform and the debug flag outlive a test. Each test's fake is a local that
    // is already destroyed when TearDown runs, so the pointer to it has to be cleared here.
    void TearDown() override {
        platform::setPlatform(nullptr);
        DebugLogger::setEnabled(false);
    }
    MonitorOptions options(bool debug) {
        MonitorOptions o;
        o.enable_debug_output = debug;
        return o;
    }
};

// The plain fake does not override subscribe, and this test depends on that call failing.
TEST_F(BackendTest, FailedSubscriptionPrintsTheExactMessageOnlyWithDebugOutput) {
    testing::FakePlatform fake;
    platform::setPlatform(&fake);
    const std::string expected =
        "[VEXOL Monitor] ERROR: Failed to subscribe to CUPTI\n"
        "[VEXOL Monitor] This may indicate:\n"
        "  - CUPTI library not found or incompatible\n"
        "  - Insufficient permissions\n"
        "  - CUDA driver issues\n";
    // Each round builds and destroys its own backend, so the second round also shows that nothing
    // from the first failure carries over.
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        CuptiBackend backend;
        CaptureStderr();
        CaptureStdout();
        backend.initialize(options(debug));
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        // With debug output off the failure is completely silent, so the initialized flag checked
        // below is how the failure still shows.
        EXPECT_EQ(err, debug ? expected : "");
        if (debug) {
            EXPECT_EQ(out,
                      "[VEXOL] [CuptiBackend] Engine: None (monitoring only)\n"
                      "[VEXOL] Subscribing to CUPTI...\n");
        }
        EXPECT_FALSE(backend.initialized);
        // The global is set even though the subscription failed. The destructor therefore has to
        // clear it, which the check after the loop confirms.
        EXPECT_EQ(g_activeBackend, &backend);
        // The handlers are in place despite the failure, so their number says nothing about
        // whether the backend can be started.
        EXPECT_EQ(backend.handlers.size(), 3u);

        // An uninitialised backend does nothing and says nothing.
        CaptureStderr();
        CaptureStdout();
        backend.start();
        backend.stop();
        backend.shutdown();
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_FALSE(backend.active.load());
    }
    // The destroyed backend is no longer reachable by late completions.
    EXPECT_EQ(g_activeBackend, nullptr);
}

TEST_F(BackendTest, EnablesTheUnionOfHandlerRequirementsInOrder) {
    AcceptingPlatform cupti;
    platform::setPlatform(&cupti);
    CuptiBackend backend;
    backend.initialize(options(false));
    ASSERT_TRUE(backend.initialized);

    // The API domains are enabled one handled id at a time, never whole:
    // CUPTI calls back for nothing else.
    EXPECT_EQ(cupti.enabledDomains, (std::vector<CUpti_CallbackDomain>{CUPTI_CB_DOMAIN_RESOURCE}));
    using Id = std::pair<CUpti_CallbackDomain, CUpti_CallbackId>;
    std::vector<Id> api, resource;
    // Splits the log in two while keeping call order, so the resource ids can be compared exactly.
    // The API ids are instead checked one by one, since which of them appear depends on what the
    // handlers and api_events ask for.
    for (const Id& id : cupti.enabledCallbacks) {
        (id.first == CUPTI_CB_DOMAIN_RESOURCE ? resource : api).push_back(id);
        if (id.first == CUPTI_CB_DOMAIN_RESOURCE) continue;
        // An API id is justified if at least one handler claims it or api_events records it. An id
        // that neither wants would fail here.
        const bool handled = std::any_of(backend.handlers.begin(), backend.handlers.end(), [&](const auto& h) {
            return h->shouldHandle(id.first, id.second);
        });
        EXPECT_TRUE(handled || backend.api_events.records(id.first, id.second)) << id.first << "/" << id.second;
    }
    EXPECT_EQ(resource, (std::vector<Id>{{CUPTI_CB_DOMAIN_RESOURCE, 1}, {CUPTI_CB_DOMAIN_RESOURCE, 6},
                                         {CUPTI_CB_DOMAIN_RESOURCE, 8}}));
    const auto enabled = [&](CUpti_CallbackDomain d, CUpti_CallbackId id) {
        return std::find(api.begin(), api.end(), Id{d, id}) != api.end();
    };
    // Launches are expected under both runtime versions and under the driver entry point, because
    // a callback comes only for an id that was enabled itself.
    EXPECT_TRUE(enabled(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000));
    EXPECT_TRUE(enabled(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000));
    EXPECT_TRUE(enabled(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel));
    EXPECT_TRUE(enabled(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020));
    EXPECT_TRUE(enabled(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020));
    EXPECT_TRUE(enabled(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuMemAlloc_v2));
    // These two ids must stay off. They prove that the runtime domain is filtered and that the
    // checks above do not pass merely because everything was enabled.
    EXPECT_FALSE(enabled(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID___cudaPopCallConfiguration_v13000));
    EXPECT_FALSE(enabled(CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDevice_v3020));

    backend.start();
    EXPECT_TRUE(backend.active.load());
    // Source locator first, then the handlers' kinds ascending.
    EXPECT_EQ(cupti.enabledKinds, (std::vector<CUpti_ActivityKind>{
                                      CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR,
                                      CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET,
                                      CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL,
                                      CUPTI_ACTIVITY_KIND_MEMCPY2}));

    // A non-zero value is planted so that the reset is visible: 7 must become 0 through the second
    // start alone, without a stop in between.
    backend.kernels_seen = 7;
    backend.start();  // a second start enables again and restarts the counters
    // One start enables five kinds and the log keeps duplicates, so two starts give 5 + 5 = 10.
    EXPECT_EQ(cupti.enabledKinds.size(), 10u);
    EXPECT_EQ(backend.kernels_seen.load(), 0u);

    backend.stop();
    EXPECT_FALSE(backend.active.load());
    EXPECT_EQ(cupti.flushes, 1);
    // Source locator stays enabled.
    EXPECT_EQ(cupti.disabledKinds.size(), 4u);

    backend.shutdown();
    // The count is cumulative: one flush from stop and one more from shutdown, which flushes even
    // when the backend has already been stopped.
    EXPECT_EQ(cupti.flushes, 2);
    // The two API domains are switched off whole although they were enabled id by id, and the
    // resource domain goes last.
    EXPECT_EQ(cupti.disabledDomains,
              (std::vector<CUpti_CallbackDomain>{CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_CB_DOMAIN_RUNTIME_API,
                                                 CUPTI_CB_DOMAIN_RESOURCE}));
    EXPECT_EQ(cupti.unsubscribes, 1);
    // The backend object is still alive at this point, so it is shutdown that clears the global
    // here and not the destructor.
    EXPECT_EQ(g_activeBackend, nullptr);
    EXPECT_FALSE(backend.initialized);
}

// Covers the half-initialised state: the subscription exists, but initialized stays false. Start
// and stop must do nothing, while shutdown still has to undo the subscription.
TEST_F(BackendTest, FailedRegistrationReportsAndEndsTheSubscriptionAtShutdown) {
    AcceptingPlatform cupti;
    cupti.registerStatus = CUPTI_ERROR_INVALID_PARAMETER;
    platform::setPlatform(&cupti);
    CuptiBackend backend;
    CaptureStdout();
    CaptureStderr();
    backend.initialize(options(true));
    const std::string err = GetCapturedStderr();
    // The captured text is not needed, but the capture must be ended: GoogleTest allows one stdout
    // capture at a time, and another begins below.
    GetCapturedStdout();
    // Substring matches allow other lines on stderr. The numbers after the path are part of the
    // match, and so is the status value in brackets.
    EXPECT_THAT(err, HasSubstr("[VEXOL-ERROR] backends/nvidia/cupti_backend:102: FATAL: Failed "
                               "to register activity callbacks.\n"));
    EXPECT_THAT(err, HasSubstr("[VEXOL-ERROR] backends/nvidia/cupti_backend:103: [CUPTI] "
                               "cuptiActivityRegisterCallbacks failed: FAKE_CUPTI_ERROR (1)\n"));
    EXPECT_FALSE(backend.initialized);

    CaptureStderr();
    CaptureStdout();
    backend.start();
    backend.stop();
    backend.shutdown();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(cupti.enabledKinds.empty());
    // The callbacks still pointing at this object are switched off.
    EXPECT_EQ(cupti.unsubscribes, 1);
}

TEST_F(BackendTest, EngineSelectionLines) {
    testing::FakePlatform fake;
    platform::setPlatform(&fake);
    // The expected texts cover only what is printed before the subscription attempt, which fails
    // in each case because the plain fake is installed.
    struct Case {
        ProfilingEngine engine;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {ProfilingEngine::None, "[VEXOL] [CuptiBackend] Engine: None (monitoring only)\n", ""},
        {ProfilingEngine::PcSampling, "[VEXOL] [CuptiBackend] Engine: PcSampling\n", ""},
        {ProfilingEngine::SassMetrics, "[VEXOL] [CuptiBackend] Engine: SassMetrics\n", ""},
        {ProfilingEngine::RangeProfiler, "",
         "[VEXOL-ERROR] backends/nvidia/cupti_backend:58: [CuptiBackend] RangeProfiler engine "
         "requires VEXOL_HAS_PERFWORKS; falling back to None\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.engine));
        CuptiBackend backend;
        MonitorOptions o = options(true);
        o.profiling_engine = c.engine;
        CaptureStdout();
        CaptureStderr();
        backend.initialize(o);
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        // Keeps what comes before the subscription line. For None that leaves the engine line; for
        // RangeProfiler the marker is at position 0, so the result is empty. If the marker were
        // missing, find would return npos and the whole output would be compared.
        EXPECT_EQ(out.substr(0, out.find("[VEXOL] Subscribing")), c.out);
        // The same cut for stderr drops the subscription failure message. For the first three
        // engines that message comes first, so nothing is left, matching the empty string in the
        // table.
        EXPECT_EQ(err.substr(0, err.find("[VEXOL Monitor]")), c.err);
        if (c.engine == ProfilingEngine::RangeProfiler) EXPECT_FALSE(backend.IsProfilingMode());
        // Monitoring mode is expected whichever engine was asked for, including the one that fell
        // back to None.
        EXPECT_TRUE(backend.IsMonitoringMode());
        EXPECT_FALSE(backend.TakeLastPerfEvent().has_value());
    }
}

// A handler that counts what reaches it.
class CountingHandler : public ICuptiHandler {
public:
    // The two flags are independent: accept answers shouldHandle for any domain and id, while
    // consume decides whether an activity record is claimed.
    CountingHandler(bool accept, bool consume) : accept_(accept), consume_(consume) {}
    bool shouldHandle(CUpti_CallbackDomain, CUpti_CallbackId) const override {
        ++asked;
        return accept_;
    }
    void handle(CUpti_CallbackDomain, CUpti_CallbackId, const void*) override { ++handled; }
    const char* getName() const override { return "CountingHandler"; }
    std::vector<CUpti_CallbackDomain> requiredDomains() const override { return {}; }
    // Returning true claims the record and ends its trip through the handlers; returning false
    // lets the next handler see it.
    bool handleActivityRecord(const CUpti_Activity*, int64_t, uint64_t) override {
        ++records;
        return consume_;
    }
    // Mutable because shouldHandle is const but still has to count how often it is asked.
    mutable int asked = 0;
    int handled = 0;
    int records = 0;

private:
    bool accept_;
    bool consume_;
};

// Both handlers accept everything, so registration order alone decides which one gets an API
// callback.
TEST_F(BackendTest, ApiCallbacksReachOnlyTheFirstAcceptingHandlerResourceCallbacksReachAll) {
    CuptiBackend backend;
    auto first = std::make_shared<CountingHandler>(true, false);
    auto second = std::make_shared<CountingHandler>(true, false);
    backend.RegisterHandler(first);
    backend.RegisterHandler(nullptr);  // ignored
    backend.RegisterHandler(second);
    ASSERT_EQ(backend.handlers.size(), 2u);

    CUpti_CallbackData data = {};
    CuptiBackend::VexolCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 211, &data);
    EXPECT_EQ(first->handled, 1);
    EXPECT_EQ(second->handled, 0);
    // Asked once per id when registered, never per call.
    const int askedAtRegistration = second->asked;
    CuptiBackend::VexolCallback(&backend, CUPTI_CB_DOMAIN_RUNTIME_API, 211, &data);
    EXPECT_EQ(first->handled, 2);
    // A second callback for the same id leaves the count unchanged, so a handler whose
    // shouldHandle answer changes after registration would not be routed differently.
    EXPECT_EQ(second->asked, askedAtRegistration);

    CUpti_ResourceData res = {};
    CuptiBackend::VexolCallback(&backend, CUPTI_CB_DOMAIN_RESOURCE, 6, &res);
    // Two API callbacks plus one resource callback make 3 for the first handler. The second has
    // only the resource callback, hence 1.
    EXPECT_EQ(first->handled, 3);
    EXPECT_EQ(second->handled, 1);

    // Null data or null user data: nothing.
    CuptiBackend::VexolCallback(&backend, CUPTI_CB_DOMAIN_RESOURCE, 6, nullptr);
    CuptiBackend::VexolCallback(nullptr, CUPTI_CB_DOMAIN_RESOURCE, 6, &res);
    EXPECT_EQ(first->handled, 3);
}

TEST_F(BackendTest, BufferRequestedHandsOut64KiB) {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    // Starts at 99 so that the 0 checked below must have been written by the call. To CUPTI, 0
    // means that the number of records is limited only by the buffer size.
    size_t maxRecords = 99;
    CuptiBackend::BufferRequested(&buffer, &size, &maxRecords);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 65536u);
    EXPECT_EQ(maxRecords, 0u);
    // The test releases the buffer with free, so BufferRequested must allocate with malloc or a
    // relative of it and not with new.
    std::free(buffer);
}

TEST_F(BackendTest, CompletionWithoutBackendOrWithEmptyBufferCallsNoHandler) {
    testing::FakePlatform fake;
    platform::setPlatform(&fake);
    DebugLogger::setEnabled(true);
    // Relies on every earlier test in this process having left the global null, which is why tests
    // that set it by hand also clear it.
    ASSERT_EQ(g_activeBackend, nullptr);
    CaptureStderr();
    // Ownership of the allocation passes with the call, as the test keeps no pointer to it. The
    // message is expected only because debug output was turned on above.
    CuptiBackend::BufferCompleted(nullptr, 0, static_cast<uint8_t*>(std::malloc(64)), 64, 64);
    EXPECT_EQ(GetCapturedStderr(), "[CUPTI] BufferCompleted: No active backend!\n");

    CuptiBackend backend;
    auto h = std::make_shared<CountingHandler>(true, true);
    backend.RegisterHandler(h);
    g_activeBackend = &backend;
    CaptureStderr();
    // The capacity is 64 but the valid size is 0, so there is nothing to walk: the handler would
    // claim any record, yet it must see none.
    CuptiBackend::BufferCompleted(nullptr, 0, static_cast<uint8_t*>(std::malloc(64)), 64, 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(h->records, 0);
    g_activeBackend = nullptr;
}

// CUPTI reports records it lost itself, once per query.
class DroppingPlatform : public testing::FakePlatform {
public:
    // Hands out the pending count and clears it in the same step, so a second query yields 0. The
    // argument checks run on each query.
    CUptiResult activityGetNumDroppedRecords(CUcontext ctx, uint32_t streamId,
                                             size_t* dropped) override {
        EXPECT_EQ(ctx, nullptr) << "buffers are global";
        EXPECT_EQ(streamId, 0u);
        *dropped = std::exchange(pending, 0);
        return CUPTI_SUCCESS;
    }
    size_t pending = 0;
};

TEST_F(BackendTest, RecordsCuptiDroppedAreCountedApartFromTheRingsDrops) {
    DroppingPlatform cupti;
    platform::setPlatform(&cupti);
    CuptiBackend backend;
    g_activeBackend = &backend;
    // Both counters are global and may already be above zero from earlier tests, so only
    // differences are compared.
    const uint64_t before = cuptiDroppedRecords();
    const uint64_t ringBefore = g_monitorBuffer.dropped();
    cupti.pending = 3;
    // The valid size is 0 in both completions, so dropped records must be queried even when a
    // buffer holds no records. The first query yields 3 and the second 0, for a total of 3.
    CuptiBackend::BufferCompleted(nullptr, 0, static_cast<uint8_t*>(std::malloc(64)), 64, 0);
    CuptiBackend::BufferCompleted(nullptr, 0, static_cast<uint8_t*>(std::malloc(64)), 64, 0);
    EXPECT_EQ(cuptiDroppedRecords() - before, 3u) << "counted once: the count resets on each query";
    EXPECT_EQ(g_monitorBuffer.dropped(), ringBefore);
    g_activeBackend = nullptr;
}

// Serves a scripted list of records from any buffer, then a final status.
class ScriptedBufferPlatform : public testing::FakePlatform {
public:
    // The buffer and its size are ignored, so the uninitialised memory the tests pass in is never
    // read here. With two scripted records, the first two calls succeed and the third returns
    // endStatus.
    CUptiResult activityGetNextRecord(uint8_t*, size_t, CUpti_Activity** record) override {
        if (next < records.size()) {
            *record = records[next++];
            return CUPTI_SUCCESS;
        }
        return endStatus;
    }
    CUptiResult getTimestamp(uint64_t* t) override {
        *t = 1'000;
        return CUPTI_SUCCESS;
    }
    // The pointers are not owned; the records are locals of the test and must outlive the walk.
    std::vector<CUpti_Activity*> records;
    size_t next = 0;
    // This status is how CUPTI reports the normal end of a buffer. Any other value set here stands
    // for a parse error.
    CUptiResult endStatus = CUPTI_ERROR_MAX_LIMIT_REACHED;
};

TEST_F(BackendTest, BufferWalkOffersRecordsInOrderAndKeepsUnclaimedPcSamples) {
    ScriptedBufferPlatform cupti;
    platform::setPlatform(&cupti);
    ActivityRecord leftover;
    // The ring is global, so anything left by an earlier test would be popped first and mistaken
    // for this test's sample.
    while (g_monitorBuffer.pop(leftover)) {
    }

    CUpti_ActivityPCSampling3 pc = {};
    pc.kind = CUPTI_ACTIVITY_KIND_PC_SAMPLING;
    pc.correlationId = 31;
    pc.samples = 12;
    pc.stallReason = CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY;
    CUpti_ActivityMemcpy6 unclaimed = {};
    unclaimed.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    // The casts work because CUPTI activity records begin with their kind, which a reader checks
    // before choosing the full type.
    cupti.records = {reinterpret_cast<CUpti_Activity*>(&pc),
                     reinterpret_cast<CUpti_Activity*>(&unclaimed)};

    CuptiBackend backend;
    // Accepts callbacks but claims no record, so both records get past it and the backend decides
    // what to do with them.
    auto first = std::make_shared<CountingHandler>(true, false);
    backend.RegisterHandler(first);
    g_activeBackend = &backend;
    CuptiBackend::BufferCompleted(nullptr, 0, static_cast<uint8_t*>(std::malloc(64)), 64, 64);
    g_activeBackend = nullptr;
    EXPECT_EQ(first->records, 2);

    ActivityRecord rec;
    ASSERT_TRUE(g_monitorBuffer.pop(rec));
    EXPECT_EQ(rec.type, TraceType::ProfileSample);
    EXPECT_EQ(rec.corr_id, 31u);
    EXPECT_STREQ(rec.sample_kind, "pc_sampling");
    EXPECT_EQ(rec.sample_count, 12u);
    EXPECT_EQ(rec.stall_reason,
              static_cast<uint32_t>(CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY));
    EXPECT_TRUE(rec.reason_name.empty());
    // The fake clock reads 1000, so 0 shows that the sample is not stamped with the time of the
    // walk.
    EXPECT_EQ(rec.start_ns, 0);
    EXPECT_FALSE(g_monitorBuffer.pop(rec));  // the unclaimed copy was dropped
}

TEST_F(BackendTest, BufferWalkStopsAtTheFirstConsumerAndReportsParseErrors) {
    ScriptedBufferPlatform cupti;
    platform::setPlatform(&cupti);
    CUpti_ActivityMemcpy6 r = {};
    r.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    cupti.records = {reinterpret_cast<CUpti_Activity*>(&r)};
    cupti.endStatus = CUPTI_ERROR_INVALID_KIND;

    CuptiBackend backend;
    auto consumer = std::make_shared<CountingHandler>(true, true);
    // Would claim the record too, so its count of 0 below can only come from the walk stopping at
    // the first consumer.
    auto later = std::make_shared<CountingHandler>(true, true);
    backend.RegisterHandler(consumer);
    backend.RegisterHandler(later);
    g_activeBackend = &backend;
    DebugLogger::setEnabled(true);
    CaptureStderr();
    // The walk gets one good record and then CUPTI_ERROR_INVALID_KIND. The record read before the
    // error is still delivered, and the error text carries the numeric status.
    CuptiBackend::BufferCompleted(nullptr, 0, static_cast<uint8_t*>(std::malloc(64)), 64, 64);
    EXPECT_EQ(GetCapturedStderr(),
              "[CUPTI] Error parsing buffer: " + std::to_string(CUPTI_ERROR_INVALID_KIND) + "\n");
    g_activeBackend = nullptr;
    EXPECT_EQ(consumer->records, 1);
    EXPECT_EQ(later->records, 0);
}

}  // namespace
}  // namespace vexol
