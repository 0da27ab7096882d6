// The simulated device under concurrent use: launching threads, the worker
// completing full buffers, and flushing threads, all at once.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "sim/device/sim_test_util.h"
#include "sim/device/simulated_device.h"

namespace vexol::sim {
namespace {

using testing::ActivitySink;

struct CountingSubscriber {
    std::atomic<int> entries{0};
    std::atomic<int> exits{0};
    std::atomic<bool> unsubscribed{false};
    std::atomic<int> afterUnsubscribe{0};

    static void CUPTIAPI onCallback(void* userdata, CUpti_CallbackDomain domain, CUpti_CallbackId,
                                    const void* cbdata) {
        auto* self = static_cast<CountingSubscriber*>(userdata);
        if (self->unsubscribed.load()) self->afterUnsubscribe.fetch_add(1);
        if (domain != CUPTI_CB_DOMAIN_RUNTIME_API) return;
        auto* cb = static_cast<const CUpti_CallbackData*>(cbdata);
        (cb->callbackSite == CUPTI_API_ENTER ? self->entries : self->exits).fetch_add(1);
    }
};

TEST(SimulatedDeviceConcurrentTest, LaunchersWorkerAndFlushersLoseNoRecord) {
    SimulatedDevice sim;  // real-time clock
    auto& sink = ActivitySink::instance();
    sink.reset(&sim, 2048);  // a handful of records per buffer: the worker stays busy
    CountingSubscriber counter;
    CUpti_SubscriberHandle sub = nullptr;
    ASSERT_EQ(sim.subscribe(&sub, &CountingSubscriber::onCallback, &counter), CUPTI_SUCCESS);
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_DRIVER_API), CUPTI_SUCCESS);
    ASSERT_EQ(sim.activityRegisterCallbacks(&ActivitySink::request, &ActivitySink::complete), CUPTI_SUCCESS);
    for (auto kind : {CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL, CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMSET})
        ASSERT_EQ(sim.activityEnable(kind), CUPTI_SUCCESS);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::vector<std::set<uint32_t>> issued(kThreads);
    std::atomic<bool> done{false};

