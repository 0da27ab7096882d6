// A whole session with the PC sampling engine on the simulated device: init,
// scopes around kernels, shutdown, and the scope channel read back. A scope
// end that produces far more samples than the ring holds must still deliver
// every one of them, after its scope_end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "backends/nvidia/platform/gpu_platform.h"
#include "sim/device/simulated_device.h"
#include "core/debug_logger.h"
#include "core/ring_buffer.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "support/json_check.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// The literal is split because E is a hex digit: written in one piece, the escape would run on
// into the text. There is no zero byte inside, so building a std::string from the pointer keeps
// the whole module.
constexpr const char* kCubin = "\x7f" "ELF session test module";

// One log line's members, looked up by key.
class Line {
public:
    explicit Line(std::vector<test::JsonMember> members) : members_(std::move(members)) {}
    bool has(std::string_view key) const { return find(key) != nullptr; }
    // Returns the value as it stands in the JSON text, quotes included for strings, and an empty
    // string when the key is missing.
    std::string raw(std::string_view key) const {
        const auto* m = find(key);
        return m ? m->raw : std::string();
    }
    // Strings come back unquoted, and other values such as numbers as their raw text. A missing
    // key and an empty string look the same here, so has() is the way to test for absence.
    std::string text(std::string_view key) const {
        const auto* m = find(key);
        if (m == nullptr) return {};
        auto t = test::jsonUnquote(m->raw);
        return t ? *t : m->raw;
    }

private:
    // The first match wins if a key is repeated. The pointer refers into members_ and is valid
    // only as long as this Line is.
    const test::JsonMember* find(std::string_view key) const {
        for (const auto& m : members_)
            if (m.key == key) return &m;
        return nullptr;
    }
    std::vector<test::JsonMember> members_;
};

class PcSamplingSessionTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setPlatform(&sim); }
    // Shutdown comes first, while the simulator is still installed, and also covers a test that
    // left early on a failed ASSERT. The platform pointer is cleared next, because it refers to a
    // member of this fixture, which is about to be destroyed.
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
        DebugLogger::setEnabled(false);
    }

    InitOptions options() {
        InitOptions o;
        o.app_name = "e2e";
        o.log_path = dir.file("e2e.log");
        o.profiling_engine = ProfilingEngine::PcSampling;
        return o;
    }
    // Each channel has its own file: log path e2e.log gives e2e.scope.log for the scope channel.
    std::vector<std::string> scopeLines() { return test::readLines(dir.file("e2e.scope.log")); }

    // n sampled PCs in one function, spread over 16 source lines; PC i has
    // two stall reasons with i % 7 + 1 and 1 samples.
    std::vector<sim::SimPcSample> samples(size_t n, uint64_t crc) {
        std::vector<sim::SimPcSample> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            sim::SimPcSample s;
            s.cubinCrc = crc;
            // Runs through 0x00 to 0xf0 and repeats every 16 PCs, so the sixteen source lines
            // registered in the first test cover every PC made here.
            s.pcOffset = 0x10 * (i % 16);
            s.functionName = "train_step";
            s.correlationId = static_cast<uint32_t>(i + 1);
            // PC 0 gets 1 sample under index 6, PC 6 gets 7, and PC 7 starts again at 1; each also
            // gets one under index 9. Counts that vary let a total reveal lost or doubled records
            // that a row count might hide.
            s.stalls = {{6, static_cast<uint32_t>(i % 7 + 1)}, {9, 1}};
            out.push_back(std::move(s));
        }
        return out;
    }

    sim::SimulatedDevice sim;
    test::TempDir dir;
};

