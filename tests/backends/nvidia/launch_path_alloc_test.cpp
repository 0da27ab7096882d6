// The launch path on the application's thread allocates nothing once warm:
// a runtime launch with its nested driver launch, stacks on at a repeated
// call site, scopes open, joined by its kernel record in between.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
}  // namespace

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
        for (int i = 0; i < 3000; ++i, corr += 2) {
            const bool warm = i >= 1000;
            t_allocations = 0;
            launchOnce(backend, corr, warm);
            allocations += t_allocations;
            const CUpti_ActivityKernel10 k = kernelRecord(corr + 1, 1'000, 2'000, "_Z6kernelPfi");
            kernels->handleActivityRecord(reinterpret_cast<const CUpti_Activity*>(&k), 1'000, 0);
            drainRing();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_TRUE(backend.joins.empty());
        backend.active = false;
    }
    platform::setPlatform(nullptr);
}

}  // namespace
}  // namespace vexol
