// The SASS metrics engine on the simulated device: configuration at start,
// one flush per scope end with per-record source correlation, and the
// failure paths.

#include "backends/nvidia/engine/sass_metrics_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_util.h"

namespace vexol::engine_testing {
namespace {

// The simulated device resolves the configured metric name to this id, so queued values carrying
// it come back under that name.
constexpr uint64_t kInstExecutedId = 0x1001;  // the device's id of smsp__sass_inst_executed

// Builds one scripted record for a single instruction. Each {metric id, value} pair in `instances`
// becomes its own ring record when flushed, so the length of that list decides how many entries a
// test must expect.
sim::SimSassRecord sassRecord(uint32_t crc, const std::string& function, uint32_t pcOffset,
                              std::vector<CUpti_SassMetrics_InstanceValue> instances) {
    sim::SimSassRecord r;
    r.cubinCrc = crc;
    r.functionName = function;
    r.pcOffset = pcOffset;
    r.instances = std::move(instances);
    return r;
}

// Fixture for a started engine. A test fills `script` first and then calls startEngine, which
// installs it on the simulated device; data that should appear later in a session goes through
// queueSassRecords instead.
class SassMetricsEngineTest : public EngineTest {
protected:
    // The script has to be installed before start(), because start looks up the metric's
    // properties on the device and the script supplies them. The engine comes back running, and
    // the caller decides when it stops and shuts down.
    std::unique_ptr<SassMetricsEngine> startEngine(EngineContext ectx) {
        sim.setSassScript(script);
        auto engine = std::make_unique<SassMetricsEngine>();
        engine->initialize(MonitorOptions{}, ectx);
        engine->start();
        return engine;
    }
    std::unique_ptr<SassMetricsEngine> startEngine() { return startEngine(engineContext()); }

    // SASS records carry the cubin's crc in 32 bits. Records built with this value match the lines
    // registered through addSourceLine.
    uint32_t crc32() const { return static_cast<uint32_t>(cubinCrc); }

    sim::SimSassScript script;
};

TEST_F(SassMetricsEngineTest, StartConfiguresTheBuiltInMetricWithLazyPatchingShutdownUndoesIt) {
    // The expectations below hold for a list of exactly this one metric; another built-in name
    // would change the size of the configuration.
    ASSERT_EQ(g_sassMetricNames, std::vector<std::string>{"smsp__sass_inst_executed"});
    // Declared outside the lambda so that the engine outlives the console capture.
    std::unique_ptr<SassMetricsEngine> engine;
    Console c = captureConsole([&] { engine = startEngine(); });
    EXPECT_TRUE(c.has("[SassMetricsEngine] initialized"));
    EXPECT_TRUE(c.has("[SassMetricsEngine] SASS Metrics Enabled"));
    EXPECT_EQ(sim.callCount("cuptiProfilerInitialize"), 1u);
    const auto cfg = sim.sassConfig(0);
    ASSERT_EQ(cfg.size(), 1u);
    EXPECT_EQ(cfg[0].metricId, kInstExecutedId);
    EXPECT_EQ(cfg[0].outputGranularity, 0u);
    EXPECT_TRUE(sim.sassMetricsEnabled());

    // Collection stays on across stop; shutdown disables (kernels are no
    // longer patched) and unsets the configuration, once.
    engine->stop();
    EXPECT_TRUE(sim.sassMetricsEnabled());
    engine->shutdown();
    // Destroying an engine that was already shut down must not tear it down again; the two counts
    // below would otherwise reach 2.
    engine.reset();
    EXPECT_FALSE(sim.sassMetricsEnabled());
    EXPECT_TRUE(sim.sassConfig(0).empty());
    EXPECT_EQ(sim.callCount("cuptiSassMetricsDisable"), 1u);
    EXPECT_EQ(sim.callCount("cuptiSassMetricsUnsetConfig"), 1u);
}

TEST_F(SassMetricsEngineTest, ASecondSessionCollectsAgainAndNothingIsLostAtShutdown) {
    addSourceLine("gemm", 0x20, "gemm.cu", 88);
    // Both passes use the same simulated device, so the second start meets a device that has been
    // configured, enabled and undone once already.
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        auto engine = startEngine();
        ASSERT_TRUE(sim.sassMetricsEnabled());
        sim.queueSassRecords({sassRecord(crc32(), "gemm", 0x20, {{kInstExecutedId, 3}})});
        // This flush takes the record with value 3 and leaves nothing queued, which makes the
        // value 4 queued next attributable to shutdown alone.
        engine->onScopeStop("a");
        // Patched work after the last scope: flushed by shutdown, not dropped
        // by its Disable.
        sim.queueSassRecords({sassRecord(crc32(), "gemm", 0x30, {{kInstExecutedId, 4}})});
        // The order inside shutdown matters: pending data must be flushed while collection is
        // still enabled.
        engine->shutdown();
        const auto recs = drainRing();
        // One scope end and one shutdown give two records, in the order they were flushed.
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].metric_value, 3u);
        EXPECT_STREQ(recs[0].source_file, "gemm.cu");
        EXPECT_EQ(recs[1].metric_value, 4u);
        EXPECT_FALSE(sim.sassMetricsEnabled());
    }
    // Totals over both passes: one set and one unset per session. A configuration kept from the
    // first session would leave both counts at 1.
    EXPECT_EQ(sim.callCount("cuptiSassMetricsSetConfig"), 2u);
    EXPECT_EQ(sim.callCount("cuptiSassMetricsUnsetConfig"), 2u);
}

