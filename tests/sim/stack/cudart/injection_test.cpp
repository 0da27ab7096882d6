// The driver's injection entry, as the simulated runtime emulates it: the
// library named by CUDA_INJECTION64_PATH is loaded at the first initialising
// runtime call and its InitializeInjection called once per process, even
// when it calls back into the runtime (refused: CUDA is not initialised
// yet) or several threads start at once. Run in both settings of
// VEXOL_SIM_LENIENT_INIT.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CudartInjectionTest, FirstInitialisingCallRunsTheEntryOncePerProcess) {
    ASSERT_EQ(setenv("CUDA_INJECTION64_PATH", VEXOL_COUNT_INJECTION_LIB, 1), 0);
    const std::string path = std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcudart.so.13";
    void* runtime = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(runtime, nullptr) << dlerror();

    // Calls that do not initialise CUDA leave the tool unloaded.
    auto errorString = reinterpret_cast<decltype(&cudaGetErrorString)>(
        dlvsym(runtime, "cudaGetErrorString", "libcudart.so.13"));
    auto runtimeVersion = reinterpret_cast<decltype(&cudaRuntimeGetVersion)>(
        dlvsym(runtime, "cudaRuntimeGetVersion", "libcudart.so.13"));
    int version = 0;
    ASSERT_EQ(runtimeVersion(&version), cudaSuccess);
    EXPECT_EQ(version, 13000);
    EXPECT_STREQ(errorString(cudaSuccess), "no error");
    EXPECT_EQ(dlopen(VEXOL_COUNT_INJECTION_LIB, RTLD_NOW | RTLD_NOLOAD), nullptr);

    auto count = reinterpret_cast<decltype(&cudaGetDeviceCount)>(
        dlvsym(runtime, "cudaGetDeviceCount", "libcudart.so.13"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([count] {
            int n = 0;
            EXPECT_EQ(count(&n), cudaSuccess);
            EXPECT_EQ(n, 1);
        });
    for (auto& t : threads) t.join();
    int n = 0;
    EXPECT_EQ(count(&n), cudaSuccess);

    void* tool = dlopen(VEXOL_COUNT_INJECTION_LIB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(tool, nullptr) << "the injected library was not loaded";
    auto calls = reinterpret_cast<int (*)()>(dlsym(tool, "countInjectionCalls"));
    auto nestedStatus = reinterpret_cast<int (*)()>(dlsym(tool, "countInjectionNestedStatus"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 1);
    // Its own runtime call, made from inside InitializeInjection, is refused
    // as "not initialised": nothing promises a tool the runtime there
    // (VEXOL_SIM_LENIENT_INIT=1 lets it through).
    const char* lenient = std::getenv("VEXOL_SIM_LENIENT_INIT");
    const bool lets = lenient != nullptr && std::string(lenient) == "1";
    EXPECT_EQ(nestedStatus(), int(lets ? cudaSuccess : cudaErrorInitializationError));
}

}  // namespace
