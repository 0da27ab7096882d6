// The simulated runtime used from several threads at once, as training
// programs do: allocations, copies, launches, host functions and
// synchronisation on streams of their own, while a first-use module load and
// the host-work thread run.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Four workers drive one dynamically loaded runtime side by side, and the test passes if no call
// reports an error, no copied value differs and no host callback is lost. The main thread loads
// the library and registers one kernel before any worker starts. Workers share that kernel's stub
// and two atomic counters but keep streams and buffers of their own; the counters are read after
// the join.
constexpr const char* kVersionNode = "libcudart.so.13";

using RegisterFatBinary = void** (*)(void*);
using RegisterFunction = void (*)(void**, const char*, char*, const char*, int, uint3*, uint3*,
                                  dim3*, dim3*, int*);

TEST(CudartConcurrentTest, ThreadsShareOneRuntime) {
    const std::string path = std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto sym = [lib](const char* name) { return dlvsym(lib, name, kVersionNode); };
#define RT(name) reinterpret_cast<decltype(&::name)>(sym(#name))

    static int notAFatBinary[4] = {};
    static char stub = 0;
    void** module = reinterpret_cast<RegisterFatBinary>(sym("__cudaRegisterFatBinary"))(notAFatBinary);
    reinterpret_cast<RegisterFunction>(sym("__cudaRegisterFunction"))(
        module, &stub, nullptr, "_Z6sharedv", -1, nullptr, nullptr, nullptr, nullptr, nullptr);

    std::atomic<int> hostCalls{0};
    std::atomic<int> failures{0};
    constexpr int kThreads = 4, kRounds = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A failed call is counted and the round goes on, so the verdict falls to the main
            // thread after the join.
            auto check = [&](cudaError_t e) { if (e != cudaSuccess) failures.fetch_add(1); };
            cudaStream_t stream = nullptr;
            check(RT(cudaStreamCreateWithFlags)(&stream, t % 2 ? cudaStreamNonBlocking : cudaStreamDefault));
            // No thread index is -1, so in the first round a copy back that moved nothing shows as
            // a mismatch.
            std::vector<int> host(256, t), back(256, -1);
            for (int r = 0; r < kRounds; ++r) {
                void* dev = nullptr;
                check(RT(cudaMalloc)(&dev, host.size() * sizeof(int)));
                check(RT(cudaMemcpyAsync)(dev, host.data(), host.size() * sizeof(int),
                                          cudaMemcpyHostToDevice, stream));
                check(RT(cudaLaunchKernel)(&stub, dim3(1 + r), dim3(64), nullptr, 0, stream));
                check(RT(cudaLaunchHostFunc)(
                    stream, [](void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &hostCalls));
                check(RT(cudaMemcpyAsync)(back.data(), dev, back.size() * sizeof(int),
                                          cudaMemcpyDeviceToHost, stream));
                // The copies, the launch and the callback are queued work: back may be compared
                // and dev freed once the stream has drained.
                check(RT(cudaStreamSynchronize)(stream));
                if (back != host) failures.fetch_add(1);
                check(RT(cudaFree)(dev));
            }
            check(RT(cudaStreamDestroy)(stream));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // One callback per round and thread: 4 * 20 = 80.
    EXPECT_EQ(hostCalls.load(), kThreads * kRounds);
    EXPECT_EQ(RT(cudaDeviceSynchronize)(), cudaSuccess);
}

}  // namespace
