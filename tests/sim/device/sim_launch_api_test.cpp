// Every launch API of CUDA 13 and graph launches on the simulated device:
// each fires its own callback id with the toolkit's parameter block, the
// undocumented behaviours follow their switches, and every launch yields one
// kernel record with its correlation id.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/device/sim_test_util.h"
#include "sim/device/simulated_device.h"

namespace vexol::sim {
namespace {

using testing::ActivitySink;

// What a launch callback said, decoded per callback id from the generated
// meta headers' layouts.
struct Seen {
    // Needed along with cbid, because callback ids are numbered separately in each domain.
    CUpti_CallbackDomain domain;
    CUpti_CallbackId cbid;
    CUpti_ApiCallbackSite site;
    uint32_t corr;
    // Stay false when the callback carried a null pointer, as the switches for the stub launch can
    // make it do.
    bool hasParams = false;
    bool hasSymbol = false;
    // Which kind of pointer this is depends on the API: the host function's address, a kernel
    // handle or a driver function handle. It stays null for a callback whose parameters are not
    // decoded.
    const void* func = nullptr;
    unsigned gridX = 0, blockX = 0;
    size_t dynSmem = 0;
    // The call's slot (correlationData) and what it held when the callback
    // came; each entry then writes its own mark into it.
    const uint64_t* slot = nullptr;
    uint64_t slotValue = 0;
};

// The shift binds tighter than the bar, so the constant fills the upper half and the correlation
// id the lower: id 5 gives 0x5107510700000005. The mark is therefore never 0 and names the call
// that wrote it.
constexpr uint64_t slotMark(uint32_t corr) { return 0x51075107ull << 32 | corr; }

// Collects callbacks in arrival order. The tests index into seen by position, so they clear it
// before the launch they look at. The callback takes mu, so a thread that holds the lock must not
// call into the simulator where that could fire a callback.
struct Recorder {
    std::mutex mu;
    std::vector<Seen> seen;
    std::vector<std::pair<CUpti_CallbackId, CUpti_GraphData>> graphs;

