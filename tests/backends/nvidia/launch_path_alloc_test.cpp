// The launch path on the application's thread allocates nothing once warm
// and takes no lock that all launches share: a runtime launch with its
// nested driver launch, stacks on at a repeated call site, scopes open,
// joined by its kernel record in between.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/handler_test_util.h"
#include "backends/nvidia/kernel_launch_handler.h"
#include "backends/nvidia/mem_transfer_handler.h"
#include "support/fake_platform.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
// The mutexes the counted thread locked, by address (a fixed array: the
// count itself must not allocate).
constexpr int kMaxLocks = 64;
thread_local const void* t_locked[kMaxLocks];
thread_local int t_lockCount = 0;
}  // namespace

// The sanitizers intercept pthread_mutex_lock themselves: only the plain
// build counts locks.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VEXOL_COUNTS_LOCKS 1
extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (t_counting && t_lockCount < kMaxLocks) t_locked[t_lockCount++] = m;
    return next(m);
}
#endif

void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vexol {
namespace {

using testing::apiCall;
using testing::drainRing;
using testing::kernelRecord;
using testing::makeActive;
using testing::ScopeStackGuard;

__attribute__((noinline)) void launchOnce(CuptiBackend& backend, uint32_t corr, bool countIt) {
    // Each call has a slot of its own, the same at its entry and its exit.
    uint64_t runtimeSlot = 0;
    uint64_t driverSlot = 0;
    const auto callback = [&](CUpti_CallbackDomain domain, CUpti_CallbackId cbid, CUpti_ApiCallbackSite site,
                              uint32_t id, const char* fn) {
        CUpti_CallbackData d = apiCall(site, id, fn, "_Z6kernelPfi");
        d.correlationData = domain == CUPTI_CB_DOMAIN_RUNTIME_API ? &runtimeSlot : &driverSlot;
        t_counting = countIt;
        CuptiBackend::VexolCallback(&backend, domain, cbid, &d);
        t_counting = false;
    };
    callback(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_ENTER, corr, "cudaLaunchKernel");
    callback(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_ENTER, corr + 1, "cuLaunchKernel");
    callback(CUPTI_CB_DOMAIN_DRIVER_API, 307, CUPTI_API_EXIT, corr + 1, "cuLaunchKernel");
    callback(CUPTI_CB_DOMAIN_RUNTIME_API, 211, CUPTI_API_EXIT, corr, "cudaLaunchKernel");
}

TEST(LaunchPathAllocationTest, AWarmLaunchAllocatesNothingOnTheApplicationThread) {
    testing::FakePlatform fake;
    platform::setPlatform(&fake);
    drainRing();
    {
        CuptiBackend backend;
        auto kernels = std::make_shared<KernelLaunchHandler>(&backend);
        backend.RegisterHandler(kernels);
        backend.RegisterHandler(std::make_shared<MemTransferHandler>(&backend));
        MonitorOptions opts;
        opts.enable_stack_trace = true;
        opts.enable_kernel_details = true;
        makeActive(backend, opts);
        ScopeStackGuard scopes({"train", "step"});
        uint32_t corr = 10;
        long allocations = 0;
        int warmLaunches = 0;
        std::map<const void*, int> launchesLocking;  // mutex -> warm launches that locked it
        int mostLocksInALaunch = 0;
        for (int i = 0; i < 3000; ++i, corr += 2) {
            const bool warm = i >= 1000;
            t_allocations = 0;
            t_lockCount = 0;
            launchOnce(backend, corr, warm);
            allocations += t_allocations;
            if (warm) {
                ++warmLaunches;
                mostLocksInALaunch = std::max(mostLocksInALaunch, t_lockCount);
                std::sort(t_locked, t_locked + t_lockCount);
                for (int l = 0; l < t_lockCount; ++l) {
                    if (l == 0 || t_locked[l] != t_locked[l - 1]) ++launchesLocking[t_locked[l]];
                }
            }
            const CUpti_ActivityKernel10 k = kernelRecord(corr + 1, 1'000, 2'000, "_Z6kernelPfi");
            kernels->handleActivityRecord(reinterpret_cast<const CUpti_Activity*>(&k), 1'000, 0);
            drainRing();
        }
        EXPECT_EQ(allocations, 0);
#ifdef VEXOL_COUNTS_LOCKS
        // One shard's lock per launch, where its facts are stored (seen, so
        // the count works); no mutex is taken by more than the share of
        // launches one of the 64 shards gets.
        EXPECT_EQ(mostLocksInALaunch, 1);
        for (const auto& [mutex, launches] : launchesLocking) {
            EXPECT_LE(launches, warmLaunches / 16) << "a lock most launches take: " << mutex;
        }
#endif
        EXPECT_TRUE(backend.joins.empty());
        backend.active = false;
    }
    platform::setPlatform(nullptr);
}

}  // namespace
}  // namespace vexol