TEST_F(PcSamplingSessionTest, ScopeSamplesFollowTheirScopeAndNoneIsLost) {
    // Computed over the same bytes that are loaded as a module below, without the terminating
    // zero. A different length would give another checksum, and no sample would find its source
    // line.
    const uint64_t crc = sim::SimulatedDevice::cubinCrc(kCubin, std::char_traits<char>::length(kCubin));
    for (uint64_t pc = 0; pc < 16; ++pc) {
        sim::SimSourceLine l;
        l.cubinCrc = crc;
        l.functionName = "train_step";
        l.pcOffset = 0x10 * pc;
        l.fileName = "train.cu";
        l.lineNumber = static_cast<uint32_t>(100 + pc);
        sim.addSourceLine(l);
    }
    sim::SimPcSamplingScript script;
    script.activityApiSupported = false;
    script.samples = samples(3, crc);
    sim.setPcSamplingScript(script);

    // The counter belongs to the global ring and is not reset for each test, so only its change
    // counts.
    const uint64_t droppedBefore = g_monitorBuffer.dropped();
    ASSERT_TRUE(init(options()));
    sim.loadModule(std::string(kCubin));
    sim::SimKernel k;
    k.name = "train_step";

    {
        ScopedMonitor small("warmup");
        sim.launchKernel(k, dim3(4), dim3(128));
    }
    constexpr size_t kBigPcs = 10000;  // two stall reasons each: 20,000 samples
    script.samples = samples(kBigPcs, crc);
    // Swapped only after the warmup scope has closed, because a scope end collects whatever the
    // script holds at that moment.
    sim.setPcSamplingScript(script);
    const auto t0 = std::chrono::steady_clock::now();
    {
        ScopedMonitor big("train");
        {
            ScopedMonitor inner("step");  // nested: one sampling session only
            for (int i = 0; i < 4; ++i) sim.launchKernel(k, dim3(64), dim3(256));
        }
    }
    const auto scopeEndMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count();
    shutdown();
    EXPECT_EQ(g_monitorBuffer.dropped(), droppedBefore);
    // One start for warmup and one for train; the nested step scope adds none.
    EXPECT_EQ(sim.callCount("cuptiPCSamplingStart"), 2u);

    // Each line parsed once: 20,000 lines make repeated lookups costly.
    const auto lines = scopeLines();
    ASSERT_GE(lines.size(), 2u);
    std::vector<Line> parsed;
    parsed.reserve(lines.size());
    for (const auto& l : lines) {
        auto members = test::parseJsonObject(l);
        // Has to stop the test on a malformed line, since the optional is dereferenced right
        // after.
        ASSERT_TRUE(members.has_value()) << l;
        parsed.emplace_back(std::move(*members));
    }
    EXPECT_EQ(parsed.front().text("type"), "init");
    EXPECT_EQ(parsed.back().text("type"), "shutdown");

    // Walk the channel: each outermost scope's samples come after its own
    // scope_end and before the next scope_begin.
    struct Seen {
        size_t warmup = 0, train = 0;
        uint64_t trainSamples = 0;
        size_t withSource = 0;
    } seen;
    // Name of the scope that ended last, which decides where a sample is counted. A sample written
    // while train is still open would find "warmup" here and break the count of 6, or "step" once
    // the inner scope has ended, and reach the failure branch.
    std::string lastEnded;
    std::vector<std::string> order;
    for (const Line& l : parsed) {
        const std::string type = l.text("type");
        if (type == "scope_begin" || type == "scope_end") {
            order.push_back(type + ":" + l.text("name"));
            if (type == "scope_end") lastEnded = l.text("name");
        } else if (type == "profile_sample") {
            EXPECT_EQ(l.text("sample_kind"), "pc_sampling");
            EXPECT_EQ(l.text("function_name"), "train_step");
            EXPECT_FALSE(l.has("metric_name"));
            if (l.text("source_file") == "train.cu") ++seen.withSource;
            if (lastEnded == "warmup") {
                ++seen.warmup;
            } else if (lastEnded == "train") {
                ++seen.train;
                seen.trainSamples += std::stoull(l.raw("sample_count"));
            } else {
                ADD_FAILURE() << "sample before its scope ended";
            }
        }
    }
    const std::vector<std::string> expectedOrder = {
        "scope_begin:warmup", "scope_end:warmup", "scope_begin:train",
        "scope_begin:step",   "scope_end:step",   "scope_end:train"};
    EXPECT_EQ(order, expectedOrder);
    EXPECT_EQ(seen.warmup, 6u);
    EXPECT_EQ(seen.train, 2 * kBigPcs);
    uint64_t expectedSamples = 0;
    // i % 7 + 1 comes from the first stall reason and the last 1 from the second. Seven PCs add up
    // to 28 + 7 = 35, so 10,000 PCs make 1428 * 35 + 14 = 49,994 samples.
    for (size_t i = 0; i < kBigPcs; ++i) expectedSamples += i % 7 + 1 + 1;
    EXPECT_EQ(seen.trainSamples, expectedSamples);
    EXPECT_EQ(seen.withSource, 6u + 2 * kBigPcs);
    // The duration is only recorded with the test result. No limit is checked, so a slow machine
    // does not fail the test.
    RecordProperty("big_scope_end_ms", static_cast<int>(scopeEndMs));
}

