/*
 * Checks how activity records taken from the global ring buffer become JSON lines in the session's
 * log, without starting a collector thread. The fixture installs a fake GPU platform and a runtime
 * with an open log; a test then pushes records, calls drainOne on its own thread and reads back
 * the "device" or "scope" channel. The buffer, the platform and the runtime are shared by the
 * whole process, so the buffer has to be empty before a test and the other two are put back after
 * it. Besides the text of the lines, the tests follow the CUDA events a record carries, which must
 * be destroyed even when no line is written. Further tests cover name tables, pushing into a full
 * buffer, the final drain at shutdown and end times that would overflow.
 */
#include "core/collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "session/monitor.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "core/stack_registry.h"
#include "support/fake_platform.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// CUDA events that exist as plain handles: queries report ready after
// notReadyQueries calls, elapsed time is fixed, destruction is recorded.
class EventPlatform : public testing::FakePlatform {
public:
    // In milliseconds, as CUDA reports it, while the log is in nanoseconds: 2.5 appears there as
    // 2'500'000.
    float elapsedMs = 2.5f;
    int notReadyQueries = 0;  // < 0: never ready
    std::vector<cudaEvent_t> destroyed;
    // Counts each query, so a test can tell a single look from polling.
    int queries = 0;

    cudaError_t eventQuery(cudaEvent_t) override {
        ++queries;
        if (notReadyQueries < 0) return cudaErrorNotReady;
        // Counts down to ready: starting from 3, three calls answer "not ready" and the fourth
        // succeeds, which makes queries 4.
        if (notReadyQueries > 0) {
            --notReadyQueries;
            return cudaErrorNotReady;
        }
        return cudaSuccess;
    }
    cudaError_t eventElapsedTime(float* ms, cudaEvent_t, cudaEvent_t) override {
        *ms = elapsedMs;
        return cudaSuccess;
    }
    cudaError_t eventDestroy(cudaEvent_t e) override {
        // Keeps the order of destruction and would show a handle destroyed twice.
        destroyed.push_back(e);
        return cudaSuccess;
    }
};

// The number is only an identity and is never dereferenced by the fake. Use a nonzero one, since
// zero gives a null handle, which stands for "no event".
cudaEvent_t fakeEvent(uintptr_t n) { return reinterpret_cast<cudaEvent_t>(n); }

// Stands in for the collector thread: a runtime with an open log and no
// monitor, and drainOne called directly.
class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActivityRecord sink;
        // The buffer is global, so records left by an earlier test would otherwise be drained in
        // place of this test's own.
        while (g_monitorBuffer.pop(sink)) {
        }
        platform::setPlatform(&gpu_);
        auto rt = std::make_unique<Runtime>();
        rt->app_name = "app";
        rt->session_id = "sid";
        rt->logger = std::make_shared<Logger>();
        Logger::Options options;
        // The channel name goes in before the extension: "c.log" leads to "c.device.log" and
        // "c.scope.log", the names that lines() opens.
        options.basePath = dir_.file("c.log");
        ASSERT_TRUE(rt->logger->open(options));
        // Installed last, so that the runtime is complete, with its log open, before anything can
        // reach it.
        set_runtime(std::move(rt));
    }
    void TearDown() override {
        // The runtime goes before the platform, while gpu_ and dir_ are still alive, as members
        // outlive TearDown.
        set_runtime(nullptr);
        platform::setPlatform(nullptr);
        // The wait is kept outside the fixture, so a shortened one would carry over into later
        // tests.
        detail::setRangeStopWait(std::chrono::seconds(5));
    }

    // Pushes the record and lets the collector write it.
    void collect(const ActivityRecord& r) {
        // The first drainOne must take the record and the second must find nothing, which proves
        // that exactly one record was waiting. A failed ASSERT leaves only this helper; the test
        // itself goes on.
        ASSERT_TRUE(g_monitorBuffer.push(r));
        ASSERT_TRUE(detail::drainOne());
        ASSERT_FALSE(detail::drainOne());
    }
    std::vector<std::string> lines(const char* channel) {
        // Without the flush, lines still held by the logger would be missing from the file.
        runtime()->logger->flush();
        return test::readLines(dir_.file(std::string("c.") + channel + ".log"));
    }

    test::TempDir dir_;
    EventPlatform gpu_;
};

