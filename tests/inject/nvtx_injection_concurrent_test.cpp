// NVTX ranges in a session the program opened itself: NVTX loads the
// injection library named by NVTX_INJECTION64_PATH at the first NVTX call of
// this process, and its ranges join the session as scopes.
#include <gtest/gtest.h>

#include <nvtx3/nvToolsExt.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "inject_test_util.h"
#include "sim/device/simulated_device.h"

namespace vexol {
namespace {

using test::num;
using test::ofType;
using test::readLines;
using test::str;

// Drives the NVTX C API against a simulated GPU and checks three results: the level each call
// returns, the thread's scope stack, and the records in the session's logs. The fixture opens a
// session before each test, and launched kernels show which scope path was current. Tests call
// shutdown() themselves before reading the logs, so the one in TearDown mostly follows an earlier
// one. Two tests close the fixture's session first, to see what ranges do without one.
class NvtxSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("NVTX_INJECTION64_PATH", VEXOL_INJECT_PATH, 1); }

    void SetUp() override {
        platform::setPlatform(&gpu_);
        InitOptions o;
        o.app_name = "nvtx";
        o.log_path = dir_.file("n.log");
        o.profiling_engine = ProfilingEngine::None;
        ASSERT_TRUE(init(o));
    }
    void TearDown() override {
        shutdown();
        // Scopes left open by a test that failed midway would otherwise prefix the paths of the
        // next test on this thread.
        getThreadScopeStack().clear();
        platform::setPlatform(nullptr);
    }

    void launch(const char* name) {
        sim::SimKernel k;
        k.name = name;
        gpu_.launchKernel(k, dim3(2), dim3(32));
    }
    // Each channel has its own file derived from log_path: "n.log" with channel "scope" is read
    // from "n.scope.log".
    std::string log(const char* channel) { return dir_.file(std::string("n.") + channel + ".log"); }

    test::TempDir dir_;
    sim::SimulatedDevice gpu_;
};

TEST_F(NvtxSessionTest, PushPopRangesNestWithScopedMonitorOnEachThread) {
    nvtxDomainHandle_t domain = nvtxDomainCreateA("net");
    // Asking for an existing name gives the same handle, so levels and tags belong to one domain
    // however often it is created.
    EXPECT_EQ(nvtxDomainCreateA("net"), domain);
    EXPECT_EQ(nvtxRangePushA("train"), 0);
    {
        ScopedMonitor epoch("epoch");
        // The level is 1 although this is the third scope on the thread: NVTX counts its own
        // pushes in the domain, and "epoch" came from ScopedMonitor.
        EXPECT_EQ(nvtxRangePushA("step"), 1);
        launch("k_step");
        std::thread other([&] {
            // A new thread starts at level 0 with an empty path, so nothing opened on the main
            // thread prefixes its scopes. The wide text must match the narrow literal expected in
            // the log.
            EXPECT_EQ(nvtxRangePushW(L"fwd\u00e9"), 0);
            nvtxEventAttributes_t a{};
            a.version = NVTX_VERSION;
            a.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
            a.messageType = NVTX_MESSAGE_TYPE_ASCII;
            a.message.ascii = "layer";
            EXPECT_EQ(nvtxDomainRangePushEx(domain, &a), 0) << "levels are scoped to the domain";
            launch("k_layer");
            EXPECT_EQ(nvtxDomainRangePop(domain), 0);
            EXPECT_EQ(nvtxDomainRangePop(domain), -1) << "no range of that domain is open";
            EXPECT_EQ(nvtxRangePop(), 0);
            EXPECT_TRUE(getThreadScopeStack().empty());
        });
        other.join();
        // Pop returns the level of the range it ended, here "step" at 1, which leaves train|epoch
        // for the next kernel.
        EXPECT_EQ(nvtxRangePop(), 1);
        launch("k_epoch");
    }
    EXPECT_EQ(nvtxRangePop(), 0);
    EXPECT_EQ(nvtxRangePop(), -1);
    EXPECT_TRUE(getThreadScopeStack().empty());
    shutdown();

    EXPECT_EQ(test::kernelScopes(log("device")),
              (std::multiset<std::string>{"train|epoch|step|k_step", "fwd\u00e9|layer|k_layer", "train|epoch|k_epoch"}));
    const auto scopes = readLines(log("scope"));
    std::multiset<std::string> begins;
    for (const auto& line : ofType(scopes, "scope_begin"))
        begins.insert(str(line, "user_scope") + " tag=" + str(line, "tag"));
    // The domain name goes into the tag and not into the path; default-domain ranges and the
    // ScopedMonitor scope have an empty tag.
    EXPECT_EQ(begins, (std::multiset<std::string>{"train tag=", "train|epoch tag=", "train|epoch|step tag=",
                                                  "fwd\u00e9 tag=", "fwd\u00e9|layer tag=net"}));
    // Three scopes on the main thread and two on the other. The two pops that returned -1 must add
    // no record.
    EXPECT_EQ(ofType(scopes, "scope_end").size(), 5u);
}

