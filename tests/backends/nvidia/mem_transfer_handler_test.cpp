// Copies and memsets: callback path and the three activity record layouts.

#include "backends/nvidia/mem_transfer_handler.h"

#include <gtest/gtest.h>

#include "backends/nvidia/handler_test_util.h"
#include "core/debug_logger.h"

namespace vexol {
namespace {

using testing::apiCall;
using testing::drainRing;
using testing::makeActive;
using testing::ScopeStackGuard;

// Each test gets a fresh backend and handler from gtest, and drives the handler directly rather
// than through the backend's callback. The ring that drainRing reads belongs to neither, so it is
// emptied before and after each test; a leftover record would upset the exact record counts
// checked below.
class MemHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { drainRing(); }
    // Logging is switched off here rather than at the end of the test that turns it on, so a
    // failed assertion there can't leave it on for later tests.
    void TearDown() override {
        DebugLogger::setEnabled(false);
        drainRing();
    }
    // Plays one side of a runtime API call. An enter and its exit are paired by passing the same
    // corr; the callback data lives only until handle returns.
    void call(CUpti_ApiCallbackSite site, uint32_t corr, const char* fn,
              CUpti_CallbackId cbid = 41) {
        CUpti_CallbackData d = apiCall(site, corr, fn);
        handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, &d);
    }
    // The record is passed as the generic activity type, so its kind must be set first: that is
    // what tells the handler which layout to read. wall and cupti are one instant on two clocks,
    // and a record time t comes out as wall + (t - cupti).
    template <typename R>
    bool deliver(const R& r, int64_t wall = 0, uint64_t cupti = 0) {
        return handler.handleActivityRecord(reinterpret_cast<const CUpti_Activity*>(&r), wall,
                                            cupti);
    }

    // Declared before the handler, which takes its address: members are built in this order and
    // destroyed in reverse, so the backend outlives the handler.
    CuptiBackend backend;
    MemTransferHandler handler{&backend};
};

TEST_F(MemHandlerTest, Requirements) {
    EXPECT_STREQ(handler.getName(), "MemTransferHandler");
    // The vectors are compared element by element, so the order of the kinds matters as well as
    // their presence.
    EXPECT_EQ(handler.requiredActivityKinds(),
              (std::vector<CUpti_ActivityKind>{CUPTI_ACTIVITY_KIND_MEMCPY,
                                               CUPTI_ACTIVITY_KIND_MEMCPY2,
                                               CUPTI_ACTIVITY_KIND_MEMSET}));
    // Every copy and memset call, whatever its variant: the symbol copies,
    // arrays, 2D/3D, peer, batch and per-thread-stream ones.
    const unsigned runtime[] = {31, 32, 33, 39, 40, 41, 44, 47, 48, 49, 52, 142, 145, 160, 163,
                                215, 223, 224, 225, 231, 232, 236, 246, 249, 250, 482, 509, 510, 511, 512};
    const unsigned driver[] = {43, 58, 70, 71, 82, 216, 227, 248, 249, 276, 283, 291, 292, 293, 305, 306,
                               318, 319, 320, 321, 397, 408, 416, 418, 433, 776, 779, 796, 799};
    for (unsigned id : runtime) EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, id)) << id;
    for (unsigned id : driver) EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, id)) << id;
    // Launches, allocations, synchronisation and graph nodes are not copies.
    for (unsigned id : {0u, 13u, 20u, 211u, 290u, 505u, 513u, 2000u})
        EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, id)) << id;
    // 800 lies just past the largest accepted driver id, 799, as 513 does past the runtime's 512;
    // 5000 and 2000 probe far beyond both lists.
    for (unsigned id : {0u, 1u, 42u, 307u, 442u, 761u, 800u, 5000u})
        EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, id)) << id;
    // 31 and 41 are accepted above as runtime ids, so the refusal here shows that the domain is
    // checked and not the number alone.
    for (unsigned id : {6u, 31u, 41u}) EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RESOURCE, id));
}