// Without has_details, the grid, block and register count are blanked even when the record has
// values for them, while ids, times, local memory and cache figures are written as they are.
TEST_F(CollectorTest, KernelWithoutDetailsKeepsItsIdsAndCacheFigures) {
    ActivityRecord r;
    r.type = TraceType::Kernel;
    r.name_id = NameTable::instance().intern("k");
    r.device_id = 1;
    // Wider than 32 bits on purpose: only the low half reaches the log, so 0x100000007 is written
    // as 7.
    r.stream = 0x100000007ull;
    r.start_ns = 1000;
    r.duration_ns = 500;
    r.api_start_ns = 900;
    r.api_exit_ns = 950;
    r.grid_x = 256;  // ignored without details
    r.num_regs = 40;
    r.corr_id = 7;
    r.local_mem_total = 1024;
    r.cache_config_requested = 1;
    r.cache_config_executed = 2;
    r.shared_mem_executed = 4096;
    r.scope_prefix_id = NameTable::instance().intern("a|k");  // the whole path
    r.scope_depth = 1;
    collect(r);

    auto out = lines("device");
    ASSERT_EQ(out.size(), 1u);
    const auto& l = out[0];
    ASSERT_TRUE(test::isValidJsonObject(l)) << l;
    EXPECT_EQ(str(l, "type"), "kernel_event");
    EXPECT_EQ(str(l, "app"), "app");
    EXPECT_EQ(str(l, "session_id"), "sid");
    EXPECT_EQ(str(l, "name"), "k");
    EXPECT_EQ(str(l, "platform"), "cuda");
    EXPECT_EQ(num(l, "device_id"), 1);
    EXPECT_EQ(num(l, "stream_id"), 7);
    EXPECT_EQ(num(l, "start_ns"), 1000);
    // The record holds a duration and the line an end time: 1000 + 500.
    EXPECT_EQ(num(l, "end_ns"), 1500);
    EXPECT_EQ(num(l, "api_start_ns"), 900);
    EXPECT_EQ(num(l, "api_exit_ns"), 950);
    EXPECT_EQ(str(l, "grid"), "");
    EXPECT_EQ(str(l, "block"), "");
    // The record says 40; without details the line must say 0.
    EXPECT_EQ(num(l, "num_regs"), 0);
    EXPECT_EQ(str(l, "limiting_resource"), "");
    EXPECT_EQ(num(l, "corr_id"), 7);
    EXPECT_EQ(num(l, "local_mem_total"), 1024);
    EXPECT_EQ(num(l, "cache_config_requested"), 1);
    EXPECT_EQ(num(l, "cache_config_executed"), 2);
    EXPECT_EQ(num(l, "shared_mem_executed"), 4096);
    EXPECT_EQ(str(l, "user_scope"), "a|k");
    EXPECT_EQ(num(l, "scope_depth"), 1);
    EXPECT_EQ(str(l, "stack_trace"), "");
    // The raw value is compared because it is a bare JSON boolean, not a string or a number.
    EXPECT_EQ(*test::jsonRawValue(l, "has_details"), "false");
}

// The counterpart of the test above: with has_details set, the same kinds of fields are written
// out, with the shapes as "(x,y,z)" text.
TEST_F(CollectorTest, KernelWithDetailsWritesShapesAndLaunchFigures) {
    ActivityRecord r;
    r.type = TraceType::Kernel;
    r.name_id = NameTable::instance().intern("gemm");
    r.has_details = true;
    r.grid_x = 256, r.grid_y = 1, r.grid_z = 1;
    r.block_x = 128, r.block_y = 1, r.block_z = 1;
    r.dyn_shared_bytes = 512;
    r.num_regs = 40;
    r.static_shared_bytes = -1;  // sign-extended into the unsigned field
    r.local_bytes = 16;
    r.const_bytes = 8;
    r.occupancy = 0.5f;
    copyText(r.limiting_resource, "registers");
    r.max_active_blocks = 6;
    collect(r);

    const auto l = lines("device").at(0);
    EXPECT_EQ(str(l, "grid"), "(256,1,1)");
    EXPECT_EQ(str(l, "block"), "(128,1,1)");
    EXPECT_EQ(num(l, "dyn_shared_bytes"), 512);
    EXPECT_EQ(num(l, "num_regs"), 40);
    // This is 2^64 - 1, too large for a signed 64-bit number, so the text itself is compared.
    EXPECT_EQ(*test::jsonRawValue(l, "static_shared_bytes"), "18446744073709551615");
    EXPECT_EQ(num(l, "local_bytes"), 16);
    EXPECT_EQ(num(l, "const_bytes"), 8);
    EXPECT_EQ(str(l, "limiting_resource"), "registers");
    EXPECT_EQ(num(l, "max_active_blocks"), 6);
    EXPECT_EQ(*test::jsonRawValue(l, "has_details"), "true");
}

