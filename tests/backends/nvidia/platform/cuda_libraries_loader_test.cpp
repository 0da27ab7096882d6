// The CUDA libraries found through the real dynamic loader, on the simulated
// stack's libcudart.so.13 and libcupti.so.13 (same sonames as CUDA's): the
// copies the process already has are the ones used, and the process ends up
// with one CUPTI.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "backends/nvidia/platform/cuda_libraries.h"

namespace vexol::platform {
namespace {

const std::string kStack = VEXOL_SIM_STACK_LIB_DIR;

// Distinct files named libcupti.so.13 mapped into this process.
std::set<std::string> mappedCuptis() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find("/libcupti.so.13") != std::string::npos) {
            files.insert(line.substr(slash));
        }
    }
    return files;
}

// The runtime the application loaded brings its CUPTI: the one beside it,
// and no other is mapped.
TEST(CudaLibrariesLoader, CuptiComesFromBesideTheApplicationsRuntime) {
    void* runtime = dlopen((kStack + "/libcudart.so.13").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(runtime, nullptr) << dlerror();
    const CudaLibraries found = findCudaLibraries(systemOpener(), {});
    EXPECT_EQ(found.runtimeLibrary.handle, runtime);
    EXPECT_EQ(found.runtimeLibrary.path, kStack + "/libcudart.so.13");
    EXPECT_EQ(found.cuptiLibrary.path, kStack + "/libcupti.so.13");
    EXPECT_NE(found.runtime.cudaGetDeviceCount, nullptr);
    EXPECT_NE(found.cupti.cuptiSubscribe, nullptr);
    EXPECT_EQ(mappedCuptis(), std::set<std::string>{kStack + "/libcupti.so.13"});
}

// A CUPTI the process loaded from anywhere is the one used, even with a
// runtime and another CUPTI on the loader's path.
TEST(CudaLibrariesLoader, TheLoadedCuptiIsUsed) {
    void* cupti = dlopen((kStack + "/libcupti.so.13").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(cupti, nullptr) << dlerror();
    const CudaLibraries found = findCudaLibraries(systemOpener(), {});
    EXPECT_EQ(found.cuptiLibrary.handle, cupti);
    EXPECT_EQ(found.cuptiLibrary.tried.front(), "already loaded by the process: found " + kStack + "/libcupti.so.13");
    EXPECT_EQ(mappedCuptis().size(), 1u);
}

}  // namespace
}  // namespace vexol::platform