TEST_F(MemHandlerTest, CallbackRecordsScopeNameAndTimesAndASecondEntryReplaces) {
    makeActive(backend);
    ScopeStackGuard scopes({"s"});
    // Read before the enter and again after the exit, so the two stored times can be bounded from
    // both sides without knowing their values.
    const int64_t before = detail::GetTimestampNs();
    call(CUPTI_API_ENTER, 3, "cudaMemcpyAsync");
    call(CUPTI_API_EXIT, 3, "cudaMemcpyAsync");
    const int64_t after = detail::GetTimestampNs();
    // A copy, so the checks on it don't depend on the entry that the second enter replaces below.
    const LaunchMeta m = backend.joins.find(3).value();
    EXPECT_EQ(recordName(m), "cudaMemcpyAsync");
    EXPECT_EQ(recordUserScope(m), "s|cudaMemcpyAsync");
    EXPECT_EQ(m.scope_depth, 1);
    EXPECT_LE(before, m.api_enter_ns);
    EXPECT_LE(m.api_enter_ns, m.api_exit_ns);
    EXPECT_LE(m.api_exit_ns, after);

    // The same id enters again, now without a function name: the fallback name is used, and the
    // exit time of the first call must not survive into the new entry.
    call(CUPTI_API_ENTER, 3, nullptr);
    EXPECT_EQ(recordName(backend.joins.find(3).value()), "mem_transfer");
    EXPECT_EQ(backend.joins.find(3).value().api_exit_ns, 0);  // replaced entirely
}

TEST_F(MemHandlerTest, InactiveBackendOnlyPrintsTheFirstLine) {
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStdout();
    call(CUPTI_API_ENTER, 4, "cudaMemcpy");
    // The whole output is compared, so any further line printed while the backend is inactive
    // would fail the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[VEXOL] Entering MEM event1\n");
    EXPECT_TRUE(backend.joins.empty());
}

TEST_F(MemHandlerTest, MemcpyRecordJoinsItsCall) {
    makeActive(backend);
    call(CUPTI_API_ENTER, 11, "cudaMemcpy", 31);
    call(CUPTI_API_EXIT, 11, "cudaMemcpy", 31);
    // Taken before the record is delivered, because the join consumes the entry and the times
    // could no longer be looked up for comparison.
    const LaunchMeta meta = backend.joins.find(11).value();

    CUpti_ActivityMemcpy6 r = {};
    r.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    r.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_HTOD;
    r.srcKind = CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE;
    r.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    r.bytes = 4096;
    r.start = 2'000;
    r.end = 2'500;
    r.deviceId = 1;
    r.streamId = 7;
    r.correlationId = 11;
    // With this clock pair the start becomes 10,000 + (2,000 - 1,000) = 11,000, while the duration
    // is a plain difference, 2,500 - 2,000 = 500, which no offset changes.
    EXPECT_TRUE(deliver(r, 10'000, 1'000));

    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    const ActivityRecord& a = recs[0];
    EXPECT_EQ(a.type, TraceType::Memcpy);
    // The record's own name is the kind of operation; the API function that was called appears
    // only at the end of the user scope.
    EXPECT_EQ(recordName(a), "memcpy");
    EXPECT_EQ(a.copy_kind, 1u);
    EXPECT_EQ(a.src_kind, 1u);
    EXPECT_EQ(a.dst_kind, 3u);
    EXPECT_EQ(a.bytes, 4096u);
    EXPECT_EQ(a.start_ns, 11'000);
    EXPECT_EQ(a.duration_ns, 500);
    EXPECT_EQ(a.device_id, 1);
    EXPECT_EQ(a.stream, 7u);
    EXPECT_EQ(a.corr_id, 11u);
    EXPECT_EQ(a.api_start_ns, meta.api_enter_ns);
    EXPECT_EQ(a.api_exit_ns, meta.api_exit_ns);
    EXPECT_EQ(recordUserScope(a), "global|cudaMemcpy");
    EXPECT_TRUE(backend.joins.empty());
}

// A runtime copy's record carries the id of the driver call inside it (a
// copy record also the runtime call's); a memset record only the driver
// call's. Each joins the runtime call's entry, which ends with it.
TEST_F(MemHandlerTest, RecordsJoinByTheNestedDriverCallsIdThenByTheRuntimeCallsId) {
    makeActive(backend);
    ScopeStackGuard scopes({"s"});
    auto driver = [&](CUpti_ApiCallbackSite site, uint32_t corr, CUpti_CallbackId cbid) {
        CUpti_CallbackData d = apiCall(site, corr, "cuMemcpyAsync");
        // handle is called directly here, so the id filter is checked separately; otherwise the
        // test could pass for an id the handler doesn't accept.
        ASSERT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_DRIVER_API, cbid));
        handler.handle(CUPTI_CB_DOMAIN_DRIVER_API, cbid, &d);
    };
    struct Case {
        const char* what;
        bool driverCallbackSeen;
        CUpti_ActivityKind kind;
        uint32_t recordCorr;     // the record's correlationId
        uint32_t runtimeCorr;    // its runtimeCorrelationId (copies only)
    };
    // In the first case 51 leads to entry 50 through the nested call. In the second nothing is
    // known under 99, so the join must fall back to the runtime id 50. The last two have no
    // runtime id to fall back on and depend on the nested call alone.
    const Case cases[] = {
        {"copy, driver call seen", true, CUPTI_ACTIVITY_KIND_MEMCPY, 51, 50},
        {"copy, driver call unseen", false, CUPTI_ACTIVITY_KIND_MEMCPY, 99, 50},
        {"memset, driver call seen", true, CUPTI_ACTIVITY_KIND_MEMSET, 51, 0},
        {"copy whose record names the driver call alone", true, CUPTI_ACTIVITY_KIND_MEMCPY, 51, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        call(CUPTI_API_ENTER, 50, "cudaMemcpyToSymbolAsync", 47);
        // The driver call has to run between the runtime call's enter and exit, since that nesting
        // is what ties 51 to 50.
        if (c.driverCallbackSeen) {
            driver(CUPTI_API_ENTER, 51, CUPTI_DRIVER_TRACE_CBID_cuMemcpyAsync);
            driver(CUPTI_API_EXIT, 51, CUPTI_DRIVER_TRACE_CBID_cuMemcpyAsync);
        }
        call(CUPTI_API_EXIT, 50, "cudaMemcpyToSymbolAsync", 47);
        if (c.kind == CUPTI_ACTIVITY_KIND_MEMCPY) {
            CUpti_ActivityMemcpy6 r = {};
            r.kind = c.kind;
            r.start = 2'000;
            r.end = 2'500;
            r.correlationId = c.recordCorr;
            r.runtimeCorrelationId = c.runtimeCorr;
            EXPECT_TRUE(deliver(r, 10'000, 1'000));
        } else {
            CUpti_ActivityMemset4 r = {};
            r.kind = c.kind;
            r.start = 2'000;
            r.end = 2'500;
            r.correlationId = c.recordCorr;
            EXPECT_TRUE(deliver(r, 10'000, 1'000));
        }
        auto recs = drainRing();
        ASSERT_EQ(recs.size(), 1u);
        // The scope names the runtime function even when the record matched through the driver
        // call, whose own name was cuMemcpyAsync.
        EXPECT_EQ(recordUserScope(recs[0]), "s|cudaMemcpyToSymbolAsync");
        EXPECT_GT(recs[0].api_start_ns, 0);
        EXPECT_GE(recs[0].api_exit_ns, recs[0].api_start_ns);
        // The next case uses ids 50 and 51 again, so anything left here would also blur its
        // result.
        EXPECT_TRUE(backend.joins.empty()) << "both the entry and its alias are gone";
    }
}

