// Call-stack capture, frame naming and cleaning.

#include "core/call_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/stack_registry.h"

// Frames with external linkage, so that backtrace_symbols can name them.
namespace stacktest {

struct Out {
    std::string text;
};

__attribute__((noinline)) void innerFrame(Out& out) {
    out.text = vexol::core::GetCallStack(1);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}

__attribute__((noinline)) void outerFrame(Out& out) {
    innerFrame(out);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) uint64_t captureHere() {
    uint64_t id = vexol::CaptureCleanStackId(1);
    asm volatile("" ::: "memory");
    return id;
}

__attribute__((noinline)) uint64_t captureFromA() {
    uint64_t id = captureHere();
    asm volatile("" ::: "memory");
    return id;
}

__attribute__((noinline)) uint64_t captureFromB() {
    uint64_t id = captureHere();
    asm volatile("" ::: "memory");
    return id;
}

}  // namespace stacktest

namespace vexol {
namespace {

TEST(CleanCallStack, Rules) {
    struct Case {
        const char* raw;
        const char* cleaned;
    };
    const Case cases[] = {
        {"main|run()|__device_stub__Z6kernelPf(float*)|cudaLaunchKernel", "main|run()"},
        {"__device_stub__Z1kv()|main", "global"},
        {"main|helper()|__cudaLaunch|x", "main|helper()"},
        {"main|a()|_cudaGetProcAddress|b()", "main|a()"},
        {"main|a()|libcupti_dispatch|b()", "main|a()"},
        {"main|my_driver_loop()|b()", "main"},  // a user frame naming "driver" ends the walk
        {"invoke_main|__scrt_common_main_seh|mainCRTStartup|__scrt_common_main|main", "main"},
        {"main|std::_Function_handler<void ()>::_M_invoke|std::invoke<f>|std::__invoke_impl|f()",
         "main|f()"},
        {"main|vexol::monitor::wrap()|f()", "main|f()"},
        {"main|`anonymous'::<lambda_1>::operator()|f()", "main|lambda|f()"},
        {"main|run()::{lambda()#1}::operator()() const|f()", "main|lambda|f()"},
        {"unknown", "unknown"},
        {"", "global"},
        {"main||f()", "main||f()"},
        {"Main|DRIVER|Cupti", "Main|DRIVER|Cupti"},  // matching is case-sensitive
        // Libraries, not names, cut CUDA's machinery (CaptureCleanStackId):
        // a user's namespace that looks like ours is the user's.
        {"main|my::vexol::sim::f()|vexol::sim::g()", "main|my::vexol::sim::f()|vexol::sim::g()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(CleanCallStack(c.raw), c.cleaned);
    }
}

TEST(CleanCallStack, MachineryIsToldByLibrary) {
    struct Case {
        const char* path;
        bool machinery;
    };
    const Case cases[] = {
        {"/usr/local/cuda/lib64/libcudart.so.13", true},
        {"/usr/lib/x86_64-linux-gnu/libcuda.so.1", true},
        {"/usr/local/cuda/extras/CUPTI/lib64/libcupti.so.13", true},
        {"/usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1", true},
        {"/opt/vexol/lib/libvexol.so.0", true},
        {"/work/build/sim/libvexol_sim.so.0", true},
        {"libcupti.so.13", true},
        {"/usr/bin/python3.12", false},
        {"/home/me/app/libcudaext_kernels.so", false},  // an application library
        {"/usr/lib/libcudnn.so.9", false},
        {"/lib/x86_64-linux-gnu/libc.so.6", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsCudaMachineryObject(c.path), c.machinery);
    }
}

TEST(FrameName, FromSymbolLines) {
    struct Case {
        const char* line;
        const char* name;
    };
    const Case cases[] = {
        {"./app(_Z3runv+0x1d) [0x55d0]", "run()"},
        {"./app(main+0x24) [0x55d0]", "main"},
        {"./app(+0x11d9) [0x55d0]", ""},
        {"[0x7f00]", "[0x7f00]"},
        {"./app(_Znotmangled+0x4) [0x1]", "_Znotmangled"},
        // The "+" of a module path comes before the "(" and is not the offset.
        {"/usr/lib/libstdc++.so.6(_ZNSt6thread6_StateD1Ev+0x10) [0x1]",
         "std::thread::_State::~_State()"},
        {"/usr/lib/libstdc++.so.6(+0xd6df4) [0x1]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(FrameNameFromSymbolLine(c.line), c.name);
    }
}

TEST(GetCallStack, NamesFramesOutermostFirstAndDropsCaptureFrames) {
    stacktest::Out out;
    stacktest::outerFrame(out);
    const std::string& raw = out.text;
    const std::string tail = "|stacktest::outerFrame(stacktest::Out&)|stacktest::innerFrame(stacktest::Out&)";
    ASSERT_GE(raw.size(), tail.size());
    EXPECT_EQ(raw.substr(raw.size() - tail.size()), tail) << raw;
    // Starts at main: the unnamed C start-up frames are left out.
    EXPECT_EQ(raw.rfind("main|", 0), 0u) << raw;
    EXPECT_EQ(raw.find("core::GetCallStack"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("||"), std::string::npos) << raw;

    // Skipping past the inner frame leaves it out.
    EXPECT_EQ(core::GetCallStack(0).find("core::GetCallStack"), std::string::npos);
}

namespace {
volatile int g_hiddenTag = 0;

// Internal linkage: never exported, whatever the program is linked with, so
// only the executable's own symbol table names it (as it names the test's
// own body). The tag keeps its code apart from outerFrame's.
__attribute__((noinline)) void hiddenFrame(stacktest::Out& out, int tag) {
    g_hiddenTag = tag;
    stacktest::innerFrame(out);
    asm volatile("" ::: "memory");
}
}  // namespace

TEST(CallStackNames, NamesFramesTheDynamicLinkerDoesNotKnow) {
    stacktest::Out out;
    hiddenFrame(out, 7);
    EXPECT_NE(out.text.find("CallStackNames_NamesFramesTheDynamicLinkerDoesNotKnow_Test::TestBody()|"
                            "vexol::(anonymous namespace)::(anonymous namespace)::hiddenFrame("
                            "stacktest::Out&, int)|stacktest::innerFrame"),
              std::string::npos)
        << out.text;
}

TEST(GetCallStack, ThreadStartFramesAreDropped) {
    stacktest::Out out;
    std::thread([&] { stacktest::outerFrame(out); }).join();
    const std::string& raw = out.text;
    EXPECT_EQ(raw.find("start_thread"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("clone"), std::string::npos) << raw;
    EXPECT_NE(raw.find("stacktest::outerFrame"), std::string::npos) << raw;
}

TEST(CaptureCleanStackId, SymbolisesEachDistinctStackOnceAndRegistersTheCleanText) {
    const uint64_t missesBefore = CleanStackCacheMisses();
    uint64_t ids[3];
    for (uint64_t& id : ids) id = stacktest::captureFromA();
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[1], ids[2]);
    EXPECT_EQ(CleanStackCacheMisses(), missesBefore + 1);

    const std::string text = StackRegistry::instance().lookup(ids[0]);
    EXPECT_EQ(ids[0], std::hash<std::string>{}(text));
    EXPECT_NE(text.find("stacktest::captureFromA()|stacktest::captureHere()"), std::string::npos)
        << text;

    // Another call site is another stack: another symbolisation, another text.
    const uint64_t other = stacktest::captureFromB();
    EXPECT_EQ(CleanStackCacheMisses(), missesBefore + 2);
    EXPECT_NE(other, ids[0]);
    EXPECT_NE(StackRegistry::instance().lookup(other).find("stacktest::captureFromB()"),
              std::string::npos);
}

}  // namespace
}  // namespace vexol