// The collector reuses its record, event and line buffers from one record to
// the next: a kernel's line must not depend on what was written before it.
TEST_F(CollectorTest, KernelLineDoesNotDependOnThePreviousRecord) {
    std::vector<ActivityRecord> records;
    auto kernel = [&](const char* name, bool details, int32_t gridX, const char* limit, const char* scope) {
        ActivityRecord r;
        r.type = TraceType::Kernel;
        r.name_id = NameTable::instance().intern(name);
        // Numbers the kernels from 1 in order of creation, so "b" is 2 and "d" is 4; the checks
        // below find lines by this id.
        r.corr_id = static_cast<uint32_t>(records.size() + 1);
        r.has_details = details;
        r.grid_x = gridX, r.grid_y = 2, r.grid_z = 1;
        r.block_x = 64, r.block_y = 1, r.block_z = 1;
        r.num_regs = details ? 32 : 0;
        r.occupancy = details ? 0.75f : 0.0f;
        r.max_active_blocks = details ? 3 : 0;
        copyText(r.limiting_resource, limit);
        r.scope_prefix_id = NameTable::instance().intern(scope);  // the whole path
        records.push_back(r);
    };
    // Neighbours differ in name length, details, limiting resource and scope, so text or figures
    // left over from the previous kernel would show up in the next line.
    kernel("a_long_kernel_name_that_needs_the_heap", true, 128, "registers", "train|step|forward|layer");
    kernel("b", false, 128, "warps", "");
    kernel("c", true, 128, "", "x");
    kernel("d", true, 7, "shared_memory", "train");
    kernel("e", false, 0, "", "");

    for (const ActivityRecord& r : records) collect(r);
    // The second pass runs backwards to change what comes before each kernel: "b" follows "a" in
    // the first pass and "c" in the second.
    for (auto it = records.rbegin(); it != records.rend(); ++it) collect(*it);
    const std::vector<std::string> out = lines("device");
    ASSERT_EQ(out.size(), 2 * records.size());
    std::map<int64_t, std::string> forward, backward;
    // The first five lines belong to the forward pass and the other five to the backward one.
    // Keying by corr_id makes the two passes comparable despite their order.
    for (size_t i = 0; i < out.size(); ++i)
        (i < records.size() ? forward : backward)[num(out[i], "corr_id")] = out[i];
    ASSERT_EQ(forward.size(), records.size());
    // Whole lines are compared, so a leftover in any field fails, not only in the ones checked
    // below.
    EXPECT_EQ(forward, backward);
    // "b" was given a 128-wide grid and the limit "warps" but no details, so both must be blank.
    EXPECT_EQ(str(forward.at(2), "grid"), "");
    EXPECT_EQ(str(forward.at(2), "limiting_resource"), "");
    EXPECT_EQ(str(forward.at(4), "grid"), "(7,2,1)");
}

TEST(CollectorNames, MemcpyAndMemoryKindTables) {
    // The index is the numeric kind. The last entry, 11, is the first value past the known kinds
    // and must fall back to "Unknown".
    const char* copies[] = {"Unknown", "HtoD", "DtoH", "HtoA", "AtoH", "AtoA",
                            "AtoD",    "DtoA", "DtoD", "HtoH", "PtoP", "Unknown"};
    for (uint32_t k = 0; k < std::size(copies); ++k) {
        SCOPED_TRACE(k);
        EXPECT_STREQ(memcpyKindName(k), copies[k]);
    }
    // The largest possible value must also give the fallback instead of an index past the table.
    EXPECT_STREQ(memcpyKindName(0xffffffffu), "Unknown");
    const char* memories[] = {"Unknown", "Pageable",     "Pinned",        "Device",
                              "Array",   "Managed",      "DeviceStatic",  "ManagedStatic",
                              "Unknown"};
    for (uint32_t k = 0; k < std::size(memories); ++k) {
        SCOPED_TRACE(k);
        EXPECT_STREQ(memoryKindName(k), memories[k]);
    }
}