TEST_F(PcSamplingSessionTest, TwoSessionsInOneProcessEachCollectEverySample) {
    // Small hardware-buffer-sized fetches: every name is handed out again by
    // later fetches and by Disable. A name freed too early is read after free
    // and freed twice (the sanitizer builds catch both).
    const uint64_t crc = sim::SimulatedDevice::cubinCrc(kCubin, std::char_traits<char>::length(kCubin));
    sim::SimPcSamplingScript script;
    script.activityApiSupported = false;
    script.samples = samples(40, crc);
    // With 5 of the 40 PCs held back for Disable, the other 35 arrive in five fetches of 7.
    script.pcsPerFetch = 7;
    script.pcsLeftForDisable = 5;
    sim.setPcSamplingScript(script);
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        InitOptions o = options();
        // A log of its own for each session, so that rows of the first are not counted again in
        // the second.
        o.log_path = dir.file("twice" + std::to_string(session) + ".log");
        ASSERT_TRUE(init(o));
        sim.loadModule(std::string(kCubin));
        for (int scope = 0; scope < 2; ++scope) {
            ScopedMonitor s("step");
            // A default kernel is enough: the samples, including their function name, come from
            // the script and not from the launch.
            sim.launchKernel(sim::SimKernel{}, dim3(4), dim3(128));
        }
        shutdown();
        EXPECT_FALSE(sim.pcSamplingEnabled());
        uint64_t rows = 0, total = 0;
        for (const auto& l : test::readLines(dir.file("twice" + std::to_string(session) + ".scope.log"))) {
            if (str(l, "type") != "profile_sample") continue;
            ++rows;
            total += num(l, "sample_count");
            EXPECT_EQ(str(l, "function_name"), "train_step");
        }
        EXPECT_EQ(rows, 2u * 2 * 40) << "two scopes, 40 PCs of two stall reasons each";
        uint64_t expected = 0;
        // Five rounds of seven PCs give 5 * 35 = 175 and the last five PCs give 15 + 5 = 20, so
        // one scope has 195 samples and the two scopes 390.
        for (size_t i = 0; i < 40; ++i) expected += i % 7 + 1 + 1;
        EXPECT_EQ(total, 2 * expected);
    }
}

TEST_F(PcSamplingSessionTest, SassMetricsCollectAgainInASecondSession) {
    // Engines attach to the program's contexts: its one context is there
    // before either session.
    ASSERT_EQ(sim.setDevice(0), cudaSuccess);
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        InitOptions o = options();
        o.profiling_engine = ProfilingEngine::SassMetrics;
        o.log_path = dir.file("sass" + std::to_string(session) + ".log");
        ASSERT_TRUE(init(o));
        EXPECT_TRUE(sim.sassMetricsEnabled());
        {
            ScopedMonitor s("step");
            sim::SimSassRecord r;
            r.cubinCrc = 1;
            r.functionName = "train_step";
            r.pcOffset = 0x30;
            r.instances = {{0x1001, 12}};
            // Queued while the scope is open, so that the records are there to be collected in
            // this session.
            sim.queueSassRecords({r});
        }
        shutdown();
        EXPECT_FALSE(sim.sassMetricsEnabled()) << "kernels are no longer patched";
        // Shutdown also has to remove the metric configuration from the device, so the next
        // session starts from nothing and sets it up again.
        EXPECT_TRUE(sim.sassConfig(0).empty());
        size_t rows = 0;
        for (const auto& l : test::readLines(dir.file("sass" + std::to_string(session) + ".scope.log"))) {
            if (str(l, "type") != "profile_sample") continue;
            ++rows;
            EXPECT_EQ(num(l, "metric_value"), 12);
        }
        EXPECT_EQ(rows, 1u);
    }
}

// The diagnostic records of one kind on a log's system channel.
std::vector<std::string> diagnostics(const std::vector<std::string>& lines, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (str(l, "type") == "diagnostic" && str(l, "kind") == kind) out.push_back(l);
    return out;
}

TEST_F(PcSamplingSessionTest, LossesCuptiReportsBecomeDiagnostics) {
    ASSERT_EQ(sim.setDevice(0), cudaSuccess);  // the program's context, for the engines
    // A PC-sampling fetch that found the hardware buffer full.
    sim::SimPcSamplingScript script;
    script.activityApiSupported = false;
    script.samples = samples(4, 1);
    script.pcsLeftForDisable = 0;
    // The first fetch reports a full buffer and brings no PCs, the next brings all four. Exactly
    // one diagnostic with count 1 is expected for it, although no scripted sample is lost.
    script.hardwareBufferFullFetches = 1;
    sim.setPcSamplingScript(script);
    InitOptions o = options();
    o.log_path = dir.file("pc.log");
    ASSERT_TRUE(init(o));
    { ScopedMonitor s("step"); }
    shutdown();
    auto found = diagnostics(test::readLines(dir.file("pc.system.log")), "pc_sampling_buffer_full");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(num(found[0], "count"), 1);

    // SASS records still pending when collection is disabled (the last
    // flush failed).
    o.profiling_engine = ProfilingEngine::SassMetrics;
    o.log_path = dir.file("sass.log");
    ASSERT_TRUE(init(o));
    sim::SimSassRecord r;
    r.functionName = "train_step";
    r.instances = {{0x1001, 1}};
    // Two records are queued outside any scope, so they are still pending at shutdown. The flush
    // is made to fail, and the diagnostic has to report both, hence count 2.
    sim.queueSassRecords({r, r});
    sim.setStatus("cuptiSassMetricsFlushData", CUPTI_ERROR_UNKNOWN);
    shutdown();
    // The fault is removed once it has served its purpose, since TearDown calls shutdown once
    // more.
    sim.clearStatus("cuptiSassMetricsFlushData");
    found = diagnostics(test::readLines(dir.file("sass.system.log")), "sass_records_dropped");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(num(found[0], "count"), 2);
}