// A copy that failed produces no record: its entry does not outlive it.
TEST_F(MemHandlerTest, FailedCopyLeavesNoEntry) {
    makeActive(backend);
    call(CUPTI_API_ENTER, 60, "cudaMemcpy", 31);
    // Built by hand because the call helper has no way to set a return value. The data holds only
    // a pointer to status, which must therefore stay alive until handle returns.
    CUpti_CallbackData d = apiCall(CUPTI_API_EXIT, 60, "cudaMemcpy");
    int status = 1;  // cudaErrorInvalidValue
    d.functionReturnValue = &status;
    handler.handle(CUPTI_CB_DOMAIN_RUNTIME_API, 31, &d);
    EXPECT_TRUE(backend.joins.empty());
}

// A synchronous copy's record can be delivered (a flush on another thread)
// between the copy's end and the call's return. It is held until the exit
// gives it its time; one whose exit never comes goes as it is when tracing
// stops.
TEST_F(MemHandlerTest, RecordDeliveredBeforeTheCallReturnsWaitsForItsExit) {
    makeActive(backend);
    CUpti_ActivityMemcpy6 r = {};
    r.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    r.bytes = 64;
    r.start = 2'000;
    r.end = 2'500;

    r.correlationId = 21;
    call(CUPTI_API_ENTER, 21, "cudaMemcpy", 31);
    EXPECT_TRUE(deliver(r, 10'000, 1'000));
    // The record was accepted, yet nothing reaches the ring: it is being held, because call 21 has
    // entered but not exited.
    EXPECT_TRUE(drainRing().empty());
    call(CUPTI_API_EXIT, 21, "cudaMemcpy", 31);
    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].corr_id, 21u);
    EXPECT_GT(recs[0].api_start_ns, 0);
    EXPECT_GE(recs[0].api_exit_ns, recs[0].api_start_ns);
    EXPECT_EQ(recs[0].bytes, 64u);
    EXPECT_TRUE(backend.joins.empty());

    r.correlationId = 22;
    call(CUPTI_API_ENTER, 22, "cudaMemcpy", 31);
    EXPECT_TRUE(deliver(r, 10'000, 1'000));
    // Stands in for the exit that never comes. The record keeps the start time taken from its
    // entry, and its exit time stays 0.
    backend.releaseAwaitingExit();
    recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].corr_id, 22u);
    EXPECT_GT(recs[0].api_start_ns, 0);
    EXPECT_EQ(recs[0].api_exit_ns, 0);
    EXPECT_TRUE(backend.joins.empty());
    EXPECT_EQ(backend.joins.heldCount(), 0u);

    // Tracing stopped: nothing waits for an exit that is no longer seen.
    r.correlationId = 23;
    call(CUPTI_API_ENTER, 23, "cudaMemcpy", 31);
    // Cleared after the enter, so an entry without an exit exists when the record arrives. The
    // delivery then pushes the record at once and still removes the entry.
    backend.active = false;
    EXPECT_TRUE(deliver(r, 10'000, 1'000));
    EXPECT_EQ(drainRing().size(), 1u);
    EXPECT_TRUE(backend.joins.empty());
}

