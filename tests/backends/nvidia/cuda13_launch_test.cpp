// The backend against CUDA 13's launch paths on the simulated device: every
// launch API, graph launches, failed launches and the occupancy queries, with
// the device's undocumented behaviours in each of their settings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/handler_test_util.h"
#include "core/debug_logger.h"
#include "core/stack_registry.h"
#include "sim/device/simulated_device.h"

// An application function that launches straight through the device (no
// launch stub): its stack must end at it, whatever library frames follow.
namespace app13 {
// noinline keeps this function as a frame of its own, so that its signature can be found in the
// captured stack.
__attribute__((noinline)) int launchDirect(vexol::sim::SimulatedDevice& device,
                                           const vexol::sim::SimKernel& k,
                                           vexol::sim::SimLaunchApi api) {
    vexol::sim::SimLaunch how;
    how.api = api;
    const int status = device.launch(k, how);
    // The empty asm statement is work left to do after the launch. Without it the compiler could
    // turn the launch into a tail call, and this frame would be gone while the stack is taken.
    asm volatile("" ::: "memory");
    return status;
}
}  // namespace app13

namespace vexol {
namespace {

using sim::SimCudaBehaviour;
using sim::SimGraphLaunchApi;
using sim::SimKernel;
using sim::SimLaunch;
using sim::SimLaunchApi;
using sim::SimulatedDevice;
using testing::drainRing;
using testing::ScopeStackGuard;

// The settings CUDA 13's headers leave open, each tried.
struct Behaviour {
    // Label for SCOPED_TRACE, so that a failure tells which setting was active.
    const char* what;
    SimCudaBehaviour cuda;
};

// Four settings. Each starts from a fresh SimCudaBehaviour and changes only what its label names,
// so a failure under one of them points at those switches.
std::vector<Behaviour> behaviours() {
    std::vector<Behaviour> out;
    out.push_back({"defaults", SimCudaBehaviour{}});
    SimCudaBehaviour quiet;
    quiet.nestedDriverCallbacks = false;
    quiet.stubLaunchParams = false;
    quiet.stubLaunchSymbolName = false;
    out.push_back({"no nested driver callbacks, 505/506 without params or symbol", quiet});
    SimCudaBehaviour sharedIds;
    sharedIds.nestedDriverSharesCorrelation = true;
    out.push_back({"nested driver launches sharing the runtime call's correlation id", sharedIds});
    SimCudaBehaviour hidden;
    hidden.callbacksInsideCallbacks = false;
    out.push_back({"calls inside a callback fire no callbacks", hidden});
    return out;
}

// Owns one simulated device and one backend at a time. A test calls start, launches on the device,
// then calls flush to get the records; calling start again replaces both objects, which lets one
// test loop over several settings.
class Cuda13LaunchTest : public ::testing::Test {
protected:
    // The backend is shut down while the device is still the platform. Only then is the platform
    // cleared, before the fixture's destructor frees the device it pointed to. The cache and the
    // ring outlive the fixture, so they are emptied for the next test.
    void TearDown() override {
        if (backend) backend->shutdown();
        backend.reset();
        platform::setPlatform(nullptr);
        detail::ResetSMPropsCacheForTesting();
        drainRing();
    }
    void start(SimCudaBehaviour cuda = {}, bool details = true, bool stacks = false,
               bool debug = false) {
        // The previous backend must stop before the assignment to `device` below destroys the
        // device it was working with.
        if (backend) backend->shutdown();
        backend.reset();
        sim::SimOptions o;
        o.clock = sim::ClockMode::Manual;
        o.cuda = cuda;
        device = std::make_unique<SimulatedDevice>(std::vector<sim::SimDeviceProps>{{}}, o);
        // The platform holds a plain pointer, so it is set again for each new device, and before
        // the backend is created and initialised against it.
        platform::setPlatform(device.get());
        // Figures cached from an earlier device would otherwise answer for this one, and a test
        // that counts property queries would miss the query it expects.
        detail::ResetSMPropsCacheForTesting();
        resetCuptiTimeBaseForTesting();
        // Records left in the ring by an earlier run would be counted as this run's.
        drainRing();
        backend = std::make_unique<CuptiBackend>();
        MonitorOptions opts;
        opts.enable_kernel_details = details;
        opts.enable_stack_trace = stacks;
        opts.enable_debug_output = debug;
        backend->initialize(opts);
        ASSERT_TRUE(backend->initialized);
        backend->start();
    }
    // The device hands over its finished records first, then the ring is emptied, so each call
    // returns only what arrived since the last one. Tests index the result, so they rely on the
    // records coming in launch order.
    std::vector<ActivityRecord> flush() {
        EXPECT_EQ(device->activityFlushAll(1), CUPTI_SUCCESS);
        return drainRing();
    }
    // Launches whose entry still waits in the backend's join table for a record. Tests expect 0
    // once every record has arrived or the launch has failed.
    size_t pendingLaunches() {
        return backend->joins.size();
    }

