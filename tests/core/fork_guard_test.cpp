// fork() while another thread is inside the process-wide state our own
// threads share: the child must find every lock free and every structure
// whole, or its first use of it waits for ever. Each case keeps one such
// lock busy on a thread of the parent and forks repeatedly; the child uses
// the state under an alarm, so a child that hangs is killed and fails the
// case instead of the run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_utils.h"
#include "core/call_stack.h"
#include "session/monitor.h"
#include "core/ring_buffer.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "sim/device/simulated_device.h"
#include "support/fake_platform.h"
#include "support/fork_with_threads.h"

namespace vexol {
namespace {

constexpr int kForks = 40;

// A CUPTI that lets a backend subscribe (and nothing else), so that the
// backend's shutdown ends the subscription and waits for callbacks in flight.
class SubscribingCupti : public testing::FakePlatform {
public:
    CUptiResult subscribe(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc, void*) override {
        *subscriber = reinterpret_cast<CUpti_SubscriberHandle>(this);
        return CUPTI_SUCCESS;
    }
};

__attribute__((noinline)) uint64_t stackIdAtDepth(int depth) {
    if (depth > 0) {
        const uint64_t id = stackIdAtDepth(depth - 1);
        asm volatile("" ::: "memory");  // keeps the recursion a real call
        return id;
    }
    return CaptureCleanStackId(0);
}

using testing::childStatusText;
using testing::runInChild;

struct ForkCase {
    const char* name;
    std::function<void(int)> busy;   // one step of the parent's other thread
    std::function<bool()> child;     // what the child does with the state
};

class ForkGuardTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setPlatform(&gpu_); }
    void TearDown() override {
        sim_.holdCalls("cuptiActivityFlushAll", std::chrono::nanoseconds(0));
        shutdown();
        platform::setPlatform(nullptr);
    }

    // Forks `forks` times, `gap` apart; the first child that does not
    // succeed fails the test.
    static void forkRepeatedly(int forks, std::chrono::milliseconds gap, const std::function<bool()>& child) {
        for (int i = 0; i < forks; ++i) {
            const int status = runInChild(child);
            if (status != 0) {
                ADD_FAILURE() << "child " << i << " ended with " << childStatusText(status);
                return;
            }
            std::this_thread::sleep_for(gap);
        }
    }

    void forkWhileBusy(const ForkCase& c) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) c.busy(i);
        });
        forkRepeatedly(kForks, std::chrono::milliseconds(0), c.child);
        stop.store(true);
        busy.join();
    }

    // A session on the simulated device, whose CUPTI keeps every flush the
    // collector asks for open for `hold`, as a slow real one would.
    void openSessionHoldingFlushes(std::chrono::milliseconds hold) {
        platform::setPlatform(&sim_);
        InitOptions o;
        o.log_path = dir_.file("parent.log");
        o.profiling_engine = ProfilingEngine::None;
        ASSERT_TRUE(init(o));
        sim_.holdCalls("cuptiActivityFlushAll", hold);
    }

    testing::FakePlatform gpu_;
    sim::SimulatedDevice sim_;
    test::TempDir dir_;
};

TEST_F(ForkGuardTest, ChildFindsSharedStateUsableWhateverOtherThreadsHeldAtTheFork) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    const ForkCase cases[] = {
        {"stack cache: new and known stacks",
         [](int i) { (void)stackIdAtDepth(i % 24); },
         [] { return stackIdAtDepth(30) != 0; }},
        {"set-aside activity records",
         [](int) { (void)spilledActivityCount(); },
         [] { return spilledActivityCount() == 0; }},
        {"time base (never captured: every call locks)",
         [](int) { (void)captureCuptiTimeBase(); },
         [] {
             (void)captureCuptiTimeBase();
             return true;
         }},
        {"device limits of an uncached device",
         [](int) { (void)GetSMProps(1000); },
         [] { return GetSMProps(1000).warp_size == SmProps{}.warp_size; }},
        {"callbacks in flight: a backend's shutdown waits for them",
         [](int) { CuptiBackend::VexolCallback(nullptr, CUPTI_CB_DOMAIN_RUNTIME_API, 0, nullptr); },
         [] {
             SubscribingCupti cupti;
             platform::setPlatform(&cupti);
             MonitorOptions options;
             options.profiling_engine = ProfilingEngine::None;
             CuptiBackend backend;
             backend.initialize(options);
             backend.shutdown();
             return true;
         }},
    };
    for (const ForkCase& c : cases) forkWhileBusy(c);
}

// Our own threads call into the GPU libraries while a session runs (the
// collector flushes CUPTI every 100 ms), and such a library keeps a lock of
// its own during the call. However the forks fall, the child finds the
// library's lock free.
TEST_F(ForkGuardTest, ChildFindsTheGpuLibraryFreeWhateverOurThreadsWereDoingInIt) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    openSessionHoldingFlushes(std::chrono::milliseconds(30));
    // Spread over several flushes: about one fork in five would land inside one.
    forkRepeatedly(3 * kForks, std::chrono::milliseconds(3), [this] {
        uint64_t now = 0;
        return sim_.getTimestamp(&now) == CUPTI_SUCCESS;
    });
}

// The parent at work: its collector's flushes are held open, and an
// application thread launches kernels (so callbacks are in flight at any
// moment). A child that opens a session of its own, records a scope and
// shuts it down never hangs.
TEST_F(ForkGuardTest, ChildOpensASessionOfItsOwnWhileTheParentWorks) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    openSessionHoldingFlushes(std::chrono::milliseconds(20));
    std::atomic<bool> stop{false};
    std::thread launcher([&] {
        sim::SimKernel kernel;
        // In bursts: as fast as the launches go, the log would soon reach
        // its rotation size, whose compression the collector (and a fork
        // waiting for its flush) would then wait for.
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 256; ++i) sim_.launchKernel(kernel, dim3(1), dim3(32));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::string childBase = dir_.file("child.log");
    forkRepeatedly(kForks, std::chrono::milliseconds(3), [&childBase] {
        // The parent's device is the parent's: the child's session runs on
        // a GPU stack of its own.
        SubscribingCupti cupti;
        platform::setPlatform(&cupti);
        InitOptions c;
        c.log_path = childBase;
        c.profiling_engine = ProfilingEngine::None;
        if (!init(c)) return false;
        { ScopedMonitor scope("child"); }
        shutdown();
        return true;
    });
    stop.store(true);
    launcher.join();
}

// Records set aside in the parent belong to the parent's session: the child
// starts without them, and the parent keeps them.
TEST_F(ForkGuardTest, ChildStartsWithoutTheParentsSetAsideRecords) {
    ActivityRecord record;
    record.type = TraceType::Memcpy;
    while (g_monitorBuffer.tryPush(record)) {
    }
    ASSERT_TRUE(pushActivityRecord(record));  // no collector runs: set aside
    ASSERT_EQ(spilledActivityCount(), 1u);

    EXPECT_EQ(runInChild([] { return spilledActivityCount() == 0; }), 0);
    EXPECT_EQ(spilledActivityCount(), 1u);

    ActivityRecord out;
    while (g_monitorBuffer.pop(out)) {
    }
    flushSpilledActivity();
    while (g_monitorBuffer.pop(out)) {
    }
    EXPECT_EQ(spilledActivityCount(), 0u);
}

}  // namespace
}  // namespace vexol