    static void CUPTIAPI onCallback(void* user, CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                    const void* cbdata) {
        // The pointer given to subscribe in start(), which is the fixture's rec member.
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard lock(self->mu);
        // Resource callbacks carry a different structure in cbdata, so they must be handled, and
        // left, before the cast to CUpti_CallbackData below.
        if (domain == CUPTI_CB_DOMAIN_RESOURCE) {
            const auto* rd = static_cast<const CUpti_ResourceData*>(cbdata);
            // Relies on the graph ids forming one unbroken range. The graph data is copied,
            // because the descriptor is lent only for the length of the callback.
            if (cbid >= CUPTI_CBID_RESOURCE_GRAPH_CREATED && cbid <= CUPTI_CBID_RESOURCE_GRAPHNODE_CLONED &&
                rd->resourceDescriptor)
                self->graphs.emplace_back(cbid, *static_cast<const CUpti_GraphData*>(rd->resourceDescriptor));
            return;
        }
        const auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
        // Fills the first four members by position; the others keep their defaults.
        Seen s{domain, cbid, cb->callbackSite, cb->correlationId};
        s.slot = cb->correlationData;
        if (cb->correlationData != nullptr) {
            // The old value is read before the mark is written. The other way round, an entry
            // would record its own mark and the test could not see what the slot held.
            s.slotValue = *cb->correlationData;
            // Written at the entry only, so the value read at the exit shows whether the slot
            // survived the call in between.
            if (cb->callbackSite == CUPTI_API_ENTER) *cb->correlationData = slotMark(cb->correlationId);
        }
        s.hasParams = cb->functionParams != nullptr;
        s.hasSymbol = cb->symbolName != nullptr;
        const void* p = cb->functionParams;
        // The block has no type of its own, so domain and id together choose the cast. A wrong
        // pairing would read unrelated memory as a launch.
        if (p && domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
            switch (cbid) {
                case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
                case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_ptsz_v7000:
                case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_v9000:
                // The cooperative and ptsz variants are read through the plain launch's structure,
                // which works as long as their blocks have the same layout.
                case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchCooperativeKernel_ptsz_v9000: {
                    auto* q = static_cast<const cudaLaunchKernel_v7000_params*>(p);
                    s.func = q->func, s.gridX = q->gridDim.x, s.blockX = q->blockDim.x, s.dynSmem = q->sharedMem;
                    break;
                }
                case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_v11060:
                case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernelExC_ptsz_v11060: {
                    // This API passes the shape through a config pointer. The numbers are copied
                    // out now, because the pointed-to config need not outlive the call.
                    auto* q = static_cast<const cudaLaunchKernelExC_v11060_params*>(p);
                    s.func = q->func, s.gridX = q->config->gridDim.x, s.blockX = q->config->blockDim.x;
                    s.dynSmem = q->config->dynamicSmemBytes;
                    break;
                }
                case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
                case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_ptsz_v13000: {
                    // Here the kernel is named by its handle, not by the host function's address,
                    // which is the difference Func::Handle stands for in the table below.
                    auto* q = static_cast<const SimStubLaunchParams*>(p);
                    s.func = q->kernel, s.gridX = q->gridDim.x, s.blockX = q->blockDim.x, s.dynSmem = q->sharedMem;
                    break;
                }
                default: break;
            }
        } else if (p && domain == CUPTI_CB_DOMAIN_DRIVER_API) {
            switch (cbid) {
                case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel:
                case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel_ptsz: {
                    // The driver's block has separate integers for each dimension in place of a
                    // dim3, and names the kernel by its CUfunction.
                    auto* q = static_cast<const cuLaunchKernel_params*>(p);
                    s.func = q->f, s.gridX = q->gridDimX, s.blockX = q->blockDimX, s.dynSmem = q->sharedMemBytes;
                    break;
                }
                case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel:
                case CUPTI_DRIVER_TRACE_CBID_cuLaunchCooperativeKernel_ptsz: {
                    auto* q = static_cast<const cuLaunchCooperativeKernel_params*>(p);
                    s.func = q->f, s.gridX = q->gridDimX, s.blockX = q->blockDimX, s.dynSmem = q->sharedMemBytes;
                    break;
                }
                case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx:
                case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx_ptsz: {
                    // As with the runtime's ExC launch, the shape sits behind the config pointer,
                    // while the function is in the block itself.
                    auto* q = static_cast<const cuLaunchKernelEx_params*>(p);
                    s.func = q->f, s.gridX = q->config->gridDimX, s.blockX = q->config->blockDimX;
                    s.dynSmem = q->config->sharedMemBytes;
                    break;
                }
                // Other ids, such as graph launches, are still recorded below, just without a
                // decoded function or shape.
                default: break;
            }
        }
        self->seen.push_back(s);
    }
};

// Holds one simulated device with a subscriber and activity collection. A test calls start()
// itself, since many need their own behaviour switches, and may call it again for a fresh device.
// The recorder is not cleared by start(), so entries from an earlier device remain until the test
// clears them.
class SimLaunchApiTest : public ::testing::Test {
protected:
    // The switches are handed over when the device is built, so trying another setting means
    // another start(). A failed ASSERT in here leaves this helper, not the test that called it.
    void start(SimCudaBehaviour cuda = {}) {
        SimOptions o;
        // With a manual clock the simulated time does not follow the host's, so tests can compare
        // start times exactly.
        o.clock = ClockMode::Manual;
        o.cuda = cuda;
        sim = std::make_unique<SimulatedDevice>(std::vector<SimDeviceProps>{SimDeviceProps{}}, o);
        // The sink is a single shared instance and must be pointed at the new device before its
        // buffer functions are registered below.
        ActivitySink::instance().reset(sim.get());
        ASSERT_EQ(sim->subscribe(&sub, &Recorder::onCallback, &rec), CUPTI_SUCCESS);
        for (auto d : {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_CB_DOMAIN_RESOURCE})
            ASSERT_EQ(sim->enableDomain(1, sub, d), CUPTI_SUCCESS);
        ASSERT_EQ(sim->activityRegisterCallbacks(&ActivitySink::request, &ActivitySink::complete),
                  CUPTI_SUCCESS);
        ASSERT_EQ(sim->activityEnable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
    }
    // The sink outlives the fixture, so it is detached here, before the sim member is destroyed.
    void TearDown() override { ActivitySink::instance().reset(nullptr); }

    // Flushes first, because finished records sit in buffers until they are delivered to the sink.
    // Reads the concurrent kind only, so a test of the other kernel kind has to query the sink
    // directly.
    std::vector<CUpti_ActivityKernel10> kernelRecords() {
        EXPECT_EQ(sim->activityFlushAll(1), CUPTI_SUCCESS);
        std::vector<CUpti_ActivityKernel10> out;
        for (auto& r : ActivitySink::instance().recordsOf(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
            out.push_back(r.as<CUpti_ActivityKernel10>());
        return out;
    }

    std::unique_ptr<SimulatedDevice> sim;
    Recorder rec;
    CUpti_SubscriberHandle sub = nullptr;
};

// Host is the address of the SimKernel object, Handle what kernelHandle gives for it, Function
// what functionHandle gives, and None a callback without a parameter block.
enum class Func { Host, Handle, Function, None };

struct ApiCase {
    SimLaunchApi api;
    CUpti_CallbackDomain domain;
    CUpti_CallbackId cbid;
    // The driver launch expected inside a runtime launch. Zero also tells the test to expect two
    // callbacks and not four.
    CUpti_CallbackId nestedCbid;  // 0 for driver APIs
    Func func;                    // what the parameter block names the kernel by
};

// The ids are written as numbers, so they also check the constants that the simulator and the
// decoder above use. Several runtime APIs lead to the same driver call: 13, 211 and 505 all nest
// 307, and the ptsz forms 214 and 506 nest 442.
const ApiCase kApis[] = {
    {SimLaunchApi::CudaLaunch, CUPTI_CB_DOMAIN_RUNTIME_API, 13, 307, Func::None},
    {SimLaunchApi::CudaLaunchKernel, CUPTI_CB_DOMAIN_RUNTIME_API, 211, 307, Func::Host},
    {SimLaunchApi::CudaLaunchKernelPtsz, CUPTI_CB_DOMAIN_RUNTIME_API, 214, 442, Func::Host},
    {SimLaunchApi::CudaLaunchCooperativeKernel, CUPTI_CB_DOMAIN_RUNTIME_API, 269, 477, Func::Host},
    {SimLaunchApi::CudaLaunchCooperativeKernelPtsz, CUPTI_CB_DOMAIN_RUNTIME_API, 270, 478, Func::Host},
    {SimLaunchApi::CudaLaunchKernelExC, CUPTI_CB_DOMAIN_RUNTIME_API, 430, 652, Func::Host},
    {SimLaunchApi::CudaLaunchKernelExCPtsz, CUPTI_CB_DOMAIN_RUNTIME_API, 431, 653, Func::Host},
    {SimLaunchApi::CudaLaunchKernelStub, CUPTI_CB_DOMAIN_RUNTIME_API, 505, 307, Func::Handle},
    {SimLaunchApi::CudaLaunchKernelStubPtsz, CUPTI_CB_DOMAIN_RUNTIME_API, 506, 442, Func::Handle},
    {SimLaunchApi::CuLaunchKernel, CUPTI_CB_DOMAIN_DRIVER_API, 307, 0, Func::Function},
    {SimLaunchApi::CuLaunchKernelPtsz, CUPTI_CB_DOMAIN_DRIVER_API, 442, 0, Func::Function},
    {SimLaunchApi::CuLaunchCooperativeKernel, CUPTI_CB_DOMAIN_DRIVER_API, 477, 0, Func::Function},
    {SimLaunchApi::CuLaunchCooperativeKernelPtsz, CUPTI_CB_DOMAIN_DRIVER_API, 478, 0, Func::Function},
    {SimLaunchApi::CuLaunchKernelEx, CUPTI_CB_DOMAIN_DRIVER_API, 652, 0, Func::Function},
    {SimLaunchApi::CuLaunchKernelExPtsz, CUPTI_CB_DOMAIN_DRIVER_API, 653, 0, Func::Function},
};

TEST_F(SimLaunchApiTest, EveryLaunchApiFiresItsCallbackWithItsParameterBlockAndOneRecord) {
    start();
    SimKernel k{"k", 32, 0, 0, 1000};
    for (const ApiCase& c : kApis) {
        SCOPED_TRACE(c.cbid);
        // Cleared per launch, so that front() is the entry of the launch under test and back() its
        // exit.
        rec.seen.clear();
        SimLaunch how;
        how.api = c.api;
        how.grid = dim3(6);
        how.block = dim3(64);
        how.dynSmem = 256;
        ASSERT_EQ(sim->launch(k, how), 0);
        const uint32_t corr = SimulatedDevice::lastCorrelationId();
        // Two calls with an entry and an exit each make four callbacks. A direct driver launch has
        // just its own two.
        const size_t expected = c.nestedCbid ? 4 : 2;
        ASSERT_EQ(rec.seen.size(), expected);
        const Seen& outer = rec.seen.front();
        EXPECT_EQ(outer.domain, c.domain);
        EXPECT_EQ(outer.cbid, c.cbid);
        EXPECT_EQ(outer.corr, corr);
        EXPECT_EQ(rec.seen.back().cbid, c.cbid);
        EXPECT_EQ(rec.seen.back().site, CUPTI_API_EXIT);
        if (c.func == Func::None) {
            EXPECT_FALSE(outer.hasParams);
        } else {
            // The pointer must match the kind that the table names. The three differ for the same
            // kernel, so a block filled with the wrong one is caught.
            const void* want = c.func == Func::Host     ? static_cast<const void*>(&k)
                               : c.func == Func::Handle ? static_cast<const void*>(sim->kernelHandle(k))
                                                        : static_cast<const void*>(sim->functionHandle(k));
            EXPECT_EQ(outer.func, want);
            EXPECT_EQ(outer.gridX, 6u);
            EXPECT_EQ(outer.blockX, 64u);
            EXPECT_EQ(outer.dynSmem, 256u);
        }
        // The driver call runs inside the runtime call, so its entry comes second. It names the
        // kernel by function handle whatever the outer API used, and the kernel record carries its
        // id, not the outer one.
        if (c.nestedCbid) {
            const Seen& inner = rec.seen[1];
            EXPECT_EQ(inner.domain, CUPTI_CB_DOMAIN_DRIVER_API);
            EXPECT_EQ(inner.cbid, c.nestedCbid);
            EXPECT_NE(inner.corr, corr) << "the driver launch has an id of its own";
            EXPECT_EQ(inner.corr, SimulatedDevice::lastRecordCorrelationId());
            EXPECT_EQ(inner.func, static_cast<const void*>(sim->functionHandle(k)));
            EXPECT_EQ(inner.gridX, 6u);
        }
    }
    // Checked once after the loop: 15 launches must leave exactly 15 records. The first API is
    // included, although its callback has no parameter block to take a shape from.
    auto records = kernelRecords();
    ASSERT_EQ(records.size(), std::size(kApis));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].gridX, 6);
        EXPECT_EQ(records[i].blockX, 64);
        EXPECT_EQ(records[i].dynamicSharedMemory, 256);
        // Zero marks a kernel that was not launched through a graph.
        EXPECT_EQ(records[i].graphId, 0u);
    }
}

// Each call has a slot of its own, the same at its entry and its exit: a
// runtime launch's and the driver launch's inside it differ, and what an
// entry wrote is what its exit finds. What the slot holds at the entry is
// left undefined by the header: a switch (0, or a leftover value).
TEST_F(SimLaunchApiTest, EveryCallHasItsOwnSlotFromEntryToExit) {
    for (const bool zero : {false, true}) {
        SCOPED_TRACE(zero);
        SimCudaBehaviour cuda;
        cuda.correlationDataZeroAtEntry = zero;
        start(cuda);
        SimKernel k{"k", 32, 0, 0, 1000};
        // The second launch shows that a slot does not simply carry over what the first one left
        // in it.
        for (int launch = 0; launch < 2; ++launch) {
            rec.seen.clear();
            SimLaunch how;
            how.api = SimLaunchApi::CudaLaunchKernel;
            ASSERT_EQ(sim->launch(k, how), 0);
            ASSERT_EQ(rec.seen.size(), 4u);  // runtime entry, driver entry, driver exit, runtime exit
            const Seen& rtEnter = rec.seen[0];
            const Seen& drvEnter = rec.seen[1];
            const Seen& drvExit = rec.seen[2];
            const Seen& rtExit = rec.seen[3];
            ASSERT_NE(rtEnter.slot, nullptr);
            // With one shared slot, the driver's entry would overwrite the runtime's mark before
            // the runtime's exit could read it.
            EXPECT_NE(rtEnter.slot, drvEnter.slot);
            EXPECT_EQ(rtEnter.slot, rtExit.slot);
            EXPECT_EQ(drvEnter.slot, drvExit.slot);
            // The mark contains the entry's correlation id, so this also proves that the value
            // came from this very call.
            EXPECT_EQ(rtExit.slotValue, slotMark(rtEnter.corr));
            EXPECT_EQ(drvExit.slotValue, slotMark(drvEnter.corr));
            if (zero) {
                EXPECT_EQ(rtEnter.slotValue, 0u);
                EXPECT_EQ(drvEnter.slotValue, 0u);
            } else {
                // Not 0, and not what an earlier call left there.
                EXPECT_NE(rtEnter.slotValue, 0u);
                EXPECT_NE(rtEnter.slotValue, drvEnter.slotValue);
            }
        }
    }
}

TEST_F(SimLaunchApiTest, UndocumentedBehavioursFollowTheirSwitches) {
    struct Case {
        const char* what;
        SimCudaBehaviour cuda;
        size_t callbacks;        // for one 505 launch
        bool params, symbol, sharedCorr;
    };
    // With all three switches off, the callbacks shrink to the bare entry and exit of the stub
    // launch.
    SimCudaBehaviour quiet;
    quiet.nestedDriverCallbacks = false;
    quiet.stubLaunchParams = false;
    quiet.stubLaunchSymbolName = false;
    SimCudaBehaviour sharedIds;
    sharedIds.nestedDriverSharesCorrelation = true;
    const Case cases[] = {
        {"defaults", SimCudaBehaviour{}, 4, true, true, false},
        {"no nested driver callback, no params, no symbol", quiet, 2, false, false, false},
        {"nested driver call sharing the runtime call's correlation id", sharedIds, 4, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.cuda);
        // The recorder still holds the callbacks of the previous case, since start() replaces the
        // device but not rec.
        rec.seen.clear();
        SimKernel k{"k"};
        SimLaunch how;
        how.api = SimLaunchApi::CudaLaunchKernelStub;
        ASSERT_EQ(sim->launch(k, how), 0);
        ASSERT_EQ(rec.seen.size(), c.callbacks);
        EXPECT_EQ(rec.seen[0].hasParams, c.params);
        EXPECT_EQ(rec.seen[0].hasSymbol, c.symbol);
        // Without the nested driver call, index 1 is the runtime call's own exit. Its id would
        // always match, so the comparison is made only when there are four callbacks.
        if (c.callbacks == 4) EXPECT_EQ(rec.seen[1].corr == rec.seen[0].corr, c.sharedCorr);
        EXPECT_EQ(kernelRecords().size(), 1u) << "the kernel runs whatever the callbacks say";
    }
}

// launch() returns a plain int, because the status is a cudaError_t or a CUresult depending on the
// API. The same bad block size must give each API's own code, and neither attempt may leave a
// kernel record.
TEST_F(SimLaunchApiTest, InvalidShapesFailWithEachApisOwnStatus) {
    start();
    SimKernel k{"k"};
    SimLaunch how;
    how.block = dim3(4096);
    how.api = SimLaunchApi::CudaLaunchKernelExC;
    EXPECT_EQ(sim->launch(k, how), int(cudaErrorInvalidConfiguration));
    how.api = SimLaunchApi::CuLaunchKernelEx;
    EXPECT_EQ(sim->launch(k, how), int(CUDA_ERROR_INVALID_VALUE));
    EXPECT_TRUE(kernelRecords().empty());
}

// The runtime query takes the host address or the kernel handle and refuses a driver function. The
// driver query takes the function or the kernel handle and refuses the host address.
TEST_F(SimLaunchApiTest, OccupancyQueriesAcceptOnlyTheirOwnHandles) {
    start();
    SimKernel k{"k", 64};
    // Nothing is launched in this test, so the kernel is made known to the device explicitly.
    sim->registerKernel(k);
    int blocks = -1;
    EXPECT_EQ(sim->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, &k, 128, 0), cudaSuccess);
    EXPECT_EQ(blocks, 8);
    // Reset, so that the 8 checked next cannot be left over from the query before.
    blocks = -1;
    EXPECT_EQ(sim->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, sim->kernelHandle(k), 128, 0),
              cudaSuccess);
    EXPECT_EQ(blocks, 8);
    EXPECT_EQ(sim->occupancyMaxActiveBlocksPerMultiprocessor(&blocks, sim->functionHandle(k), 128, 0),
              cudaErrorInvalidDeviceFunction);
    blocks = -1;
    EXPECT_EQ(sim->driverOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, sim->functionHandle(k), 128, 0),
              CUDA_SUCCESS);
    EXPECT_EQ(blocks, 8);
    // The cast is needed because the driver's signature takes a CUfunction. It changes only the
    // type, and the driver query must recognise the handle behind it.
    EXPECT_EQ(sim->driverOccupancyMaxActiveBlocksPerMultiprocessor(
                  &blocks, reinterpret_cast<CUfunction>(sim->kernelHandle(k)), 128, 0),
              CUDA_SUCCESS);
    EXPECT_EQ(sim->driverOccupancyMaxActiveBlocksPerMultiprocessor(
                  &blocks, reinterpret_cast<CUfunction>(&k), 128, 0),
              CUDA_ERROR_INVALID_HANDLE);
    // The host address and the handle must lead to the same kernel entry, not to two equal ones.
    EXPECT_EQ(sim->kernelFor(sim->kernelHandle(k)), sim->kernelFor(&k));
    EXPECT_EQ(sim->kernelFor(sim->functionHandle(k))->name, "k");
}

