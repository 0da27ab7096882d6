// The engines as the backend drives them on the simulated device: chosen by
// the options, started on the backend's context, fed by scope hooks, and
// correlating through the cubins the backend collected from module loads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "backends/nvidia/engine/sass_metrics_engine.h"
#include "engine_test_util.h"

namespace vexol::engine_testing {
namespace {

// Adds a real CuptiBackend to the simulated device of EngineTest, so the engines are reached
// through the backend's own entry points. The backend is a member of the derived class and is
// destroyed before the device it talks to.
class EngineBackendTest : public EngineTest {
protected:
    void SetUp() override {
        // The base goes first: it installs the simulated device and makes its primary context
        // current. The SM property cache and the time base are process-wide, so values from an
        // earlier test are cleared next.
        EngineTest::SetUp();
        detail::ResetSMPropsCacheForTesting();
        resetCuptiTimeBaseForTesting();
    }
    void TearDown() override {
        // Shut down while the simulated device is still installed, because the base TearDown sets
        // the platform to null.
        backend.shutdown();
        detail::ResetSMPropsCacheForTesting();
        EngineTest::TearDown();
    }

    // Brings the backend to the point where an engine is running. The order matters: initialize
    // stores the choice of engine, but the engine itself appears only when a context is announced
    // after start. The helper returns void because ASSERT_TRUE needs that.
    void startWith(ProfilingEngine which) {
        MonitorOptions opts;
        opts.profiling_engine = which;
        opts.sampling_period = 10;
        backend.initialize(opts);
        ASSERT_TRUE(backend.initialized);
        backend.start();
        // The program's context, made before the backend subscribed: the
        // engine attaches to it as to one being created.
        backend.onContextCreated(cuCtx);
    }

    // Loads the test cubin the way an application would; the backend's
    // resource handler keeps a copy under its CRC.
    void loadModule() {
        sim.loadModule(std::string(kCubinText));
        // The map is also written by the backend's resource handler, hence the lock. The key must
        // equal the CRC the fixture computed from the same bytes, as the scripted samples refer to
        // the module by it.
        std::lock_guard<std::mutex> lock(backend.cubin_mutex);
        ASSERT_EQ(backend.cubin_map.count(cubinCrc), 1u);
    }

