// Scopes opened and closed on several threads at once: the device must see
// whole sampling sessions (enable, configure, start ... stop, fetch, disable)
// one after another, never one thread's stop inside another's enable.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/engine/pc_sampling_engine.h"
#include "engine_test_util.h"

namespace vexol::engine_testing {
namespace {

class PcSamplingConcurrentTest : public EngineTest {};

TEST_F(PcSamplingConcurrentTest, OutermostBeginAndEndNeverInterleave) {
    sim::SimPcSamplingScript script;
    script.activityApiSupported = false;
    // Enough samples to make each drain take a while (no collector runs, so
    // the ring fills and later records are dropped; that is not under test).
    for (uint64_t pc = 0; pc < 64; ++pc) {
        sim::SimPcSample s;
        s.cubinCrc = cubinCrc;
        s.pcOffset = pc;
        s.functionName = "k";
        s.stalls = {{3, 1}, {9, 1}};
        script.samples.push_back(s);
    }
    sim.setPcSamplingScript(script);
    MonitorOptions opts;
    opts.sampling_period = 10;
    PcSamplingEngine engine;
    engine.initialize(opts, engineContext());
    engine.start();
    ASSERT_EQ(engine.getMode(), PcSamplingMode::SamplingApi);
    sim.clearCalls();

    constexpr int kThreads = 3;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            sim.ctxSetCurrent(cuCtx);
            for (int i = 0; i < kRounds; ++i) {
                engine.onScopeStart("outer");
                if (i % 3 == 0) {
                    engine.onScopeStart("inner");
                    engine.onScopeStop("inner");
                }
                engine.onScopeStop("outer");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(engine.getRefCount(), 0);
    EXPECT_FALSE(sim.pcSamplingEnabled());

    // Walk the sampling calls as one state machine.
    enum State { Idle, Enabled, Configured, Started, Stopped } state = Idle;
    size_t sessions = 0;
    for (const std::string& op : sim.calls()) {
        SCOPED_TRACE(op);
        if (op == "cuptiPCSamplingEnable") {
            EXPECT_EQ(state, Idle);
            state = Enabled;
        } else if (op == "cuptiPCSamplingSetConfigurationAttribute") {
            EXPECT_EQ(state, Enabled);
            state = Configured;
        } else if (op == "cuptiPCSamplingStart") {
            EXPECT_EQ(state, Configured);
            state = Started;
        } else if (op == "cuptiPCSamplingStop") {
            EXPECT_EQ(state, Started);
            state = Stopped;
        } else if (op == "cuptiPCSamplingGetData") {
            EXPECT_EQ(state, Stopped);
        } else if (op == "cuptiPCSamplingDisable") {
            EXPECT_EQ(state, Stopped);
            state = Idle;
            ++sessions;
        }
    }
    EXPECT_EQ(state, Idle);
    EXPECT_GE(sessions, 1u);
    EXPECT_LE(sessions, static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(sim.callCount("cuptiPCSamplingEnable"), sessions);
    drainRing();
}

// Deterministic form of the same race: the outermost end on one thread waits
// for the device (a long kernel, real-time clock) between its stop and its
// disable; a begin on another thread at that moment must wait for the end to
// finish instead of enabling into the session being torn down.
TEST(PcSamplingEndBeginRaceTest, BeginWaitsForAnEndInProgress) {
    sim::SimulatedDevice dev;  // real-time clock: deviceSynchronize really waits
    platform::setPlatform(&dev);
    CUcontext ctx = dev.primaryContext(0);
    ASSERT_EQ(dev.ctxSetCurrent(ctx), CUDA_SUCCESS);
    sim::SimPcSamplingScript script;
    script.activityApiSupported = false;
    dev.setPcSamplingScript(script);

    MonitorOptions opts;
    opts.sampling_period = 10;
    EngineContext ectx;
    ectx.cuda_ctx = ctx;
    PcSamplingEngine engine;
    engine.initialize(opts, ectx);
    engine.start();
    ASSERT_EQ(engine.getMode(), PcSamplingMode::SamplingApi);

    engine.onScopeStart("a");
    sim::SimKernel slow;
    slow.durationNs = 300'000'000;  // 300 ms of GPU time
    dev.launchKernel(slow, dim3(1), dim3(32));
    dev.clearCalls();

    std::thread ender([&] {
        dev.ctxSetCurrent(ctx);
        engine.onScopeStop("a");
    });
    // Begin once the end is waiting for the device.
    while (dev.callCount("cudaDeviceSynchronize") == 0) std::this_thread::yield();
    engine.onScopeStart("b");
    ender.join();

    std::vector<std::string> sampling;
    for (const std::string& op : dev.calls())
        if (op.rfind("cuptiPCSampling", 0) == 0 && op != "cuptiPCSamplingGetData")
            sampling.push_back(op);
    const std::vector<std::string> expected = {
        "cuptiPCSamplingStop",   "cuptiPCSamplingDisable",
        "cuptiPCSamplingEnable", "cuptiPCSamplingSetConfigurationAttribute",
        "cuptiPCSamplingStart"};
    EXPECT_EQ(sampling, expected);
    EXPECT_TRUE(dev.pcSamplingRunning());
    engine.onScopeStop("b");
    EXPECT_FALSE(dev.pcSamplingEnabled());
    platform::setPlatform(nullptr);
    drainRing();
}

}  // namespace
}  // namespace vexol::engine_testing