TEST_F(SimLaunchApiTest, GraphLaunchesRunEveryNodeUnderTheLaunchsCorrelationId) {
    // Runs in parallel with cbids below: entry i of one belongs to entry i of the other.
    const SimGraphLaunchApi apis[] = {SimGraphLaunchApi::CudaGraphLaunch, SimGraphLaunchApi::CudaGraphLaunchPtsz,
                                      SimGraphLaunchApi::CuGraphLaunch, SimGraphLaunchApi::CuGraphLaunchPtsz};
    const CUpti_CallbackId cbids[] = {311, 312, 514, 515};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cbids[i]);
        start();
        // The two nodes get different shapes, so that the records can be told apart at the end.
        SimKernel a{"a", 32, 0, 0, 100}, b{"b", 32, 0, 0, 100};
        cudaGraph_t g = nullptr;
        ASSERT_EQ(sim->graphCreate(&g), cudaSuccess);
        cudaGraphNode_t na = nullptr, nb = nullptr;
        ASSERT_EQ(sim->graphAddKernelNode(&na, g, a, dim3(2), dim3(32)), cudaSuccess);
        ASSERT_EQ(sim->graphAddKernelNode(&nb, g, b, dim3(3), dim3(64), 128), cudaSuccess);
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(sim->graphInstantiate(&exec, g), cudaSuccess);
        {
            // The braces release the lock before graphLaunch. Its callbacks take the same mutex on
            // entry, and holding it here would block them for good.
            std::lock_guard lock(rec.mu);
            std::vector<CUpti_CallbackId> ids;
            for (auto& [id, data] : rec.graphs) ids.push_back(id);
            // One graph created (9), its two nodes created (13), both cloned on instantiation
            // (20), then the executable graph created (18). The next two lines index into this
            // order: entry 3 is the clone of the first node and entry 5 the executable.
            EXPECT_EQ(ids, (std::vector<CUpti_CallbackId>{9, 13, 13, 20, 20, 18}));
            EXPECT_EQ(rec.graphs[3].second.originalNode, reinterpret_cast<CUgraphNode>(na));
            EXPECT_EQ(rec.graphs[5].second.graphExec, reinterpret_cast<CUgraphExec>(exec));
        }
        rec.seen.clear();
        ASSERT_EQ(sim->graphLaunch(exec, nullptr, apis[i]), 0);
        // The id that kernel records carry. It is fetched separately from lastCorrelationId, which
        // names the outer call, because a runtime launch can contain a driver call with its own
        // id.
        const uint32_t corr = SimulatedDevice::lastRecordCorrelationId();
        ASSERT_FALSE(rec.seen.empty());
        EXPECT_EQ(rec.seen.front().cbid, cbids[i]);
        EXPECT_EQ(rec.seen.front().corr, SimulatedDevice::lastCorrelationId());
        auto records = kernelRecords();
        ASSERT_EQ(records.size(), 2u);
        // Instantiation copies the nodes, and the records name the copies. Someone who knows only
        // the original nodes has to go through originalNode of the clone callback to match them.
        const auto clones = sim->graphExecNodes(exec);
        ASSERT_EQ(clones.size(), 2u);
        for (size_t n = 0; n < 2; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(records[n].correlationId, corr);
            EXPECT_EQ(records[n].graphId, sim->graphExecId(exec));
            EXPECT_EQ(records[n].graphNodeId, sim->graphNodeId(clones[n]));
            EXPECT_NE(records[n].graphNodeId, sim->graphNodeId(n == 0 ? na : nb));
        }
        // The second record is node b, so records follow the order in which the nodes were added.
        EXPECT_EQ(records[1].gridX, 3);
        EXPECT_EQ(records[1].dynamicSharedMemory, 128);
        // The executable and the graph are destroyed before the lock is taken, as their callbacks
        // would need it.
        EXPECT_EQ(sim->graphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(sim->graphDestroy(g), cudaSuccess);
        std::lock_guard lock(rec.mu);
        // Left in place, these entries would shift the next round's id list and the fixed indexes
        // into it.
        rec.graphs.clear();
    }
}