TEST_F(PcSamplingSessionTest, ActivityApiSamplesReachTheScopeChannel) {
    sim::SimPcSamplingScript script;
    script.activityApiSupported = true;
    sim::SimPcActivitySample a;
    a.pcOffset = 0x10;
    a.stallReason = CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_THROTTLE;
    a.samples = 3;
    a.fileName = "a.cu";
    a.lineNumber = 4;
    script.activitySamples = {a};
    sim.setPcSamplingScript(script);

    ASSERT_TRUE(init(options()));
    {
        ScopedMonitor s("fwd");
        sim.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    }
    shutdown();
    // With the activity API available, the samples arrive as activity records and the sampling API
    // is not started at all, even though a scope was opened.
    EXPECT_EQ(sim.callCount("cuptiPCSamplingStart"), 0u);

    size_t found = 0;
    for (const auto& l : scopeLines()) {
        ASSERT_TRUE(test::isValidJsonObject(l)) << l;
        if (str(l, "type") != "profile_sample") continue;
        ++found;
        // The three samples of the one activity record stay together in a single row with their
        // count.
        EXPECT_EQ(num(l, "sample_count"), 3);
        EXPECT_EQ(num(l, "stall_reason"), CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_THROTTLE);
    }
    EXPECT_EQ(found, 1u);
}

// The engine's stop-and-collect holds the thread whose scope ends for
// CUPTI's calls only, and that interval is in the log, on that thread, after
// the scope's end. Its samples are made on the engine's own thread: the next
// scope record of the thread waits for them (a flush_wait when it must), and
// the ring's back-off while thousands pass through it holds no application
// thread.
TEST_F(PcSamplingSessionTest, TheScopeEndsPauseIsInTheLogAsMonitorOverhead) {
    const uint64_t crc = sim::SimulatedDevice::cubinCrc(kCubin, std::char_traits<char>::length(kCubin));
    sim::SimPcSamplingScript script;
    script.activityApiSupported = false;
    script.samples = samples(3000, crc);  // 6,000 samples: more than the ring holds
    sim.setPcSamplingScript(script);
    ASSERT_TRUE(init(options()));
    sim.loadModule(std::string(kCubin));
    sim::SimKernel k;
    k.name = "train_step";
    {
        ScopedMonitor scope("train");
        sim.launchKernel(k, dim3(4), dim3(128));
    }
    { ScopedMonitor next("next"); }
    shutdown();

    const auto scopes = scopeLines();
    const int64_t scopeEnd = num(test::ofType(scopes, "scope_end").at(0), "ts_ns");
    size_t samplesBeforeNext = 0;
    for (const auto& l : scopes) {
        if (str(l, "type") == "scope_begin" && str(l, "name") == "next") break;
        samplesBeforeNext += str(l, "type") == "profile_sample" ? 1 : 0;
    }
    EXPECT_EQ(samplesBeforeNext, 6000u) << "all of them before the thread's next scope";

    const auto held = test::ofType(test::readLines(dir.file("e2e.system.log")), "monitor_overhead");
    ASSERT_GE(held.size(), 1u);
    ASSERT_LE(held.size(), 3u);  // a collect per scope end, and a wait before "next" when it had to
    EXPECT_EQ(str(held[0], "kind"), "engine_collect");
    EXPECT_NE(str(held[0], "detail").find("deviceSynchronize"), std::string::npos) << held[0];
    EXPECT_NE(str(held[0], "detail").find("3000 sampled instructions"), std::string::npos) << held[0];
    EXPECT_GE(num(held[0], "start_ns"), scopeEnd);
    for (size_t i = 0; i < held.size(); ++i) {
        const auto& h = held[i];
        EXPECT_NE(str(h, "kind"), "ring_backoff") << h;
        EXPECT_EQ(num(h, "tid"), static_cast<int64_t>(::gettid())) << h;
        EXPECT_EQ(str(h, "app"), "e2e");
        EXPECT_LE(num(h, "start_ns"), num(h, "end_ns")) << h;
        if (i > 0) EXPECT_GE(num(h, "start_ns"), num(held[i - 1], "end_ns")) << h;
    }
}

}  // namespace
}  // namespace vexol