    std::thread flusher([&] {
        while (!done.load()) {
            EXPECT_EQ(sim.activityFlushAll(0), CUPTI_SUCCESS);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> launchers;
    for (int t = 0; t < kThreads; ++t) {
        launchers.emplace_back([&, t] {
            cudaStream_t stream = nullptr;
            ASSERT_EQ(sim.streamCreate(&stream), cudaSuccess);
            cudaEvent_t ev = nullptr;
            ASSERT_EQ(sim.eventCreate(&ev), cudaSuccess);
            SimKernel k{"k" + std::to_string(t), 32, 0, 0, 500};
            for (int i = 0; i < kPerThread; ++i) {
                switch (i % 3) {
                    case 0: ASSERT_EQ(sim.launchKernel(k, dim3(4), dim3(128), 0, stream), cudaSuccess); break;
                    case 1: ASSERT_EQ(sim.memcpyAsync(4096, cudaMemcpyHostToDevice, stream), cudaSuccess); break;
                    case 2: {
                        SimMemset ms;
                        ms.bytes = 256;
                        ms.async = true;
                        ms.stream = stream;
                        ASSERT_EQ(sim.memset(ms), cudaSuccess);
                        break;
                    }
                }
                issued[size_t(t)].insert(SimulatedDevice::lastRecordCorrelationId());
                if (i % 25 == 0) {
                    ASSERT_EQ(sim.eventRecord(ev, stream), cudaSuccess);
                    (void)sim.eventQuery(ev);
                }
            }
            ASSERT_EQ(sim.streamSynchronize(stream), cudaSuccess);
            ASSERT_EQ(sim.eventDestroy(ev), cudaSuccess);
            ASSERT_EQ(sim.streamDestroy(stream), cudaSuccess);
        });
    }
    for (auto& th : launchers) th.join();
    done.store(true);
    flusher.join();

    // A forced flush returns only after every record produced before it was
    // delivered, wherever its buffer was being completed.
    ASSERT_EQ(sim.activityFlushAll(1), CUPTI_SUCCESS);
    std::map<uint32_t, int> seen;
    for (auto& r : sink.all()) {
        uint32_t corr = 0;
        switch (r.kind) {
            case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: corr = r.as<CUpti_ActivityKernel10>().correlationId; break;
            case CUPTI_ACTIVITY_KIND_MEMCPY: corr = r.as<CUpti_ActivityMemcpy6>().correlationId; break;
            case CUPTI_ACTIVITY_KIND_MEMSET: corr = r.as<CUpti_ActivityMemset4>().correlationId; break;
            default: ADD_FAILURE() << "unexpected kind " << r.kind;
        }
        ++seen[corr];
    }
    size_t total = 0;
    for (auto& s : issued) {
        total += s.size();
        for (uint32_t corr : s) EXPECT_EQ(seen[corr], 1) << "correlation " << corr;
    }
    EXPECT_EQ(total, size_t(kThreads * kPerThread));
    EXPECT_EQ(seen.size(), total);
    // The flusher may steal every full buffer before the worker wakes, so
    // only the number of buffers that went round is certain.
    EXPECT_GT(sim.buffersCompleted(), 10u);
    EXPECT_EQ(sim.buffersRequested(), sim.buffersCompleted());
    EXPECT_EQ(counter.entries.load(), counter.exits.load());
    ASSERT_EQ(sim.unsubscribe(sub), CUPTI_SUCCESS);
    sink.reset(nullptr);
}

// As with CUPTI, unsubscribing stops new callbacks but does not wait for
// ones already running: each launcher may be inside one callback that began
// before the unsubscribe and sees the flag set, and no more than that.
TEST(SimulatedDeviceConcurrentTest, NoCallbackStartsAfterUnsubscribeReturns) {
    constexpr int kLaunchers = 3;
    SimulatedDevice sim;
    CountingSubscriber counter;
    CUpti_SubscriberHandle sub = nullptr;
    ASSERT_EQ(sim.subscribe(&sub, &CountingSubscriber::onCallback, &counter), CUPTI_SUCCESS);
    ASSERT_EQ(sim.enableDomain(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> launchesAfter{0};
    std::vector<std::thread> launchers;
    for (int t = 0; t < kLaunchers; ++t) {
        launchers.emplace_back([&] {
            SimKernel k{"k", 32, 0, 0, 1};
            while (!stop.load()) {
                ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(32)), cudaSuccess);
                if (counter.unsubscribed.load()) launchesAfter.fetch_add(1);
            }
        });
    }
    while (counter.entries.load() < 100) std::this_thread::yield();
    ASSERT_EQ(sim.unsubscribe(sub), CUPTI_SUCCESS);
    counter.unsubscribed.store(true);
    // Launches go on after the unsubscribe; however few a loaded machine
    // allows, each one would have called back.
    while (launchesAfter.load() < 100) std::this_thread::yield();
    stop.store(true);
    for (auto& th : launchers) th.join();
    EXPECT_LE(counter.afterUnsubscribe.load(), kLaunchers);
}

TEST(SimulatedDeviceConcurrentTest, DestructionReturnsPendingBuffersToTheirOwner) {
    auto& sink = ActivitySink::instance();
    {
        SimulatedDevice sim;
        sink.reset(&sim, 1024);
        ASSERT_EQ(sim.activityRegisterCallbacks(&ActivitySink::request, &ActivitySink::complete),
                  CUPTI_SUCCESS);
        ASSERT_EQ(sim.activityEnable(CUPTI_ACTIVITY_KIND_KERNEL), CUPTI_SUCCESS);
        SimKernel k;
        for (int i = 0; i < 50; ++i) ASSERT_EQ(sim.launchKernel(k, dim3(1), dim3(1)), cudaSuccess);
    }  // no flush: the destructor hands every buffer back (ASan would see a leak otherwise)
    EXPECT_EQ(sink.recordsOf(CUPTI_ACTIVITY_KIND_KERNEL).size(), 50u);
    sink.reset(nullptr);
}

}  // namespace
}  // namespace vexol::sim
