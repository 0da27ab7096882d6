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
}

}  // namespace
}  // namespace vexol::engine_testing