TEST_F(SassMetricsEngineTest, ScopeEndEmitsOneRecordPerInstructionAndInstance) {
    addSourceLine("gemm", 0x20, "gemm.cu", 88);
    script.numInstances = 1;
    // Two instructions with one instance each, so one scope end gives 2 x 1 = 2 records. Just the
    // one at 0x20 has a source line registered.
    script.records = {sassRecord(crc32(), "gemm", 0x20, {{kInstExecutedId, 640}}),
                      sassRecord(crc32(), "gemm", 0x30, {{kInstExecutedId, 320}})};
    auto engine = startEngine();
    engine->onScopeStart("a");  // the base's no-op
    engine->onScopeStop("a");

    const auto recs = drainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, TraceType::ProfileSample);
    EXPECT_STREQ(recs[0].sample_kind, "sass_metric");
    EXPECT_STREQ(recs[0].metric_name, "smsp__sass_inst_executed");
    EXPECT_EQ(recs[0].pc_offset, 0x20u);
    EXPECT_EQ(recs[0].metric_value, 640u);
    EXPECT_STREQ(recs[0].function_name, "gemm");
    EXPECT_STREQ(recs[0].source_file, "gemm.cu");
    EXPECT_EQ(recs[0].source_line, 88u);
    // A SASS value is tied to an instruction and not to a launch or a stall reason, so the
    // correlation id, sample count and reason keep their empty values.
    EXPECT_EQ(recs[0].corr_id, 0u);
    EXPECT_EQ(recs[0].sample_count, 0u);
    EXPECT_EQ(recs[0].reason_name, "");
    // The time is taken from the clock when the record is made, so the test can check no more than
    // that it was set.
    EXPECT_GT(recs[0].start_ns, 0);

    EXPECT_STREQ(recs[1].metric_name, "smsp__sass_inst_executed");
    EXPECT_EQ(recs[1].pc_offset, 0x30u);
    EXPECT_EQ(recs[1].metric_value, 320u);
    EXPECT_STREQ(recs[1].source_file, "");  // no line registered for 0x30
}

