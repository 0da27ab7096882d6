// nvidia::CuptiSass on the simulated device: configuration, enable/disable,
// flush slicing, source correlation, and every call's failure result.

#include "backends/nvidia/sampler/cupti_sass.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"

namespace vexol::engine_testing {
namespace {

using nvidia::CuptiSass;
using nvidia::SassMetricData;
using nvidia::SourceCorrelation;

class CuptiSassTest : public EngineTest {
protected:
    // The configuration has to be set before collection is enabled. A failed ASSERT leaves only
    // this helper, so the calling test would still carry on.
    void configureAndEnable() {
        ASSERT_TRUE(CuptiSass::setMetricsConfig(0, {"smsp__sass_inst_executed"}));
        ASSERT_TRUE(CuptiSass::enableMetrics(cuCtx));
    }
};

TEST_F(CuptiSassTest, ConfiguresTheMetricsTheDeviceKnows) {
    bool ok = false;
    Console c = captureConsole([&] {
        // One unknown name does not spoil the list: it is logged and left out, and the call still
        // succeeds with the one metric that remains.
        ok = CuptiSass::setMetricsConfig(0, {"no_such_metric", "smsp__sass_thread_inst_executed"});
    });
    EXPECT_TRUE(ok);
    const auto cfg = sim.sassConfig(0);
    ASSERT_EQ(cfg.size(), 1u);
    // The remaining entry must carry the id of the second name, which shows that dropping the
    // first did not shift names against ids.
    EXPECT_EQ(cfg[0].metricId, 0x1002u);
    EXPECT_EQ(cfg[0].outputGranularity, 0u);
    EXPECT_TRUE(c.has("start...."));
    EXPECT_TRUE(c.has("[SASS Metrics] Failed to get properties for metric no_such_metric: "
                      "CUPTI_ERROR_INVALID_METRIC_NAME"));
    EXPECT_TRUE(c.has("[SASS Metrics] Configured 1 metrics for device 0"));
    EXPECT_TRUE(c.has("backends/nvidia/sampler/cupti_sass:"));
    EXPECT_EQ(sim.callCount("cuptiProfilerInitialize"), 1u);
}

TEST_F(CuptiSassTest, EmptyListIsRejectedWithoutConfiguring) {
    // ok starts as the opposite of the expected result, so a call that never ran would be noticed.
    bool ok = true;
    Console c = captureConsole([&] { ok = CuptiSass::setMetricsConfig(0, {}); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(c.has("[SASS Metrics] No valid metrics to configure."));
    EXPECT_EQ(sim.callCount("cuptiSassMetricsSetConfig"), 0u);
}

TEST_F(CuptiSassTest, FlushSlicesInstanceValuesPerRecord) {
    sim::SimSassScript script;
    script.numInstances = 2;
    // Values differ by record and by instance: record 1 holds 101 and 201, record 2 holds 102 and
    // 202. A slice that is off by one instance or one record therefore shows a wrong number.
    for (uint32_t r = 0; r < 3; ++r) {
        sim::SimSassRecord rec;
        rec.cubinCrc = 0xabc0 + r;
        rec.functionIndex = r;
        // The middle record has an empty name, to show that it is passed on as empty and does not
        // disturb its neighbours.
        rec.functionName = r == 1 ? "" : "fn" + std::to_string(r);
        rec.pcOffset = 0x10 * r;
        rec.instances = {{0x1001, 100 + r}, {0x1002, 200 + r}};
        script.records.push_back(rec);
    }
    sim.setSassScript(script);
    configureAndEnable();

    const std::vector<SassMetricData> data = CuptiSass::flushMetricsData(cuCtx);
    ASSERT_EQ(data.size(), 3u);
    for (uint32_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(data[r].cubinCrc, 0xabc0 + r);
        EXPECT_EQ(data[r].functionIndex, r);
        EXPECT_EQ(data[r].functionName, r == 1 ? "" : "fn" + std::to_string(r));
        EXPECT_EQ(data[r].pcOffset, 0x10 * r);
        // Each record must own exactly its two values. The ASSERT also protects the indexing
        // below.
        ASSERT_EQ(data[r].metrics.size(), 2u);
        EXPECT_EQ(data[r].metrics[0].metricId, 0x1001u);
        EXPECT_EQ(data[r].metrics[0].value, 100u + r);
        EXPECT_EQ(data[r].metrics[1].metricId, 0x1002u);
        EXPECT_EQ(data[r].metrics[1].value, 200u + r);
    }
    // Teardown runs in the reverse order of configureAndEnable: collection is disabled first, then
    // the configuration is removed.
    EXPECT_TRUE(CuptiSass::disableMetrics(cuCtx));
    EXPECT_TRUE(CuptiSass::unsetMetricsConfig(0));
    EXPECT_TRUE(sim.sassConfig(0).empty());
}

TEST_F(CuptiSassTest, NothingPatchedReturnsEmptyWithoutFlushing) {
    configureAndEnable();
    EXPECT_TRUE(CuptiSass::flushMetricsData(cuCtx).empty());
    // With no script set there are no records to fetch, and the wrapper must find that out before
    // it calls the flush function.
    EXPECT_EQ(sim.callCount("cuptiSassMetricsFlushData"), 0u);
}

TEST_F(CuptiSassTest, SourceCorrelation) {
    addSourceLine("kern", 0x40, "kern.cu", 12, "/home/src");
    // An empty directory is a valid mapping: file and line must still come back, unlike the
    // unmapped pc below, where all three fields are empty or zero.
    addSourceLine("kern", 0x50, "kern.cu", 13, "");
    struct Case {
        const char* name;
        uint64_t pc;
        std::string file, dir;
        uint32_t line;
    };
    for (const Case& c : {Case{"file and directory", 0x40, "kern.cu", "/home/src", 12},
                          Case{"file without directory", 0x50, "kern.cu", "", 13},
                          Case{"unmapped pc", 0x60, "", "", 0}}) {
        SCOPED_TRACE(c.name);
        const SourceCorrelation s =
            CuptiSass::sampleSourceCorrelation(cubin.data(), cubin.size(), "kern", c.pc);
        EXPECT_EQ(s.fileName, c.file);
        EXPECT_EQ(s.dirName, c.dir);
        EXPECT_EQ(s.lineNumber, c.line);
    }
}

TEST_F(CuptiSassTest, EveryFailureGivesTheNegativeResultAndItsMessage) {
    struct Row {
        const char* op;
        const char* message;
        // The wrapped functions return a bool, a vector or a struct. Each lambda reduces its
        // result to one bool so that a single loop can check them all.
        std::function<bool()> call;  // true when the result is the negative one
    };
    const std::vector<Row> rows = {
        {"cuptiDeviceGetChipName", "[SASS Metrics] cuptiDeviceGetChipName FAILED: ",
         [] { return !CuptiSass::setMetricsConfig(0, {"smsp__sass_inst_executed"}); }},
        {"cuptiSassMetricsSetConfig", "[SASS Metrics] cuptiSassMetricsSetConfig FAILED: ",
         [] { return !CuptiSass::setMetricsConfig(0, {"smsp__sass_inst_executed"}); }},
        {"cuptiSassMetricsUnsetConfig", "[SASS Metrics] cuptiSassMetricsUnsetConfig FAILED: ",
         [] { return !CuptiSass::unsetMetricsConfig(0); }},
        {"cuptiSassMetricsEnable", "[SASS Metrics] cuptiSassMetricsEnable FAILED: ",
         [this] { return !CuptiSass::enableMetrics(cuCtx); }},
        {"cuptiSassMetricsDisable", "[SASS Metrics] cuptiSassMetricsDisable FAILED: ",
         [this] { return !CuptiSass::disableMetrics(cuCtx); }},
        {"cuptiSassMetricsGetDataProperties",
         "[SASS Metrics] cuptiSassMetricsGetDataProperties FAILED: ",
         [this] { return CuptiSass::flushMetricsData(cuCtx).empty(); }},
        {"cuptiSassMetricsFlushData", "[SASS Metrics] cuptiSassMetricsFlushData FAILED: ",
         [this] { return CuptiSass::flushMetricsData(cuCtx).empty(); }},
        {"cuptiGetSassToSourceCorrelation",
         "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: ", [this] {
             SourceCorrelation s =
                 CuptiSass::sampleSourceCorrelation(cubin.data(), cubin.size(), "kern", 0x40);
             return s.fileName.empty() && s.dirName.empty() && s.lineNumber == 0;
         }},
    };

    // This mapping exists so that an empty correlation for pc 0x40 can only come from the injected
    // error and not from a missing line.
    addSourceLine("kern", 0x40, "kern.cu", 12);
    sim::SimSassScript script;
    sim::SimSassRecord rec;
    rec.functionName = "kern";
    // One record with one value is enough to make a working flush non-empty, so an empty result in
    // the flush rows means failure.
    rec.instances = {{0x1001, 1}};
    script.records = {rec};
    // Records stay available after a flush. Otherwise a later row could return empty because the
    // data was used up, not because its call failed.
    script.flushConsumes = false;
    sim.setSassScript(script);
    configureAndEnable();

    for (const Row& row : rows) {
        SCOPED_TRACE(row.op);
        // Only one operation fails at a time, and its status is cleared at the end of the row. The
        // flush row, for example, needs the data-properties call before it to succeed.
        sim.setStatus(row.op, CUPTI_ERROR_HARDWARE);
        bool negative = false;
        Console c = captureConsole([&] { negative = row.call(); });
        EXPECT_TRUE(negative);
        EXPECT_TRUE(c.has(std::string(row.message) + "CUPTI_ERROR_HARDWARE")) << c.err;
        sim.clearStatus(row.op);
    }
}

TEST_F(CuptiSassTest, FailuresAreSilentWithDebugOutputOff) {
    // Debug output governs only the messages: the call must still return false here while both
    // streams stay empty.
    sim.setStatus("cuptiDeviceGetChipName", CUPTI_ERROR_HARDWARE);
    Console c = captureConsole(
        [&] { EXPECT_FALSE(CuptiSass::setMetricsConfig(0, {"smsp__sass_inst_executed"})); },
        /*debug=*/false);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
}

}  // namespace
}  // namespace vexol::engine_testing