TEST_F(MemHandlerTest, PeerCopyIsReadFromItsOwnLayout) {
    // Every field distinct, so a read at the plain copy record's offsets
    // (where srcDeviceId/srcContextId sit in the peer record) would show.
    CUpti_ActivityMemcpyPtoP4 r = {};
    r.kind = CUPTI_ACTIVITY_KIND_MEMCPY2;
    r.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
    r.srcKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    r.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_MANAGED;
    r.bytes = 1 << 20;
    r.start = 900'000;
    r.end = 950'000;
    // Three different devices are named, 2, 3 and 4; the resulting record must carry this one, not
    // the source or the destination.
    r.deviceId = 2;
    r.contextId = 21;
    r.streamId = 23;
    r.srcDeviceId = 3;
    r.srcContextId = 31;
    r.dstDeviceId = 4;
    r.dstContextId = 41;
    r.correlationId = 555;
    // The start maps to 5,000,000 + (900,000 - 100,000) = 5,800,000. No call was entered for 555,
    // so the record goes to the ring without a join.
    EXPECT_TRUE(deliver(r, 5'000'000, 100'000));

    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    const ActivityRecord& a = recs[0];
    EXPECT_EQ(a.type, TraceType::Memcpy);
    EXPECT_EQ(recordName(a), "memcpy");
    EXPECT_EQ(a.copy_kind, static_cast<uint32_t>(CUPTI_ACTIVITY_MEMCPY_KIND_PTOP));
    EXPECT_EQ(a.src_kind, 3u);
    EXPECT_EQ(a.dst_kind, 5u);
    EXPECT_EQ(a.bytes, 1u << 20);
    EXPECT_EQ(a.start_ns, 5'800'000);
    EXPECT_EQ(a.duration_ns, 50'000);
    EXPECT_EQ(a.device_id, 2);
    EXPECT_EQ(a.stream, 23u);
    EXPECT_EQ(a.corr_id, 555u);
}

TEST_F(MemHandlerTest, MemsetHasBytesAndNoKinds) {
    CUpti_ActivityMemset4 r = {};
    r.kind = CUPTI_ACTIVITY_KIND_MEMSET;
    r.value = 0xff;
    r.bytes = 256;
    r.start = 10;
    r.end = 30;
    r.deviceId = 0;
    r.streamId = 9;
    r.correlationId = 12;
    // Set on purpose although the result has no place for it: the source and destination kinds
    // must still come out as 0.
    r.memoryKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    // Both clock arguments default to 0, so times are not shifted; the duration is 30 - 10 = 20.
    EXPECT_TRUE(deliver(r));
    auto recs = drainRing();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, TraceType::Memset);
    EXPECT_EQ(recordName(recs[0]), "memset");
    EXPECT_EQ(recs[0].bytes, 256u);
    EXPECT_EQ(recs[0].copy_kind, 0u);
    EXPECT_EQ(recs[0].src_kind, 0u);
    EXPECT_EQ(recs[0].dst_kind, 0u);
    EXPECT_EQ(recs[0].duration_ns, 20);
    EXPECT_EQ(recordUserScope(recs[0]), "");  // no call seen

    CUpti_ActivityKernel10 k = {};
    k.kind = CUPTI_ACTIVITY_KIND_KERNEL;
    // A kind this handler doesn't require is declined with false, and so is a null record, whose
    // kind can't be read at all.
    EXPECT_FALSE(deliver(k));
    EXPECT_FALSE(handler.handleActivityRecord(nullptr, 0, 0));
}

}  // namespace
}  // namespace vexol