// Two domains interleaved on one thread: each keeps its own levels, and a
// range closed under a range of the other domain leaves the thread's scope
// path as itself, not as the innermost scope.
TEST_F(NvtxSessionTest, DomainsKeepTheirOwnLevelsAndInterleavedRangesCloseByIdentity) {
    nvtxDomainHandle_t lib = nvtxDomainCreateA("lib");
    auto pushLib = [&](const char* name) {
        nvtxEventAttributes_t a{};
        a.version = NVTX_VERSION;
        a.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
        a.messageType = NVTX_MESSAGE_TYPE_ASCII;
        a.message.ascii = name;
        return nvtxDomainRangePushEx(lib, &a);
    };
    EXPECT_EQ(nvtxRangePushA("A"), 0);
    EXPECT_EQ(pushLib("B"), 0);
    // The thread's stack goes from A, B to B. Removing the innermost scope instead would have
    // dropped B, which is still open in "lib".
    EXPECT_EQ(nvtxRangePop(), 0) << "ends A, the default domain's level-0 range";
    // Level 0 again, since the default domain has no open range once A is gone, even though B is
    // still on the stack.
    EXPECT_EQ(nvtxRangePushA("C"), 0);
    launch("k1");
    EXPECT_EQ(getThreadScopeStack(), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(pushLib("D"), 1);
    // The stack was B, C, D; taking C out of the middle leaves B, D, which is the path k2 gets.
    EXPECT_EQ(nvtxRangePop(), 0) << "ends C";
    launch("k2");
    // D was pushed at level 1 of "lib" and B at level 0, so the pops return 1, then 0, then -1
    // when none is left.
    EXPECT_EQ(nvtxDomainRangePop(lib), 1);
    EXPECT_EQ(nvtxDomainRangePop(lib), 0);
    EXPECT_EQ(nvtxDomainRangePop(lib), -1);
    EXPECT_TRUE(getThreadScopeStack().empty());
    shutdown();

    EXPECT_EQ(test::kernelScopes(log("device")), (std::multiset<std::string>{"B|C|k1", "B|D|k2"}));
    std::multiset<std::string> ends;
    for (const auto& line : ofType(readLines(log("scope")), "scope_end"))
        ends.insert(str(line, "user_scope") + " depth=" + std::to_string(num(line, "scope_depth")));
    // Each end carries its begin's path: B began inside A, D inside B and C.
    EXPECT_EQ(ends, (std::multiset<std::string>{"A depth=0", "A|B depth=1", "B|C depth=1", "B|C|D depth=2"}));
}

// Start/end ranges are matched by id, so any thread may end them. They are logged with their own
// name as the whole path and never appear on a scope stack.
TEST_F(NvtxSessionTest, StartEndRangesArePairsOutsideEveryThreadStack) {
    const nvtxRangeId_t id = nvtxRangeStartA("load");
    EXPECT_NE(id, 0u);
    launch("k_main");  // not inside "load": that range is nobody's scope
    nvtxDomainHandle_t domain = nvtxDomainCreateA("io");
    nvtxEventAttributes_t a{};
    a.version = NVTX_VERSION;
    a.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
    a.messageType = NVTX_MESSAGE_TYPE_REGISTERED;
    // The message is a registered handle instead of text, and the records must still show the
    // string behind it.
    a.message.registered = nvtxDomainRegisterStringA(domain, "prefetch");
    const nvtxRangeId_t other = nvtxDomainRangeStartEx(domain, &a);
    EXPECT_NE(other, id);
    // Joined within the same statement, so all three ends are done before the checks below.
    std::thread([&] {
        nvtxRangeEnd(id);
        nvtxDomainRangeEnd(domain, other);
        nvtxRangeEnd(id);  // ended twice: nothing more
    }).join();
    EXPECT_TRUE(getThreadScopeStack().empty());
    shutdown();

    // A kernel launched with no scope open is logged under "global".
    EXPECT_EQ(test::kernelScopes(log("device")), (std::multiset<std::string>{"global|k_main"}));
    const auto scopes = readLines(log("scope"));
    std::multiset<std::string> records;
    for (const auto& line : scopes) {
        const std::string type = str(line, "type");
        if (type != "scope_begin" && type != "scope_end") continue;
        EXPECT_EQ(num(line, "scope_depth"), 0);
        records.insert(type + " " + str(line, "user_scope") + " tag=" + str(line, "tag"));
    }
    // Being a multiset, this would show a second "scope_end load" if ending the same id twice were
    // recorded twice.
    EXPECT_EQ(records, (std::multiset<std::string>{"scope_begin load tag=", "scope_end load tag=",
                                                   "scope_begin prefetch tag=io", "scope_end prefetch tag=io"}));
}

TEST_F(NvtxSessionTest, MarksAndNamingAreAcceptedAndIgnored) {
    nvtxMarkA("mark");
    nvtxNameOsThreadA(1, "main");
    nvtxNameCategoryA(1, "cat");
    nvtxDomainDestroy(nvtxDomainCreateA("gone"));
    shutdown();
    const auto scopes = readLines(log("scope"));
    ASSERT_EQ(scopes.size(), 2u);  // init and shutdown
}

TEST_F(NvtxSessionTest, RangesOpenBeforeInitAreEnteredAtTheNextNvtxCall) {
    shutdown();
    // The push is still remembered on this thread, which is what lets a later session pick it up.
    nvtxRangePushA("run");  // no session: nothing recorded yet
    InitOptions o;
    o.log_path = dir_.file("late.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    // This call first enters the pending "run" and then "step", so the log has both begins in
    // nesting order and the kernel's path is run|step|k.
    nvtxRangePushA("step");
    launch("k");
    nvtxRangePop();
    nvtxRangePop();
    EXPECT_TRUE(getThreadScopeStack().empty());
    shutdown();
    EXPECT_EQ(test::kernelScopes(dir_.file("late.device.log")), (std::multiset<std::string>{"run|step|k"}));
    std::vector<std::string> order;
    for (const auto& line : readLines(dir_.file("late.scope.log")))
        if (str(line, "type") != "init" && str(line, "type") != "shutdown")
            order.push_back(str(line, "type") + " " + str(line, "user_scope"));
    EXPECT_EQ(order, (std::vector<std::string>{"scope_begin run", "scope_begin run|step", "scope_end run|step",
                                               "scope_end run"}));
}

TEST_F(NvtxSessionTest, WithoutASessionRangesRecordNothing) {
    shutdown();
    // Levels are counted even with no session open, so the program sees the same return values
    // either way.
    EXPECT_EQ(nvtxRangePushA("late"), 0);
    EXPECT_EQ(nvtxRangePop(), 0);
    nvtxRangeEnd(nvtxRangeStartA("late"));
    EXPECT_TRUE(getThreadScopeStack().empty());
    // The two lines are the init and shutdown records of the fixture's session; the ranges above
    // added none.
    EXPECT_EQ(readLines(log("scope")).size(), 2u);
}

}  // namespace
}  // namespace vexol