    CuptiBackend backend;
};

TEST_F(EngineBackendTest, OptionsChooseTheEngine) {
    struct Case {
        ProfilingEngine which;
        const char* name;
    };
    // Each choice gets its own local backend. The fixture's backend is never initialised in this
    // test, yet TearDown still calls shutdown on it, so shutdown has to accept that state.
    for (const Case& c : {Case{ProfilingEngine::PcSampling, "PcSamplingEngine"},
                          Case{ProfilingEngine::SassMetrics, "SassMetricsEngine"},
                          Case{ProfilingEngine::None, nullptr}}) {
        SCOPED_TRACE(static_cast<int>(c.which));
        CuptiBackend b;
        MonitorOptions opts;
        opts.profiling_engine = c.which;
        b.initialize(opts);
        b.start();
        // Starting alone creates no engine, even though the simulated device already has a current
        // context.
        EXPECT_TRUE(b.engines.empty()) << "no context of ours";
        b.onContextCreated(sim.primaryContext(0));
        if (c.name == nullptr) {
            EXPECT_FALSE(b.IsProfilingMode());
            EXPECT_TRUE(b.engines.empty());
        } else {
            ASSERT_TRUE(b.IsProfilingMode());
            ASSERT_EQ(b.engines.size(), 1u);
            EXPECT_STREQ(b.engines[0]->name(), c.name);
        }
        b.shutdown();
        EXPECT_TRUE(b.engines.empty());
    }
}

TEST_F(EngineBackendTest, PcSamplingScopeCorrelatesThroughTheBackendsCubins) {
    sim::SimPcSamplingScript script;
    // Turning the activity API off makes the engine use the explicit sampling calls counted at the
    // end of this test.
    script.activityApiSupported = false;
    sim::SimPcSample s;
    s.cubinCrc = cubinCrc;
    s.pcOffset = 0x70;
    s.functionName = "train_step";
    s.correlationId = 5;
    // A stall reason index and its sample count: the 11 must come back as sample_count, and index
    // 6 as the long-scoreboard name.
    s.stalls = {{6, 11}};
    script.samples = {s};
    sim.setPcSamplingScript(script);
    addSourceLine("train_step", 0x70, "model.cu", 123);

    startWith(ProfilingEngine::PcSampling);
    // Loaded after the backend has started, so that its handler sees the load and keeps the cubin
    // for the correlation.
    loadModule();
    backend.OnScopeStart("train");
    sim.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    // Closing the outermost scope fetches the samples, so they are in the ring without a call to
    // stop.
    backend.OnScopeStop("train");

    std::vector<ActivityRecord> samples;
    for (const auto& r : drainRing())
        if (r.type == TraceType::ProfileSample) samples.push_back(r);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_STREQ(samples[0].source_file, "model.cu");
    EXPECT_EQ(samples[0].source_line, 123u);
    EXPECT_EQ(samples[0].sample_count, 11u);
    EXPECT_EQ(samples[0].reason_name, "smsp__pcsamp_warps_issue_stalled_long_scoreboard");
    EXPECT_EQ(sim.callCount("cuptiPCSamplingStart"), 1u);
    EXPECT_EQ(sim.callCount("cuptiPCSamplingDisable"), 1u);
}

TEST_F(EngineBackendTest, ActivityApiSamplesArriveThroughTheActivityBuffers) {
    sim::SimPcSamplingScript script;
    // With the activity API available the engine must leave the explicit sampling calls alone,
    // which the zero counts below confirm.
    script.activityApiSupported = true;
    sim::SimPcActivitySample a;
    a.pcOffset = 0x10;
    a.stallReason = CUPTI_ACTIVITY_PC_SAMPLING_STALL_MEMORY_DEPENDENCY;
    a.samples = 4;
    a.fileName = "a.cu";
    a.lineNumber = 3;
    script.activitySamples = {a};
    sim.setPcSamplingScript(script);

    startWith(ProfilingEngine::PcSampling);
    backend.OnScopeStart("s");
    sim.launchKernel(sim::SimKernel{}, dim3(1), dim3(32));
    // Read right after the launch, to be matched with the corr_id of the sample that arrives
    // later.
    const uint32_t corr = sim::SimulatedDevice::lastRecordCorrelationId();
    backend.OnScopeStop("s");
    for (const char* op : {"cuptiPCSamplingEnable", "cuptiPCSamplingStart", "cuptiPCSamplingStop",
                           "cuptiPCSamplingGetData", "cuptiPCSamplingDisable"}) {
        EXPECT_EQ(sim.callCount(op), 0u) << op;
    }

    backend.stop();  // flushes the activity buffers
    std::vector<ActivityRecord> samples;
    for (const auto& r : drainRing())
        if (r.type == TraceType::ProfileSample) samples.push_back(r);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_STREQ(samples[0].sample_kind, "pc_sampling");
    EXPECT_EQ(samples[0].sample_count, 4u);
    EXPECT_EQ(samples[0].corr_id, corr);
}

TEST_F(EngineBackendTest, SassMetricsFlushAtScopeEnd) {
    sim::SimSassScript script;
    sim::SimSassRecord r;
    // The fixture keeps the CRC in 64 bits, so it is narrowed here for the 32-bit value the record
    // is given.
    r.cubinCrc = static_cast<uint32_t>(cubinCrc);
    r.functionName = "gemm";
    r.pcOffset = 0x20;
    // One instance with the value 77, expected back unchanged as the value of
    // smsp__sass_inst_executed.
    r.instances = {{0x1001, 77}};
    script.records = {r};
    sim.setSassScript(script);
    addSourceLine("gemm", 0x20, "gemm.cu", 9);

    startWith(ProfilingEngine::SassMetrics);
    loadModule();
    // Collection is already on once the context is attached, before any scope opens.
    EXPECT_TRUE(sim.sassMetricsEnabled());
    backend.OnScopeStart("s");
    backend.OnScopeStop("s");

    const auto recs = drainRing();
    // The ring is not filtered by type here: no kernel is launched, so the metric record must be
    // the only entry and the scope hooks must add none of their own.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].metric_name, "smsp__sass_inst_executed");
    EXPECT_EQ(recs[0].metric_value, 77u);
    EXPECT_STREQ(recs[0].source_file, "gemm.cu");
    EXPECT_EQ(recs[0].device_id, 0);
}

}  // namespace
}  // namespace vexol::engine_testing