TEST_F(CollectorTest, MemcpyAndMemsetRecords) {
    struct Case {
        uint32_t copy, src, dst;
        const char *copyText, *srcText, *dstText;
    };
    // The last row takes each kind just outside its table or at zero: copy 11, source 0 and
    // destination 8 all read "Unknown".
    const Case cases[] = {
        {1, 1, 3, "HtoD", "Pageable", "Device"},
        {10, 2, 5, "PtoP", "Pinned", "Managed"},
        {11, 0, 8, "Unknown", "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        ActivityRecord r;
        r.type = TraceType::Memcpy;
        r.name_id = NameTable::instance().intern("memcpy");
        r.bytes = 4096;
        r.copy_kind = c.copy, r.src_kind = c.src, r.dst_kind = c.dst;
        collect(r);
    }
    ActivityRecord set;
    set.type = TraceType::Memset;
    set.name_id = NameTable::instance().intern("memset");
    set.bytes = 64;
    set.start_ns = 10;
    set.duration_ns = 5;
    // A value is set here so that the check at the end means something: a memset line must leave
    // the copy_kind field out, not write it as a copy's kind.
    set.copy_kind = 1;
    collect(set);

    auto out = lines("device");
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& l = out[i];
        EXPECT_EQ(str(l, "type"), "memcpy_event");
        EXPECT_EQ(num(l, "bytes"), 4096);
        EXPECT_EQ(str(l, "copy_kind"), cases[i].copyText);
        EXPECT_EQ(str(l, "src_kind"), cases[i].srcText);
        EXPECT_EQ(str(l, "dst_kind"), cases[i].dstText);
    }
    EXPECT_EQ(str(out[3], "type"), "memset_event");
    EXPECT_EQ(num(out[3], "bytes"), 64);
    // Start 10 plus duration 5.
    EXPECT_EQ(num(out[3], "end_ns"), 15);
    EXPECT_FALSE(test::has(out[3], "copy_kind"));
}

TEST_F(CollectorTest, StackTextComesFromTheRegistry) {
    // Records carry only the id of a stack; its text is looked up when the line is written.
    const uint64_t known = StackRegistry::instance().registerStack("main|train()");
    const struct {
        uint64_t id;
        // Id 0 means no stack was captured and gives empty text. The third id differs from the
        // registered one by a nonzero mask, so it can never equal it, and an id the registry does
        // not know reads "unknown".
        const char* text;
    } cases[] = {{0, ""}, {known, "main|train()"}, {known ^ 0x5a5a, "unknown"}};
    for (const auto& c : cases) {
        ActivityRecord r;
        r.type = TraceType::Memset;
        r.stack_id = c.id;
        collect(r);
    }
    auto out = lines("device");
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(str(out[i], "stack_trace"), cases[i].text) << i;
}

// The order is: the record's own kind, then "sass_metric" if a metric is named, then "pc_sampling"
// if there are samples, then "unknown". The second case has both a metric and 5 samples, which
// shows that the metric is asked first.
TEST_F(CollectorTest, ProfileSampleKindFallsBackInOrder) {
    const struct {
        const char* kind;
        const char* metric;
        uint32_t count;
        const char* want;
    } cases[] = {
        {"pc_sampling", "m", 0, "pc_sampling"},  // its own kind wins
        {"", "inst_executed", 5, "sass_metric"},
        {"", "", 0, "unknown"},
        {"", "", 5, "pc_sampling"},
    };
    for (const auto& c : cases) {
        ActivityRecord r;
        r.type = TraceType::ProfileSample;
        copyText(r.sample_kind, c.kind);
        copyText(r.metric_name, c.metric);
        r.sample_count = c.count;
        r.start_ns = 42;
        r.reason_name = "smsp__pcsamp_warps_issue_stalled_long_scoreboard";
        copyText(r.source_file, "k.cu");
        copyText(r.function_name, "kern");
        r.source_line = 12;
        r.pc_offset = 0x40;
        r.metric_value = 99;
        collect(r);
    }
    auto out = lines("scope");
    ASSERT_EQ(out.size(), std::size(cases));
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& l = out[i];
        ASSERT_TRUE(test::isValidJsonObject(l)) << l;
        EXPECT_EQ(str(l, "type"), "profile_sample");
        EXPECT_EQ(str(l, "sample_kind"), cases[i].want);
        EXPECT_EQ(num(l, "ts_ns"), 42);
        // The stall reason is checked only for records with samples, and the metric value below
        // only for those that name a metric.
        if (cases[i].count != 0) {
            EXPECT_EQ(str(l, "reason_name"), "smsp__pcsamp_warps_issue_stalled_long_scoreboard");
        }
        EXPECT_EQ(str(l, "source_file"), "k.cu");
        EXPECT_EQ(num(l, "source_line"), 12);
        if (cases[i].metric[0] != '\0') EXPECT_EQ(num(l, "metric_value"), 99);
    }
}