TEST_F(SassMetricsEngineTest, CorrelatesOncePerInstructionAndNamesUnknownMetricsById) {
    addSourceLine("gemm", 0x20, "gemm.cu", 88);
    script.numInstances = 2;
    // One instruction with two instances: the configured metric and id 42, which the engine has no
    // name for. The unknown value is kept and labelled "metric_" plus its id, not dropped.
    script.records = {sassRecord(crc32(), "gemm", 0x20, {{kInstExecutedId, 5}, {42, 9}})};
    auto engine = startEngine();
    engine->onScopeStop("a");
    const auto recs = drainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].metric_name, "smsp__sass_inst_executed");
    EXPECT_STREQ(recs[1].metric_name, "metric_42");
    EXPECT_EQ(recs[1].metric_value, 9u);
    EXPECT_STREQ(recs[1].source_file, "gemm.cu");
    // Two records were emitted but the source was looked up once: the lookup belongs to the
    // instruction, and its result is reused for each of its instances.
    EXPECT_EQ(sim.callCount("cuptiGetSassToSourceCorrelation"), 1u);
}

TEST_F(SassMetricsEngineTest, MissingFunctionNameAndUnknownCubin) {
    // The first record has a known cubin but no function name; the second has a name but a crc
    // that belongs to no known cubin. Both values must still be emitted, with an empty source.
    script.records = {sassRecord(crc32(), "", 0x10, {{kInstExecutedId, 1}}),
                      sassRecord(0xbeef, "other", 0x10, {{kInstExecutedId, 2}})};
    auto engine = startEngine();
    engine->onScopeStop("a");
    const auto recs = drainRing();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].function_name, "unknown");
    EXPECT_STREQ(recs[0].source_file, "");
    EXPECT_STREQ(recs[1].source_file, "");
    EXPECT_EQ(recs[1].source_line, 0u);
    // Attempted for the known cubin even without a name; never for the unknown one.
    EXPECT_EQ(sim.callCount("cuptiGetSassToSourceCorrelation"), 1u);
}

TEST_F(SassMetricsEngineTest, NestedScopesFlushAtEveryEnd) {
    // With consumption off, the device hands out the same record on each flush. Otherwise the
    // inner scope's end would empty it and the outer end would have nothing left to flush.
    script.flushConsumes = false;
    script.records = {sassRecord(crc32(), "gemm", 0x20, {{kInstExecutedId, 1}})};
    auto engine = startEngine();
    engine->onScopeStart("outer");
    engine->onScopeStart("inner");
    engine->onScopeStop("inner");
    engine->onScopeStop("outer");
    // Each of the two scope ends asks for the data properties and then flushes; the two scope
    // starts add no calls.
    EXPECT_EQ(sim.callCount("cuptiSassMetricsGetDataProperties"), 2u);
    EXPECT_EQ(sim.callCount("cuptiSassMetricsFlushData"), 2u);
    EXPECT_EQ(drainRing().size(), 2u);
}

TEST_F(SassMetricsEngineTest, NothingPatchedMeansNoFlush) {
    auto engine = startEngine();
    engine->onScopeStop("a");
    // The scope end still asks how much data there is. With no scripted records the answer is
    // nothing, and the flush is skipped.
    EXPECT_EQ(sim.callCount("cuptiSassMetricsGetDataProperties"), 1u);
    EXPECT_EQ(sim.callCount("cuptiSassMetricsFlushData"), 0u);
    EXPECT_TRUE(drainRing().empty());
}

TEST_F(SassMetricsEngineTest, NoContextMeansNoCuptiCallAtScopeEnd) {
    EngineContext ectx = engineContext();
    ectx.cuda_ctx = nullptr;
    // Drops the calls recorded so far, so the empty list below speaks for the engine alone.
    sim.clearCalls();
    std::unique_ptr<SassMetricsEngine> engine;
    Console c = captureConsole([&] { engine = startEngine(ectx); });
    EXPECT_TRUE(c.has("[SassMetricsEngine] No CUDA context available"));
    EXPECT_TRUE(sim.calls().empty());
    // After a start without a context the scope end has to be a no-op, not a second attempt.
    engine->onScopeStop("a");
    EXPECT_TRUE(sim.calls().empty());
}

