// The simulated driver used from several threads at once, as JIT-compiling
// clients do: each thread loads modules (first use of their kernels adopts
// them into the runtime's registry), allocates, copies, launches on a stream
// of its own and unloads, while the others do the same.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cuda.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one simulated driver from four threads at once and checks that no call fails. The main
// thread opens the library, initializes it and retains the primary context. Each thread then makes
// that context current, creates its own stream and repeats 25 rounds of load, look up, allocate,
// copy, launch, synchronize, free and unload. The threads share the library handle, the context
// and an atomic failure counter, which is judged after the join.
constexpr const char* kPtx = R"(
.version 8.8
.target sm_90
.address_size 64
.global .align 4 .b8 counters[16];
.visible .entry work(.param .u64 out)
{
    .reg .b32 %r<4>;
    ret;
}
)";

TEST(DriverConcurrentTest, ThreadsShareOneDriver) {
    const std::string path = std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcuda.so.1";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
#define DRV(name) reinterpret_cast<decltype(&::name)>(dlsym(lib, #name))
    ASSERT_EQ(DRV(cuInit)(0), CUDA_SUCCESS);
    CUcontext ctx = nullptr;
    ASSERT_EQ(DRV(cuDevicePrimaryCtxRetain)(&ctx, 0), CUDA_SUCCESS);

    // A gtest ASSERT inside a thread would leave only that thread's lambda, so the threads count
    // failed calls here and the main thread checks the total.
    std::atomic<int> failures{0};
    constexpr int kThreads = 4, kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto check = [&](CUresult r) {
                if (r != CUDA_SUCCESS) failures.fetch_add(1);
            };
            check(DRV(cuCtxSetCurrent)(ctx));
            CUstream stream = nullptr;
            check(DRV(cuStreamCreate)(&stream, CU_STREAM_NON_BLOCKING));
            for (int i = 0; i < kRounds; ++i) {
                CUmodule module = nullptr;
                CUfunction work = nullptr;
                CUdeviceptr buffer = 0, counters = 0;
                size_t bytes = 0;
                check(DRV(cuModuleLoadData)(&module, kPtx));
                check(DRV(cuModuleGetFunction)(&work, module, "work"));
                check(DRV(cuModuleGetGlobal_v2)(&counters, &bytes, module, "counters"));
                check(DRV(cuMemAlloc_v2)(&buffer, 4096));
                // Declared inside the round, while both asynchronous copies use its storage: the
                // stream must be synchronized before the round ends and the vector is destroyed.
                std::vector<char> host(4096, char(i));
                check(DRV(cuMemcpyHtoDAsync_v2)(buffer, host.data(), host.size(), stream));
                // The global is 16 bytes and the count is in 32-bit words, so 16 / 4 = 4 words are
                // set.
                check(DRV(cuMemsetD32Async)(counters, 1, bytes / 4, stream));
                void* args[] = {&buffer};
                check(DRV(cuLaunchKernel)(work, 8, 1, 1, 128, 1, 1, 0, stream, args, nullptr));
                check(DRV(cuMemcpyDtoHAsync_v2)(host.data(), buffer, host.size(), stream));
                check(DRV(cuStreamSynchronize)(stream));
                check(DRV(cuMemFree_v2)(buffer));
                check(DRV(cuModuleUnload)(module));
            }
            check(DRV(cuStreamDestroy_v2)(stream));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DRV(cuDevicePrimaryCtxRelease_v2)(0), CUDA_SUCCESS);
#undef DRV
}

}  // namespace