// A record carries its texts as ids: a source path, function name, metric
// and stall reason longer than any fixed field once was (255 bytes) are
// written whole, multi-byte characters and all.
TEST_F(CollectorTest, ProfileSampleTextsAreWrittenWhole) {
    // The bytes \xc3\xa9 are "é" in UTF-8. They come after more than 300 other bytes, so cutting
    // the path at a fixed length would lose them or split a character.
    const std::string path = "/src/" + std::string(300, 'p') + "/\xc3\xa9t\xc3\xa9.cu";
    const std::string function = "_Z" + std::string(400, 'f') + "v";
    const std::string metric = "smsp__" + std::string(100, 'm');
    const std::string reason = "smsp__pcsamp_" + std::string(200, 'r');
    ActivityRecord r;
    r.type = TraceType::ProfileSample;
    copyText(r.sample_kind, "pc_sampling");
    r.source_file = path;
    r.function_name = function;
    r.metric_name = metric;
    r.reason_name = reason;
    r.sample_count = 1;
    collect(r);
    auto out = lines("scope");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(test::isValidJsonObject(out[0])) << out[0];
    EXPECT_EQ(str(out[0], "source_file"), path);
    EXPECT_EQ(str(out[0], "function_name"), function);
    EXPECT_EQ(str(out[0], "metric_name"), metric);
    EXPECT_EQ(str(out[0], "reason_name"), reason);
}

TEST_F(CollectorTest, UnknownTypesAreConsumedSilentlyAndReleaseTheirEvents) {
    // These values must stay outside the record types the collector writes. Each round has its own
    // pair of handles, 12 and 1002 for type 2, so three rounds leave six destroyed events.
    for (uint8_t type : {2, 7, 255}) {
        ActivityRecord r;
        r.type = static_cast<TraceType>(type);
        r.start_event = fakeEvent(10 + type);
        r.stop_event = fakeEvent(1000 + type);
        collect(r);
    }
    EXPECT_TRUE(lines("device").empty());
    EXPECT_TRUE(lines("scope").empty());
    EXPECT_EQ(gpu_.destroyed.size(), 6u);
}

TEST_F(CollectorTest, RangeBecomesScopePairSpanningTheGpuTime) {
    ActivityRecord r;
    r.type = TraceType::Range;
    r.name_id = NameTable::instance().intern("a");
    r.start_ns = 1'000'000;
    r.start_event = fakeEvent(1);
    r.stop_event = fakeEvent(2);
    // The stop event is not ready at first, so the collector has to poll it before it can measure
    // the range.
    gpu_.notReadyQueries = 3;
    collect(r);

    auto out = lines("scope");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(str(out[0], "type"), "scope_begin");
    EXPECT_EQ(str(out[1], "type"), "scope_end");
    for (const auto& l : out) {
        EXPECT_EQ(str(l, "name"), "a");
        // The pair carries no tag or enclosing scope, and depth 0.
        EXPECT_EQ(str(l, "tag"), "");
        EXPECT_EQ(str(l, "user_scope"), "");
        EXPECT_EQ(num(l, "scope_depth"), 0);
    }
    EXPECT_EQ(num(out[0], "ts_ns"), 1'000'000);
    // The end is the CPU start time plus the GPU's elapsed time, 2.5 ms turned into nanoseconds,
    // giving 3'500'000.
    EXPECT_EQ(num(out[1], "ts_ns"), 1'000'000 + 2'500'000);
    // Three "not ready" answers and the one that succeeded; nothing queries the event again after
    // that.
    EXPECT_EQ(gpu_.queries, 4);
    EXPECT_EQ(gpu_.destroyed, (std::vector<cudaEvent_t>{fakeEvent(1), fakeEvent(2)}));
}