TEST_F(SassMetricsEngineTest, EmptyChipNameIsLookedUpFromTheContextsDevice) {
    EngineContext ectx = engineContext();
    // An empty name makes start ask CUPTI for the device of the context and then for that device's
    // chip name.
    ectx.chip_name.clear();
    ectx.device_id = 99;
    auto engine = startEngine(ectx);
    EXPECT_EQ(sim.callCount("cuptiGetDeviceId"), 1u);
    EXPECT_EQ(sim.callCount("cuptiDeviceGetChipName"), 1u);
    EXPECT_EQ(sim.sassConfig(0).size(), 1u);  // device 0, not the stale 99
    EXPECT_TRUE(sim.sassMetricsEnabled());
}

TEST_F(SassMetricsEngineTest, FailureRows) {
    struct Row {
        const char* name;
        // Receives both the device and the script, since some rows make a CUPTI call fail and one
        // removes the metric from what the device offers.
        std::function<void(sim::SimulatedDevice&, sim::SimSassScript&)> inject;
        bool emptyChipName;
        const char* message;  // "" for none
        bool enabled;         // collection on after start
        // Each row has one scripted instruction with one instance, so this is 1 or 0.
        size_t records;       // emitted by one scope end
        bool withSource;
    };
    const std::vector<Row> rows = {
        {"profiler init fails",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             // This failure is reported and start goes on, so the row still expects a full record
             // with its source.
             s.setStatus("cuptiProfilerInitialize", CUPTI_ERROR_UNKNOWN);
         },
         false, "[SassMetricsEngine] cuptiProfilerInitialize failed", true, 1, true},
        {"device id unavailable",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             // Paired with an empty chip name, since that is what leads start to ask for the
             // device id. Without a device there is nothing to configure, and collection stays
             // off.
             s.setStatus("cuptiGetDeviceId", CUPTI_ERROR_INVALID_CONTEXT);
         },
         true, "[SassMetricsEngine] cuptiGetDeviceId failed", false, 0, false},
        {"metric unknown to the device",
         [](sim::SimulatedDevice&, sim::SimSassScript& sc) { sc.metrics.erase(sc.metrics.begin()); },
         false, "[SassMetricsEngine] cuptiSassMetricsGetProperties failed", false, 0, false},
        {"configuration rejected",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             s.setStatus("cuptiSassMetricsSetConfig", CUPTI_ERROR_INVALID_METRIC_ID);
         },
         false, "[SassMetricsEngine] Failed to enable SASS Metrics", false, 0, false},
        {"enable rejected",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             // By now the configuration has been set, so a rejected enable must still end with it
             // unset; the check after shutdown covers that.
             s.setStatus("cuptiSassMetricsEnable", CUPTI_ERROR_NOT_SUPPORTED);
         },
         false, "[SassMetricsEngine] Failed to enable SASS Metrics", false, 0, false},
        {"data properties fail",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             // Start succeeds here and the scope end fails, so collection is on but no record
             // comes out.
             s.setStatus("cuptiSassMetricsGetDataProperties", CUPTI_ERROR_UNKNOWN);
         },
         false, "", true, 0, false},
        {"flush fails",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             s.setStatus("cuptiSassMetricsFlushData", CUPTI_ERROR_UNKNOWN);
         },
         false, "", true, 0, false},
        {"correlation fails",
         [](sim::SimulatedDevice& s, sim::SimSassScript&) {
             // Losing the source does not lose the measurement: the record is emitted with an
             // empty file name.
             s.setStatus("cuptiGetSassToSourceCorrelation", CUPTI_ERROR_INVALID_PARAMETER);
         },
         false, "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED", true, 1, false},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh device per row: configuration and enablement are device state.
        sim::SimulatedDevice dev({sim::SimDeviceProps{}}, simOptions());
        platform::setPlatform(&dev);
        CUcontext ctx = dev.primaryContext(0);
        ASSERT_EQ(dev.ctxSetCurrent(ctx), CUDA_SUCCESS);
        // The line is registered on this row's own device, with the same cubin and offset as the
        // scripted record, so a missing source can be put down to the injected failure.
        sim::SimSourceLine line;
        line.cubinCrc = cubinCrc;
        line.functionName = "gemm";
        line.pcOffset = 0x20;
        line.fileName = "gemm.cu";
        line.lineNumber = 88;
        dev.addSourceLine(line);

        sim::SimSassScript sc;
        sc.records = {sassRecord(crc32(), "gemm", 0x20, {{kInstExecutedId, 7}})};
        // Runs after the records are in place and before the script is installed, because a row
        // may edit the script as well as the device.
        row.inject(dev, sc);
        dev.setSassScript(sc);

        EngineContext ectx = engineContext();
        // The fixture's context belongs to `sim`; the engine must be given the one that belongs to
        // this row's device.
        ectx.cuda_ctx = ctx;
        if (row.emptyChipName) ectx.chip_name.clear();
        SassMetricsEngine engine;
        engine.initialize(MonitorOptions{}, ectx);
        Console c = captureConsole([&] {
            engine.start();
            engine.onScopeStop("a");
        });
        // An empty message means that console output is not checked, not that the row must stay
        // silent.
        if (row.message[0] != '\0') EXPECT_TRUE(c.has(row.message)) << c.out << c.err;
        // Read before shutdown, which turns collection off, and compared further down.
        const bool enabledAfter = dev.sassMetricsEnabled();
        engine.shutdown();
        EXPECT_FALSE(dev.sassMetricsEnabled());
        EXPECT_TRUE(dev.sassConfig(0).empty()) << "no configuration of ours is left behind";
        const auto recs = drainRing();
        // Put back before the remaining checks, because ASSERT_EQ returns from the test on failure
        // and `dev` is destroyed at the end of each pass.
        platform::setPlatform(&sim);

        EXPECT_EQ(enabledAfter, row.enabled);
        ASSERT_EQ(recs.size(), row.records);
        if (!recs.empty()) {
            EXPECT_STREQ(recs[0].source_file, row.withSource ? "gemm.cu" : "");
        }
    }
}

