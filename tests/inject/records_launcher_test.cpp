// An unmodified CUDA program under vexol-run on the simulated stack (two
// devices): every runtime copy and memset kind inside an NVTX range, two
// NVTX domains interleaved around a kernel, and many small asynchronous
// copies. Each copy gets its scope and API times, and the domains their own
// paths. (The memory this costs is measured in bench/, not here.)
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "inject_test_util.h"

namespace vexol::test {
namespace {

#ifndef VEXOL_COPIES_PROBE_PATH
#define VEXOL_SIM_PATH ""
#define VEXOL_COPIES_PROBE_PATH ""
#endif

constexpr int kBulkCopies = 20000;

TEST(RecordsLauncherTest, EveryCopyKeepsItsScopeAndDomainsTheirOwnPaths) {
    if (std::string(VEXOL_COPIES_PROBE_PATH).empty()) GTEST_SKIP() << "built without nvcc or the simulated CUDA stack";
    TempDir dir;
    ChildProcess child({VEXOL_SIM_PATH, "--devices", "2", "--", VEXOL_RUN_PATH, "--log", dir.file("run.%p"),
                        "--engine", "none", "--", VEXOL_COPIES_PROBE_PATH, std::to_string(kBulkCopies)},
                       {});
    ASSERT_EQ(child.wait(), 0) << "the probe found a wrong NVTX level (3) or a failing call";
    const auto sets = fileSets(dir.path());
    ASSERT_EQ(sets.size(), 1u);
    const std::string prefix = *sets.begin();
    ASSERT_TRUE(completeFileSet(prefix));

    std::multiset<std::string> scopes;
    size_t bulk = 0, withoutApiTimes = 0;
    const auto lines = readLines(prefix + ".device.log");
    for (const auto& line : lines) {
        const std::string type = str(line, "type");
        if (type != "memcpy_event" && type != "memset_event") continue;
        if (num(line, "api_start_ns") <= 0 || num(line, "api_exit_ns") < num(line, "api_start_ns")) ++withoutApiTimes;
        const std::string scope = str(line, "user_scope");
        if (scope == "bulk|cudaMemcpyAsync") {
            ++bulk;
        } else {
            scopes.insert(scope);
        }
    }
    EXPECT_EQ(withoutApiTimes, 0u);
    EXPECT_EQ(bulk, size_t(kBulkCopies));
    EXPECT_EQ(scopes, (std::multiset<std::string>{
                          "copies|cudaMemcpy", "copies|cudaMemcpyAsync", "copies|cudaMemcpy2D",
                          "copies|cudaMemcpy2DAsync", "copies|cudaMemcpyToSymbol", "copies|cudaMemcpyFromSymbol",
                          "copies|cudaMemcpyToSymbolAsync", "copies|cudaMemcpyFromSymbolAsync",
                          "copies|cudaMemcpyPeer", "copies|cudaMemcpyPeerAsync", "copies|cudaMemset",
                          "copies|cudaMemsetAsync"}));
    EXPECT_EQ(kernelScopes(prefix + ".device.log"), (std::multiset<std::string>{"B|C|probe_between_domains"}));
}

}  // namespace
}  // namespace vexol::test