TEST_F(CollectorTest, RangeWhoseStopNeverCompletesIsGivenUpAfterTheBound) {
    // Short enough to keep the test quick; TearDown sets it back to five seconds.
    detail::setRangeStopWait(std::chrono::milliseconds(40));
    gpu_.notReadyQueries = -1;
    gpu_.elapsedMs = 0.0f;
    ActivityRecord r;
    r.type = TraceType::Range;
    r.name_id = NameTable::instance().intern("stuck");
    r.start_ns = 5;
    r.start_event = fakeEvent(1);
    r.stop_event = fakeEvent(2);
    const auto t0 = std::chrono::steady_clock::now();
    collect(r);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    // Below the five seconds that TearDown restores, so the test also fails if the shortened wait
    // is not the one applied.
    EXPECT_LT(waited, std::chrono::seconds(4));
    auto out = lines("scope");
    ASSERT_EQ(out.size(), 2u);
    // With nothing elapsed the range ends where it started, but both lines are still written so
    // that begin and end stay paired.
    EXPECT_EQ(num(out[1], "ts_ns"), 5);
    EXPECT_EQ(gpu_.destroyed.size(), 2u);
}

TEST_F(CollectorTest, WithoutSessionRecordsAreDiscardedButEventsReleased) {
    // Records can still be in the buffer when the session ends. They have nowhere to go, but their
    // events still have to be destroyed through the platform.
    set_runtime(nullptr);
    ActivityRecord r;
    r.type = TraceType::Range;
    r.start_event = fakeEvent(1);
    r.stop_event = fakeEvent(2);
    ASSERT_TRUE(g_monitorBuffer.push(r));
    r.type = TraceType::Kernel;
    // Cleared because the record is reused: the same two handles would otherwise be destroyed a
    // second time.
    r.start_event = r.stop_event = nullptr;
    ASSERT_TRUE(g_monitorBuffer.push(r));
    // A discarded record still counts as drained; false is kept for an empty buffer.
    EXPECT_TRUE(detail::drainOne());
    EXPECT_TRUE(detail::drainOne());
    EXPECT_FALSE(detail::drainOne());
    EXPECT_EQ(gpu_.destroyed.size(), 2u);
}