TEST_F(SassMetricsEngineTest, ConfigurationLeftByAnEarlierUserIsAccepted) {
    // A configuration already on the device makes the set call answer 7.
    sim.setSassScript(script);
    // Same metric as the engine's own, set directly on the device, so the engine finds it in place
    // when it starts.
    CUpti_SassMetrics_Config pre{kInstExecutedId, 0};
    CUpti_SassMetricsSetConfig_Params set{};
    set.structSize = CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE;
    set.numOfMetricConfig = 1;
    set.pConfigs = &pre;
    set.deviceIndex = 0;
    ASSERT_EQ(sim.sassMetricsSetConfig(&set), CUPTI_SUCCESS);

    SassMetricsEngine engine;
    engine.initialize(MonitorOptions{}, engineContext());
    Console c = captureConsole([&] { engine.start(); });
    // The "already set" answer is not treated as a failure: start carries on to the enable call.
    EXPECT_FALSE(c.has("Failed to enable SASS Metrics"));
    EXPECT_TRUE(c.has("[SassMetricsEngine] SASS Metrics Enabled"));
    EXPECT_TRUE(sim.sassMetricsEnabled());
    engine.shutdown();
    EXPECT_FALSE(sim.sassMetricsEnabled()) << "the enable was ours";
    EXPECT_EQ(sim.sassConfig(0).size(), 1u) << "the configuration was not";
}

}  // namespace
}  // namespace vexol::engine_testing