TEST_F(SimLaunchApiTest, KernelKindSerialisesKernelsConcurrentKindDoesNot) {
    for (CUpti_ActivityKind kind : {CUPTI_ACTIVITY_KIND_KERNEL, CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL}) {
        SCOPED_TRACE(int(kind));
        start();
        // start() has already enabled the concurrent kind. Turning it off first leaves the kind
        // under test as the only kernel kind in both rounds.
        ASSERT_EQ(sim->activityDisable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
        ASSERT_EQ(sim->activityEnable(kind), CUPTI_SUCCESS);
        // Two streams are needed, because kernels in one stream run one after the other under
        // either kind.
        cudaStream_t a = nullptr, b = nullptr;
        ASSERT_EQ(sim->streamCreate(&a), cudaSuccess);
        ASSERT_EQ(sim->streamCreate(&b), cudaSuccess);
        SimKernel k{"k", 32, 0, 0, 1000};
        ASSERT_EQ(sim->launchKernel(k, dim3(1), dim3(32), 0, a), cudaSuccess);
        ASSERT_EQ(sim->launchKernel(k, dim3(1), dim3(32), 0, b), cudaSuccess);
        ASSERT_EQ(sim->activityFlushAll(1), CUPTI_SUCCESS);
        auto recs = ActivitySink::instance().recordsOf(kind);
        ASSERT_EQ(recs.size(), 2u);
        const auto first = recs[0].as<CUpti_ActivityKernel10>();
        const auto second = recs[1].as<CUpti_ActivityKernel10>();
        if (kind == CUPTI_ACTIVITY_KIND_KERNEL) {
            // Starting exactly when the first one ends is allowed; only an overlap is not.
            EXPECT_GE(second.start, first.end) << "kind 3 serialises all kernels";
        } else {
            // Equality can be demanded because the manual clock does not move between the two
            // launches.
            EXPECT_EQ(second.start, first.start) << "two streams run side by side";
        }
    }
}

}  // namespace
}  // namespace vexol::sim