// Has no fixture, so it empties the buffer itself before filling it to the brim. With no collector
// to make room, waiting cannot help, and the push must fail long before its patience runs out.
TEST(PushWithBackoffTest, GivesUpAtOnceWhenNoCollectorRuns) {
    ActivityRecord sink;
    while (g_monitorBuffer.pop(sink)) {
    }
    ActivityRecord r;
    r.type = TraceType::Memset;
    while (g_monitorBuffer.tryPush(r)) {
    }
    // Read only after the filling loop, so that the tryPush which found the buffer full cannot
    // affect the difference.
    const uint64_t drops = g_monitorBuffer.dropped();
    const auto t0 = std::chrono::steady_clock::now();
    // A patience far beyond the bound: waiting it out fails, a busy machine does not.
    EXPECT_FALSE(pushWithBackoff(r, std::chrono::seconds(120)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    // The record that was given up counts as exactly one drop.
    EXPECT_EQ(g_monitorBuffer.dropped(), drops + 1);
    EXPECT_FALSE(isCollectorThread());
    // Empties the global buffer again for the tests that follow.
    while (g_monitorBuffer.pop(sink)) {
    }
}

// Stop events that never complete, queries counted per event.
class StuckEvents : public test::NumberedEvents {
public:
    std::map<uintptr_t, int> queries;  // stop event -> queries
    cudaError_t eventQuery(cudaEvent_t e) override {
        // A first query creates the entry at zero, so events nobody looked at can be told from
        // those queried once.
        ++queries[reinterpret_cast<uintptr_t>(e)];
        return cudaErrorNotReady;
    }
};

// Shutdown's final drain waits for stuck ranges once, not once per range:
// after the first has used up the wait, the rest are measured with what their
// events give, each with a single look at its stop event.
TEST_F(CollectorTest, FinalDrainSharesOneWaitAmongStuckRanges) {
    StuckEvents gpu;
    // Replaces the fixture's platform for this test, because here the queries have to be told
    // apart by event.
    platform::setPlatform(&gpu);
    detail::setRangeStopWait(std::chrono::milliseconds(100));
    constexpr int kRanges = 5;
    for (int i = 0; i < kRanges; ++i) {
        ActivityRecord r;
        r.type = TraceType::Range;
        r.name_id = NameTable::instance().intern(("stuck" + std::to_string(i)).c_str());
        r.start_ns = 1000;
        // Start events get even numbers and stop events odd ones, so range 2 has 104 and 105 and
        // no handle is shared between ranges.
        r.start_event = fakeEvent(100 + 2 * i);
        r.stop_event = fakeEvent(101 + 2 * i);
        ASSERT_TRUE(g_monitorBuffer.push(r));
    }
    // CollectorLoop is about to run on this very thread, so nothing else could tell it to stop if
    // the flag were set.
    ASSERT_FALSE(g_collectorRunning.load());
    CollectorLoop();  // not running: straight to the final drain, on this thread

    int waitedFor = 0;
    for (int i = 0; i < kRanges; ++i) {
        const int q = gpu.queries[101 + 2 * i];
        EXPECT_GE(q, 1) << i;
        // One query is a single look; more than one means the collector polled that range. At most
        // one range may have been waited for.
        if (q > 1) ++waitedFor;
    }
    EXPECT_LE(waitedFor, 1);
    EXPECT_EQ(gpu.destroyed.load(), 2 * kRanges);
    auto out = lines("scope");
    ASSERT_EQ(out.size(), 2u * kRanges);
    EXPECT_EQ(num(out[1], "ts_ns"), 1000 + 1000000);  // measured with what the events had
}

// A telemetry source that fails: the line of a record that samples it
// cannot be built.
class ThrowingTelemetry : public ISystemCollector<DeviceSample> {
public:
    // Throws from inside the writing of a line, after the record has already left the buffer.
    std::vector<DeviceSample> sampleAll() override { throw std::runtime_error("telemetry failed"); }
};

TEST_F(CollectorTest, AnyExceptionWhileWritingLosesOnlyThatRecord) {
    // Only this test's runtime gets the failing source, and TearDown drops that runtime.
    runtime()->telemetry_collector = std::make_shared<ThrowingTelemetry>();
    ActivityRecord range;
    range.type = TraceType::Range;  // samples the device list
    range.start_event = fakeEvent(1);
    range.stop_event = fakeEvent(2);
    ActivityRecord memset;
    memset.type = TraceType::Memset;  // does not
    memset.corr_id = 9;
    // The failing record goes first, so that the memset after it shows the collector carries on.
    ASSERT_TRUE(g_monitorBuffer.push(range));
    ASSERT_TRUE(g_monitorBuffer.push(memset));
    bool drained = false;
    EXPECT_NO_THROW(drained = detail::drainOne());
    // True although the line could not be built: the record was consumed and is not tried again.
    EXPECT_TRUE(drained);
    EXPECT_NO_THROW(drained = detail::drainOne());
    EXPECT_TRUE(drained);
    // The range's events are destroyed although the exception cut its writing short.
    EXPECT_EQ(gpu_.destroyed.size(), 2u);
    auto out = lines("device");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(num(out[0], "corr_id"), 9);
    // Neither half of the range's pair may appear; a begin without its end would leave a scope
    // open for whoever reads the log.
    EXPECT_TRUE(lines("scope").empty());
}

// Signed overflow is undefined in C++, so the sum must be limited before it is formed, not
// corrected afterwards. Ordinary sums are unchanged: 5 + 7 is 12 and -5 + 3 is -2. Ten below the
// maximum plus 100 stops at the maximum, and ten above the minimum minus 100 stops at the minimum.
TEST_F(CollectorTest, EndTimesSaturateInsteadOfOverflowing) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t start, duration, end;
    } cases[] = {
        {5, 7, 12},
        {kMax - 10, 100, kMax},
        {kMax, kMax, kMax},
        {kMin + 10, -100, kMin},
        {-5, 3, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.duration));
        EXPECT_EQ(detail::rangeEndNs(c.start, c.duration), c.end);
    }
    // The same limit has to hold on the way to the log, where start_ns is written unchanged and
    // only end_ns is clamped.
    ActivityRecord r;
    r.type = TraceType::Memset;
    r.start_ns = kMax - 10;
    r.duration_ns = 100;
    collect(r);
    auto out = lines("device");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(num(out[0], "start_ns"), kMax - 10);
    EXPECT_EQ(num(out[0], "end_ns"), kMax);
}

}  // namespace
}  // namespace vexol