    // Declared before the backend, so it is destroyed after it.
    std::unique_ptr<SimulatedDevice> device;
    std::unique_ptr<CuptiBackend> backend;
};

// One launch is made through each entry. The expected record count is taken from the array's size,
// so an API added here is covered without touching the test.
const SimLaunchApi kAllApis[] = {
    SimLaunchApi::CudaLaunch,
    SimLaunchApi::CudaLaunchKernel,
    SimLaunchApi::CudaLaunchKernelPtsz,
    SimLaunchApi::CudaLaunchCooperativeKernel,
    SimLaunchApi::CudaLaunchCooperativeKernelPtsz,
    SimLaunchApi::CudaLaunchKernelExC,
    SimLaunchApi::CudaLaunchKernelExCPtsz,
    SimLaunchApi::CudaLaunchKernelStub,
    SimLaunchApi::CudaLaunchKernelStubPtsz,
    SimLaunchApi::CuLaunchKernel,
    SimLaunchApi::CuLaunchKernelPtsz,
    SimLaunchApi::CuLaunchCooperativeKernel,
    SimLaunchApi::CuLaunchCooperativeKernelPtsz,
    SimLaunchApi::CuLaunchKernelEx,
    SimLaunchApi::CuLaunchKernelExPtsz,
};

// A kernel whose registers limit it to 8 blocks of 128 threads on the
// H100-like device: occupancy 0.5, registers the limiting resource.
SimKernel regsBound() {
    // 64 registers for each of 128 threads make 8192 a block, so 8 blocks take 65536. Those 8
    // blocks hold 8 * 128 = 1024 threads of the 2048 the tests divide by, which gives 0.5.
    SimKernel k;
    k.name = "k";
    k.registersPerThread = 64;
    k.durationNs = 1'000;
    return k;
}

// Fits only launches of regsBound() with grid 6 and block 128; a test using another shape must
// check its fields itself.
void expectFullDetails(const ActivityRecord& r) {
    // A failed ASSERT returns from this helper only, skipping the shape checks that would mean
    // nothing without details; the calling test goes on.
    ASSERT_TRUE(r.has_details);
    EXPECT_EQ(r.grid_x, 6);
    EXPECT_EQ(r.grid_y, 1);
    EXPECT_EQ(r.block_x, 128);
    EXPECT_EQ(r.block_z, 1);
    EXPECT_EQ(r.max_active_blocks, 8);
    EXPECT_FLOAT_EQ(r.occupancy, 0.5f);
    EXPECT_FLOAT_EQ(r.reg_occupancy, 0.5f);
    EXPECT_STREQ(r.limiting_resource, "registers");
}

TEST_F(Cuda13LaunchTest, EveryLaunchApiYieldsOneRecordWithScopeShapeAndOccupancy) {
    const SimKernel k = regsBound();
    for (const Behaviour& b : behaviours()) {
        SCOPED_TRACE(b.what);
        start(b.cuda);
        std::vector<uint32_t> corrs;
        {
            // The scope closes at the end of this block, before flush delivers the records. A
            // record can therefore show "s" only if the scope was captured at launch time.
            ScopeStackGuard scopes({"s"});
            for (SimLaunchApi api : kAllApis) {
                SimLaunch how;
                how.api = api;
                how.grid = dim3(6);
                how.block = dim3(128);
                ASSERT_EQ(device->launch(k, how), 0);
                // Read straight after each launch, before the next one replaces it.
                corrs.push_back(SimulatedDevice::lastRecordCorrelationId());
            }
        }
        const auto recs = flush();
        ASSERT_EQ(recs.size(), std::size(kAllApis));
        for (size_t i = 0; i < recs.size(); ++i) {
            SCOPED_TRACE(i);
            // The i-th record must belong to the i-th launch, so a record joined to a neighbour's
            // entry fails here even when the count is right.
            EXPECT_EQ(recs[i].corr_id, corrs[i]);
            // The kernel's name is appended to the open scope. It does not count towards the
            // depth, which is 1 for the single scope "s" although the path has two parts.
            EXPECT_EQ(recordUserScope(recs[i]), "s|k");
            EXPECT_EQ(recs[i].scope_depth, 1);
            EXPECT_GT(recs[i].api_exit_ns, 0);
            expectFullDetails(recs[i]);
        }
        EXPECT_EQ(pendingLaunches(), 0u) << "every entry (and alias) consumed";
    }
}

// The launch path makes no CUDA call (no device, occupancy or property
// query): the occupancy comes from the kernel record's own resources through
// the toolkit's calculator, and is exactly what the runtime's occupancy query
// answers for the same launch.
TEST_F(Cuda13LaunchTest, TheLaunchPathMakesNoCudaCallAndItsOccupancyIsTheQuerysAnswer) {
    struct Shape {
        SimKernel kernel;
        unsigned block;
        // Passed to the launch and later to the occupancy query, so both work from the same
        // figures.
        size_t dynSmem;
    };
    // Block sizes run from 1 to 1024. Sizes such as 33 and 100 are no multiple of the 32 threads
    // of a warp, so an occupancy that skipped rounding to whole warps could differ from the
    // query's answer.
    const Shape shapes[] = {
        {SimKernel{"regs64", 64, 0, 0, 1'000}, 128, 0},
        {SimKernel{"regs64", 64, 0, 0, 1'000}, 100, 0},
        {SimKernel{"light", 16, 0, 0, 1'000}, 1024, 0},
        {SimKernel{"smem", 32, 12'345, 0, 1'000}, 256, 4'000},
        {SimKernel{"bigsmem", 40, 48 * 1024, 0, 1'000}, 96, 100 * 1024},
        {SimKernel{"odd", 255, 100, 8, 1'000}, 33, 7},
        {SimKernel{"tiny", 8, 0, 0, 1'000}, 1, 0},
    };
    for (SimLaunchApi api : {SimLaunchApi::CudaLaunchKernel, SimLaunchApi::CuLaunchKernelEx,
                             SimLaunchApi::CudaLaunchKernelStub}) {
        SCOPED_TRACE(int(api));
        start();
        // The program's context is made first: its creation, not a launch,
        // fills the device figures the launch path reads.
        ASSERT_EQ(device->setDevice(0), cudaSuccess);
        // Forgets the calls made while the context was created, so the counts below cover the
        // launches alone.
        device->clearCalls();
        for (const Shape& sh : shapes) {
            SimLaunch how;
            how.api = api;
            how.grid = dim3(6);
            how.block = dim3(sh.block);
            how.dynSmem = sh.dynSmem;
            ASSERT_EQ(device->launch(sh.kernel, how), 0) << sh.kernel.name;
        }
        // Checked before the flush and before this test's own occupancy query further down,
        // neither of which belongs to the launch path.
        for (const char* query : {"cudaGetDevice", "cudaGetDeviceProperties",
                                  "cudaOccupancyMaxActiveBlocksPerMultiprocessor",
                                  "cuOccupancyMaxActiveBlocksPerMultiprocessor", "cuptiGetDeviceId"}) {
            EXPECT_EQ(device->callCount(query), 0u) << query;
        }
        const auto recs = flush();
        ASSERT_EQ(recs.size(), std::size(shapes));
        for (size_t i = 0; i < recs.size(); ++i) {
            SCOPED_TRACE(shapes[i].kernel.name);
            // Starts at a value no valid answer has, so a query that left it unset could not match
            // the record by chance.
            int blocks = -1;
            ASSERT_EQ(device->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, &shapes[i].kernel,
                                                                        int(shapes[i].block),
                                                                        shapes[i].dynSmem),
                      cudaSuccess);
            ASSERT_TRUE(recs[i].has_details);
            EXPECT_EQ(recs[i].max_active_blocks, blocks);
            // Compared exactly: the thread count is a small integer and 2048 a power of two, so
            // the division loses nothing. The first shape gives 128 * 8 / 2048 = 0.5.
            EXPECT_EQ(recs[i].occupancy, float(int(shapes[i].block) * blocks) / 2048.0f);
        }
    }
}

// Launches a two-kernel graph twice through each graph API under each behaviour. Both kernels of a
// launch share its correlation id, so the one entry made at the launch has to serve two records
// and go away after the second.
TEST_F(Cuda13LaunchTest, GraphKernelsCarryTheGraphLaunchsScopeStackAndTheirOwnShape) {
    const SimGraphLaunchApi apis[] = {SimGraphLaunchApi::CudaGraphLaunch,
                                      SimGraphLaunchApi::CudaGraphLaunchPtsz,
                                      SimGraphLaunchApi::CuGraphLaunch,
                                      SimGraphLaunchApi::CuGraphLaunchPtsz};
    const SimKernel a = regsBound();
    SimKernel b = regsBound();
    b.name = "b";
    for (const Behaviour& beh : behaviours()) {
        for (SimGraphLaunchApi api : apis) {
            SCOPED_TRACE(std::string(beh.what) + " api " + std::to_string(static_cast<int>(api)));
            // Stack capture is on as well, since the records must carry the graph launch's stack.
            start(beh.cuda, true, true);
            cudaGraph_t g = nullptr;
            cudaGraphNode_t na = nullptr, nb = nullptr;
            cudaGraphExec_t exec = nullptr;
            ASSERT_EQ(device->graphCreate(&g), cudaSuccess);
            // Both nodes use the shape expectFullDetails expects. Only their names differ, which
            // is how the records are told apart.
            ASSERT_EQ(device->graphAddKernelNode(&na, g, a, dim3(6), dim3(128)), cudaSuccess);
            ASSERT_EQ(device->graphAddKernelNode(&nb, g, b, dim3(6), dim3(128)), cudaSuccess);
            ASSERT_EQ(device->graphInstantiate(&exec, g), cudaSuccess);
            std::vector<uint32_t> corrs;
            {
                ScopeStackGuard scopes({"train"});
                // The second launch of the same exec shows that what the backend knows about the
                // graph is still there after the first launch's entry has been consumed.
                for (int i = 0; i < 2; ++i) {
                    ASSERT_EQ(device->graphLaunch(exec, nullptr, api), 0);
                    corrs.push_back(SimulatedDevice::lastRecordCorrelationId());
                }
            }
            const auto recs = flush();
            ASSERT_EQ(recs.size(), 4u);
            for (size_t i = 0; i < recs.size(); ++i) {
                SCOPED_TRACE(i);
                // Two records a launch: i / 2 picks the launch and i % 2 the kernel. Record 3
                // belongs to the second launch, corrs[1], and is kernel "b".
                EXPECT_EQ(recs[i].corr_id, corrs[i / 2]);
                EXPECT_EQ(recordName(recs[i]), i % 2 == 0 ? "k" : "b");
                EXPECT_EQ(recordUserScope(recs[i]), i % 2 == 0 ? "train|k" : "train|b")
                    << "the graph launch's scope, ending in the kernel's own name";
                EXPECT_EQ(recs[i].scope_depth, 1);
                EXPECT_NE(recs[i].stack_id, 0u);
                // Both launches are made from the same line of the loop, so all four records must
                // share one stack id.
                EXPECT_EQ(recs[i].stack_id, recs[0].stack_id);
                EXPECT_GT(recs[i].api_start_ns, 0);
                expectFullDetails(recs[i]);
            }
            EXPECT_EQ(pendingLaunches(), 0u) << "the entry lives until the graph's last kernel";
        }
    }
}

// Copies and memsets that finish after the graph's last kernel (a manual
// graph ending in copies; a capture of one kernel then one copy) keep the
// launch's call, scope and stack.
TEST_F(Cuda13LaunchTest, GraphCopiesAndMemsetsAfterTheLastKernelKeepTheLaunchsAttribution) {
    const SimKernel k = regsBound();
    start({}, true, true);
    cudaGraph_t g = nullptr;
    cudaGraphNode_t nk = nullptr, nc = nullptr, ns = nullptr;
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(device->graphCreate(&g), cudaSuccess);
    ASSERT_EQ(device->graphAddKernelNode(&nk, g, k, dim3(6), dim3(128)), cudaSuccess);
    // The copy and the memset are added after the kernel, so an entry dropped at the last kernel
    // would leave both without a launch to join.
    SimulatedDevice::GraphNodeSpec copy;
    copy.type = CU_GRAPH_NODE_TYPE_MEMCPY;
    copy.copy.bytes = 4096;
    copy.copy.kind = cudaMemcpyDeviceToHost;
    ASSERT_EQ(device->graphAddNode(&nc, g, copy), cudaSuccess);
    SimulatedDevice::GraphNodeSpec set;
    set.type = CU_GRAPH_NODE_TYPE_MEMSET;
    set.set.bytes = 512;
    ASSERT_EQ(device->graphAddNode(&ns, g, set), cudaSuccess);
    ASSERT_EQ(device->graphInstantiate(&exec, g), cudaSuccess);
    std::vector<uint32_t> corrs;
    {
        ScopeStackGuard scopes({"step"});
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(device->graphLaunch(exec, nullptr, SimGraphLaunchApi::CudaGraphLaunch), 0);
            corrs.push_back(SimulatedDevice::lastRecordCorrelationId());
        }
    }
    const auto recs = flush();
    // Three nodes launched three times. Records 0 to 2 are the first launch's kernel, copy and
    // memset, so i / 3 gives the launch.
    ASSERT_EQ(recs.size(), 9u);
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].corr_id, corrs[i / 3]);
        EXPECT_GT(recs[i].api_start_ns, 0) << "the graph launch's call";
        EXPECT_NE(recs[i].stack_id, 0u);
        EXPECT_EQ(recs[i].stack_id, recs[0].stack_id);
        // rfind from position 0 can match only at the start, so this checks that the path begins
        // with "step|" and leaves its last part open.
        EXPECT_EQ(NameText(recs[i].scope_prefix_id).rfind("step|", 0), 0u) << NameText(recs[i].scope_prefix_id);
    }
    EXPECT_EQ(recs[1].type, TraceType::Memcpy);
    EXPECT_EQ(recs[2].type, TraceType::Memset);
    EXPECT_EQ(pendingLaunches(), 0u) << "the entry lives until the launch's last record, no longer";
}

// A conditional node's bodies run as often as the device decides, so the
// graph's records cannot be counted: every kernel of its bodies keeps the
// launch's call, scope and stack, and the entry stays open.
TEST_F(Cuda13LaunchTest, GraphsWithConditionalNodesKeepTheLaunchForEveryBodyRecord) {
    const SimKernel k = regsBound();
    start({}, true, true);
    cudaGraph_t g = nullptr, body = nullptr;
    cudaGraphNode_t nk = nullptr, nc = nullptr, nb = nullptr;
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(device->graphCreate(&g), cudaSuccess);
    // The body is a graph of its own. It is not instantiated separately but reached through the
    // conditional node's `bodies`.
    ASSERT_EQ(device->graphCreate(&body), cudaSuccess);
    ASSERT_EQ(device->graphAddKernelNode(&nk, g, k, dim3(6), dim3(128)), cudaSuccess);
    SimulatedDevice::GraphNodeSpec cond;
    cond.type = CU_GRAPH_NODE_TYPE_CONDITIONAL;
    cond.bodies = [body] { return std::vector<cudaGraph_t>{body, body}; };  // a loop run twice
    ASSERT_EQ(device->graphAddNode(&nc, g, cond), cudaSuccess);
    // The body gets its kernel after the conditional node was added, but before the outer graph is
    // instantiated. Its grid of 2 tells its records from those of the outer kernel, whose grid is
    // 6.
    ASSERT_EQ(device->graphAddKernelNode(&nb, body, k, dim3(2), dim3(64)), cudaSuccess);
    ASSERT_EQ(device->graphInstantiate(&exec, g), cudaSuccess);
    std::vector<uint32_t> corrs;
    {
        ScopeStackGuard scopes({"step"});
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(device->graphLaunch(exec, nullptr, SimGraphLaunchApi::CudaGraphLaunch), 0);
            corrs.push_back(SimulatedDevice::lastRecordCorrelationId());
        }
    }
    const auto recs = flush();
    // Each launch gives one outer kernel and two runs of the body, so 3 records, and two launches
    // give 6. Counting only the nodes would suggest fewer.
    ASSERT_EQ(recs.size(), 6u);
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].corr_id, corrs[i / 3]);
        EXPECT_GT(recs[i].api_start_ns, 0) << "the graph launch's call";
        EXPECT_NE(recs[i].stack_id, 0u);
        EXPECT_EQ(recs[i].stack_id, recs[0].stack_id);
        EXPECT_EQ(NameText(recs[i].scope_prefix_id).rfind("step|", 0), 0u) << NameText(recs[i].scope_prefix_id);
    }
    EXPECT_EQ(recs[1].grid_x, 2) << "a body's kernel";
    EXPECT_GT(pendingLaunches(), 0u) << "an unknown count keeps the entries until tracing stops";
}

// A failed launch produces no record that could consume its entry, so the entry has to be gone by
// the time the call returns. One left behind would stay in the join table.
TEST_F(Cuda13LaunchTest, FailedLaunchesLeaveNoMetadataBehind) {
    struct Case {
        const char* what;
        SimLaunchApi api;
        const char* failing;  // injected op, or null for a bad shape
    };
    const Case cases[] = {
        {"runtime launch with a bad shape", SimLaunchApi::CudaLaunchKernel, nullptr},
        {"driver launch with a bad shape", SimLaunchApi::CuLaunchKernelEx, nullptr},
        {"nested driver launch fails", SimLaunchApi::CudaLaunchKernelExC, "cuLaunchKernelEx"},
        {"505 fails", SimLaunchApi::CudaLaunchKernelStub, "__cudaLaunchKernel"},
        {"cooperative driver launch fails", SimLaunchApi::CuLaunchCooperativeKernel,
         "cuLaunchCooperativeKernel"},
    };
    const SimKernel k = regsBound();
    for (const Behaviour& b : behaviours()) {
        start(b.cuda);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(b.what) + ": " + c.what);
            SimLaunch how;
            how.api = c.api;
            // 4096 threads exceed CUDA's limit of 1024 a block, so the launch itself is refused.
            // Cases with an injected failure use a valid block of 32, so that nothing but the
            // injection can make them fail.
            how.block = c.failing ? dim3(32) : dim3(4096);
            // The failure is tied to an operation's name. Naming cuLaunchKernelEx for a runtime
            // launch therefore fails the driver call nested in it, and the error has to travel out
            // through both.
            if (c.failing) device->failNext(c.failing, 719);
            EXPECT_NE(device->launch(k, how), 0);
            // Checked after each case and before any flush, so the entry must have been removed by
            // the failing call itself.
            EXPECT_EQ(pendingLaunches(), 0u);
        }
        // One flush after all the cases: none of the failed launches may have left a record.
        EXPECT_TRUE(flush().empty());
    }
}

// The launch still yields its record. With details off, has_details stays false and
// limiting_resource stays an empty string, even though the occupancy could be computed from the
// record's own resources.
TEST_F(Cuda13LaunchTest, WithoutDetailsNoShapeIsTakenFromTheRecord) {
    start({}, /*details=*/false);
    SimLaunch how;
    how.api = SimLaunchApi::CudaLaunchKernelStub;
    ASSERT_EQ(device->launch(regsBound(), how), 0);
    const auto recs = flush();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(recs[0].has_details);
    EXPECT_EQ(recs[0].limiting_resource[0], '\0');
}

TEST_F(Cuda13LaunchTest, OnlyTheConcurrentKernelKindIsEnabled) {
    // No launch is needed, as the kinds are enabled while the backend initialises and starts.
    start();
    EXPECT_TRUE(device->activityKindEnabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));
    EXPECT_FALSE(device->activityKindEnabled(CUPTI_ACTIVITY_KIND_KERNEL))
        << "kind 3 serialises every kernel of the application";
}

TEST_F(Cuda13LaunchTest, StacksEndAtTheApplicationsCallerNeverInOurFrames) {
    start({}, true, /*stacks=*/true);
    const SimKernel k = regsBound();
    // Covers a runtime launch, a stub launch and a direct driver launch, each of which may put
    // different library frames between the application and the callback.
    for (SimLaunchApi api : {SimLaunchApi::CudaLaunchKernel, SimLaunchApi::CudaLaunchKernelStub,
                             SimLaunchApi::CuLaunchKernelEx}) {
        ASSERT_EQ(app13::launchDirect(*device, k, api), 0);
    }
    const auto recs = flush();
    ASSERT_EQ(recs.size(), 3u);
    for (const ActivityRecord& r : recs) {
        SCOPED_TRACE(r.corr_id);
        const std::string stack = StackRegistry::instance().lookup(r.stack_id);
        // The full signature as the stack text spells it. Renaming launchDirect or changing its
        // parameters means changing this string too.
        const std::string caller =
            "app13::launchDirect(vexol::sim::SimulatedDevice&, vexol::sim::SimKernel const&, "
            "vexol::sim::SimLaunchApi)";
        // Must come first: for a shorter stack the subtraction below would wrap to a huge position
        // and substr would throw.
        ASSERT_GE(stack.size(), caller.size()) << stack;
        // The launching function is the last frame of the text, so nothing may follow its
        // signature.
        EXPECT_EQ(stack.substr(stack.size() - caller.size()), caller) << stack;
        EXPECT_EQ(stack.find("vexol::sim::SimulatedDevice::"), std::string::npos) << stack;
        EXPECT_EQ(stack.find("vexol::CuptiBackend"), std::string::npos) << stack;
    }
}

TEST_F(Cuda13LaunchTest, DeviceLimitsAreCachedAtContextCreationNotQueriedByTheCompletionPath) {
    start();
    EXPECT_EQ(device->callCount("cudaGetDeviceProperties"), 0u) << "CUDA is not queried before the program's context";
    SimLaunch how;
    how.api = SimLaunchApi::CudaLaunchKernelStub;  // occupancy computed on the completion path
    // No setDevice comes before this, so the launch itself creates the context, and that is what
    // triggers the single query.
    ASSERT_EQ(device->launch(regsBound(), how), 0);
    EXPECT_EQ(device->callCount("cudaGetDeviceProperties"), 1u) << "queried as the context was created";
    // The flush runs the completion path, which computes the occupancy. The count must still be 1
    // afterwards, so the figures came from the cache.
    ASSERT_EQ(flush().size(), 1u);
    EXPECT_EQ(device->callCount("cudaGetDeviceProperties"), 1u);
}

TEST_F(Cuda13LaunchTest, RefusedLegacyKindsPrintNoErrorLine) {
    ::testing::internal::CaptureStderr();
    // Capturing has to begin before start, because the kinds are requested, and any refusal
    // reported, inside it.
    start({}, true, false, /*debug=*/true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Debug output is a process-wide switch that start turned on here; left on, it would carry
    // over into the tests that follow.
    DebugLogger::setEnabled(false);
    EXPECT_FALSE(device->activityKindEnabled(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR));
    EXPECT_EQ(err.find("LEGACY"), std::string::npos) << err;
    EXPECT_EQ(err, "") << "status 38 for kind 14 is CUDA 13's expected answer";
}

TEST_F(Cuda13LaunchTest, ZeroOrUnfinishedTimesNeverGiveANegativeDurationOrAnEpochTime) {
    using Times = SimCudaBehaviour::KernelTimes;
    for (Times times : {Times::Real, Times::Zero, Times::Unfinished}) {
        SCOPED_TRACE(static_cast<int>(times));
        SimCudaBehaviour cuda;
        // Sets what the device reports as a kernel's start and end; the kernel itself is the same
        // in all three rounds.
        cuda.kernelTimes = times;
        start(cuda);
        SimKernel k = regsBound();
        k.durationNs = 5'000;
        // Taken before the launch, as a lower bound for any start time the record may show.
        const int64_t before = detail::GetTimestampNs();
        ASSERT_EQ(device->launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
        const auto recs = flush();
        ASSERT_EQ(recs.size(), 1u) << "the kernel is still recorded";
        // The 5000 ns of the kernel come through only with real times. In the other two rounds the
        // duration must be exactly 0, not a difference taken from missing times.
        EXPECT_EQ(recs[0].duration_ns, times == Times::Real ? 5'000 : 0);
        // One second of slack allows for the difference between the device's clock and the host's,
        // while a raw start of 0 would still fall far below the bound.
        EXPECT_GE(recs[0].start_ns, before - 1'000'000'000) << "never a time before the session";
        // Without a start from the device, the time of the launch call stands in, which keeps the
        // kernel in its place among the other records.
        if (times == Times::Zero) {
            EXPECT_EQ(recs[0].start_ns, recs[0].api_start_ns) << "unknown start: the launch's API entry";
        }
    }
}

}  // namespace
}  // namespace vexol
