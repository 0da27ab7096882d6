// fork() while another thread is inside the NVTX side of the injection
// library (creating domains, starting and ending ranges): the child finds its
// registries free. A range started before the fork and ended in the child
// gets a begin and an end in the child's own session.
#include <gtest/gtest.h>

#include <nvtx3/nvToolsExt.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "support/fork_with_threads.h"

namespace vexol {
namespace {

using test::ofType;
using test::readLines;
using test::str;

// Checks what a forked child can still do with NVTX state copied from its parent. One test forks
// repeatedly while a second thread keeps making NVTX calls; the other carries a range id over the
// fork into a session the child opens. Children answer through their exit status, so log contents
// are checked in the parent once both sessions are shut down.
class NvtxForkTest : public ::testing::Test {
protected:
    // Must be set before the process's first NVTX call, because NVTX looks for its injection
    // library only then.
    static void SetUpTestSuite() { ::setenv("NVTX_INJECTION64_PATH", VEXOL_INJECT_PATH, 1); }
    void SetUp() override { platform::setPlatform(&gpu_); }
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
    }

    testing::FakePlatform gpu_;
    test::TempDir dir_;
};

TEST_F(NvtxForkTest, ChildFindsTheRegistriesFreeWhateverOtherThreadsWereDoing) {
    VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    ASSERT_NE(nvtxDomainCreateA("parent"), nullptr);  // the library is loaded
    static constexpr const char* kNames[] = {"a", "b", "c", "d"};
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        // Cycling through four names means that from the fifth pass on, each create asks for a
        // name already used.
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            (void)nvtxDomainCreateA(kNames[i % 4]);
            nvtxRangeEnd(nvtxRangeStartA("busy"));
        }
    });
    for (int i = 0; i < 100; ++i) {
        // Only the forking thread exists in the child, so a lock held by the busy thread at that
        // moment would never be released there.
        const int status = testing::runInChild([] {
            if (nvtxDomainCreateA("child") == nullptr) return false;
            nvtxRangeEnd(nvtxRangeStartA("child"));
            return true;
        });
        if (status != 0) {
            ADD_FAILURE() << "child " << i << " ended with " << testing::childStatusText(status);
            // Leaves the loop, not the test: destroying a std::thread that is still joinable would
            // terminate the process.
            break;
        }
    }
    stop.store(true);
    busy.join();
}

TEST_F(NvtxForkTest, RangeStartedInTheParentIsPairedInTheChildsSession) {
    InitOptions o;
    o.log_path = dir_.file("parent.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    const nvtxRangeId_t id = nvtxRangeStartA("across");
    const std::string childBase = dir_.file("child.log");
    EXPECT_EQ(testing::runInChild([&] {
                  InitOptions c;
                  c.log_path = childBase;
                  c.profiling_engine = ProfilingEngine::None;
                  if (!init(c)) return false;
                  nvtxRangeEnd(id);
                  shutdown();
                  return true;
              }),
              0);
    // The child ended its own copy of the range, so here it is still open and gives the parent's
    // log its end.
    nvtxRangeEnd(id);
    shutdown();

    for (const char* base : {"child", "parent"}) {
        SCOPED_TRACE(base);
        const auto lines = readLines(dir_.file(std::string(base) + ".scope.log"));
        const auto begins = ofType(lines, "scope_begin");
        const auto ends = ofType(lines, "scope_end");
        ASSERT_EQ(begins.size(), 1u);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(str(begins[0], "name"), "across");
        EXPECT_EQ(str(begins[0], "session_id"), str(ends[0], "session_id"));
        // Comparing with the log's first record ties the pair to the session that owns this file,
        // so a child's begin carrying the parent's session id would fail.
        EXPECT_EQ(str(begins[0], "session_id"), str(lines[0], "session_id"));
    }
}

}  // namespace
}  // namespace vexol
