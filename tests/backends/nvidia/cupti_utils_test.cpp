/*
 * Runs the CUPTI helper functions against scripted platforms that stand in for the driver, so each
 * result depends only on what the test put in the fake. A test fills a fake, installs it through
 * ScopedPlatform, calls the helper, and then checks both the result and what the fake recorded.
 * Device limits are cached for the whole process, so their fixture empties the cache around each
 * test. Error lines appear only while debug output is on, and the tests that read them switch it
 * on for their own scope.
 */
#include "backends/nvidia/cupti_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/debug_logger.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using vexol::testing::FakePlatform;
using vexol::testing::ScopedPlatform;

// Sets the global debug flag for one scope and then puts back the value it found instead of plain
// false, so scopes can be nested.
class DebugOutput {
public:
    explicit DebugOutput(bool on) : previous_(DebugLogger::isEnabled()) {
        DebugLogger::setEnabled(on);
    }
    ~DebugOutput() { DebugLogger::setEnabled(previous_); }

private:
    bool previous_;
};

// --- SmProps ---------------------------------------------------------------

class PropsPlatform : public FakePlatform {
public:
    cudaError_t getDeviceProperties(cudaDeviceProp* prop, int device) override {
        // Counted before the status check, so failed queries are included. That lets a test see
        // whether a failure was cached. On failure the output struct is left unwritten.
        ++queries;
        lastDevice = device;
        if (status != cudaSuccess) return status;
        *prop = props;
        return cudaSuccess;
    }
    cudaError_t status = cudaSuccess;
    cudaDeviceProp props{};
    int queries = 0;
    int lastDevice = -1;
};

cudaDeviceProp deviceProps(int threads, int warp, int regs, size_t smem, int blocks) {
    cudaDeviceProp p{};
    p.maxThreadsPerMultiProcessor = threads;
    p.warpSize = warp;
    p.regsPerMultiprocessor = regs;
    p.sharedMemPerMultiprocessor = smem;
    p.maxBlocksPerMultiProcessor = blocks;
    return p;
}

// The cache outlives each test, so it is emptied on both sides: before, to drop entries left by
// others, and after, so that fake limits do not leak out.
class SmPropsTest : public ::testing::Test {
protected:
    void SetUp() override { detail::ResetSMPropsCacheForTesting(); }
    void TearDown() override { detail::ResetSMPropsCacheForTesting(); }
    PropsPlatform gpu_;
    // Must stay below gpu_: members are destroyed in reverse order, so the platform is uninstalled
    // before the fake it points to is gone.
    ScopedPlatform installed_{&gpu_};
};

void ExpectProps(const SmProps& p, int threads, int warp, int regs, int smem, int blocks) {
    EXPECT_EQ(p.max_threads_per_sm, threads);
    EXPECT_EQ(p.warp_size, warp);
    EXPECT_EQ(p.regs_per_sm, regs);
    EXPECT_EQ(p.shared_mem_per_sm, smem);
    EXPECT_EQ(p.max_blocks_per_sm, blocks);
}

TEST_F(SmPropsTest, FailedQueryGivesDefaultsAndIsCached) {
    gpu_.status = cudaErrorInvalidDevice;
    ExpectProps(GetSMProps(3), 2048, 32, 65536, 49152, 32);
    ExpectProps(GetSMProps(3), 2048, 32, 65536, 49152, 32);
    EXPECT_EQ(GetMaxThreadsPerSM(3), 2048);
    // Three lookups, one query: the defaults were stored after the first failure, and
    // GetMaxThreadsPerSM reads the same cache entry.
    EXPECT_EQ(gpu_.queries, 1);
    EXPECT_EQ(gpu_.lastDevice, 3);

    // Entries are never refreshed, even once the device answers.
    gpu_.status = cudaSuccess;
    gpu_.props = deviceProps(1536, 32, 65536, 102400, 16);
    EXPECT_EQ(GetMaxThreadsPerSM(3), 2048);
    EXPECT_EQ(gpu_.queries, 1);
}

TEST_F(SmPropsTest, EachDeviceIsQueriedOnce) {
    gpu_.props = deviceProps(1536, 32, 65536, 102400, 16);
    ExpectProps(GetSMProps(0), 1536, 32, 65536, 102400, 16);
    gpu_.props = deviceProps(2048, 32, 65536, 233472, 32);
    ExpectProps(GetSMProps(1), 2048, 32, 65536, 233472, 32);
    // The fake now reports 2048 threads, so getting 1536 back proves that device 0 is answered
    // from its own entry. Three lookups cost two queries.
    ExpectProps(GetSMProps(0), 1536, 32, 65536, 102400, 16);
    EXPECT_EQ(gpu_.queries, 2);
}

// Non-positive limits from a device fall back field by field, so later
// divisions by warp size or by threads per SM are always safe.
TEST_F(SmPropsTest, NonsensePropertiesFallBackPerField) {
    // The shared memory rows follow a 64-bit size narrowed to a 32-bit int. 2^32 + 4096 keeps its
    // low half, 4096, which is positive and stays. 0x80000000 becomes -2147483648, which is not
    // positive, so the default 49152 takes its place.
    struct Case {
        const char* label;
        cudaDeviceProp in;
        SmProps want;
    } cases[] = {
        {"warp size 0", deviceProps(2048, 0, 65536, 233472, 32), {2048, 32, 65536, 233472, 32}},
        {"all zero", deviceProps(0, 0, 0, 0, 0), {2048, 32, 65536, 49152, 32}},
        {"negative", deviceProps(-1, -32, -5, 0, -2), {2048, 32, 65536, 49152, 32}},
        {"shared memory low 32 bits", deviceProps(1024, 32, 65536, (size_t{1} << 32) + 4096, 8),
         {1024, 32, 65536, 4096, 8}},
        {"shared memory negative in 32 bits", deviceProps(1024, 32, 65536, 0x80000000u, 8),
         {1024, 32, 65536, 49152, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case uses device 0, so without this the second case would get the first one's
        // cached limits.
        detail::ResetSMPropsCacheForTesting();
        gpu_.props = c.in;
        ExpectProps(GetSMProps(0), c.want.max_threads_per_sm, c.want.warp_size,
                    c.want.regs_per_sm, c.want.shared_mem_per_sm, c.want.max_blocks_per_sm);
    }
}

// --- contexts -------------------------------------------------------------

CUcontext fakeContext(uintptr_t n) { return reinterpret_cast<CUcontext>(n); }

// A driver with a scripted current context and a log of the calls made.
class ContextPlatform : public FakePlatform {
public:
    CUresult ctxGetCurrent(CUcontext* ctx) override {
        // Logged before the status check, so an empty log proves that the driver was not asked at
        // all.
        calls += "current;";
        if (currentStatus != CUDA_SUCCESS) return currentStatus;
        *ctx = current;
        return CUDA_SUCCESS;
    }

    CUresult currentStatus = CUDA_SUCCESS;
    CUcontext current = nullptr;
    std::string calls;
};

TEST(ContextTest, IsContextValidComparesWithTheCurrentContext) {
    ContextPlatform gpu;
    ScopedPlatform installed(&gpu);
    gpu.current = fakeContext(0x100);

    EXPECT_FALSE(IsContextValid(nullptr));
    EXPECT_EQ(gpu.calls, "");  // null is refused without asking the driver
    EXPECT_TRUE(IsContextValid(fakeContext(0x100)));
    EXPECT_FALSE(IsContextValid(fakeContext(0x101)));
    // The handle that matched a moment ago is now refused: when the driver cannot name a current
    // context, the answer is false.
    gpu.currentStatus = CUDA_ERROR_NOT_INITIALIZED;
    EXPECT_FALSE(IsContextValid(fakeContext(0x100)));
}

// --- naming --------------------------------------------------------------

class NamingPlatform : public FakePlatform {
public:
    CUptiResult deviceGetChipName(CUpti_Device_GetChipName_Params* p) override {
        // CUPTI parameter structs carry their own size, which the caller has to fill in, so the
        // fake checks it on each call.
        EXPECT_EQ(p->structSize, CUpti_Device_GetChipName_Params_STRUCT_SIZE);
        requestedIndex = p->deviceIndex;
        // Points to a string literal, so the name stays valid after the call returns.
        if (chipStatus == CUPTI_SUCCESS) p->pChipName = "GH100";
        return chipStatus;
    }
    CUptiResult getResultString(CUptiResult r, const char** str) override {
        *str = r == CUPTI_ERROR_INVALID_DEVICE ? "CUPTI_ERROR_INVALID_DEVICE" : "OTHER";
        return CUPTI_SUCCESS;
    }
    CUptiResult chipStatus = CUPTI_SUCCESS;
    // Starts at a value no test asks for, so the index check fails if the call never reaches the
    // fake.
    size_t requestedIndex = 999;
};

TEST(NamingTest, ChipNameOrEmptyWithReport) {
    NamingPlatform gpu;
    ScopedPlatform installed(&gpu);
    DebugOutput debug(true);

    EXPECT_STREQ(getChipName(2), "GH100");
    EXPECT_EQ(gpu.requestedIndex, 2u);

    gpu.chipStatus = CUPTI_ERROR_INVALID_DEVICE;
    CaptureStderr();
    // A failure yields an empty string and not null, so callers can use the result as text without
    // a check.
    EXPECT_STREQ(getChipName(7), "");
    EXPECT_EQ(GetCapturedStderr(),
              "[VEXOL-ERROR] backends/nvidia/cupti_utils:146: [CUPTI] cuptiDeviceGetChipName "
              "failed: CUPTI_ERROR_INVALID_DEVICE (2)\n");
}

// --- CUPTI error reporter --------------------------------------------------

class ResultTextPlatform : public FakePlatform {
public:
    // Can return a null text together with a failing status, which is how the last table row
    // forces the reporter to print "unknown".
    CUptiResult getResultString(CUptiResult, const char** str) override {
        *str = text;
        return status;
    }
    const char* text = "CUPTI_ERROR_NOT_INITIALIZED";
    CUptiResult status = CUPTI_SUCCESS;
};

TEST(CuptiErrorReporterTest, LineFormsAndResults) {
    struct Case {
        const char* label;
        bool debug;
        const char *scope, *call;
        CUptiResult result;
        const char* file;
        const char* text;
        CUptiResult textStatus;
        // The expected return value, kept apart from the expected line because a failure must be
        // returned as true even when debug output is off and nothing is printed.
        bool want;
        const char* wantLine;
    } cases[] = {
        {"success is silent", true, "CuptiBackend", "cuptiSubscribe", CUPTI_SUCCESS,
         "backends/nvidia/cupti_backend", "x", CUPTI_SUCCESS, false, ""},
        {"failure while debug is off", false, "CuptiBackend", "cuptiSubscribe",
         CUPTI_ERROR_NOT_INITIALIZED, "backends/nvidia/cupti_backend", "x", CUPTI_SUCCESS, true,
         ""},
        {"failure", true, "CuptiBackend", "cuptiSubscribe", CUPTI_ERROR_UNKNOWN,
         "backends/nvidia/cupti_backend", "CUPTI_ERROR_UNKNOWN", CUPTI_SUCCESS, true,
         "[VEXOL-ERROR] backends/nvidia/cupti_backend:42: [CuptiBackend] cuptiSubscribe failed: "
         "CUPTI_ERROR_UNKNOWN (999)\n"},
        {"null arguments take defaults", true, nullptr, nullptr, CUPTI_ERROR_INVALID_PARAMETER,
         nullptr, "CUPTI_ERROR_INVALID_PARAMETER", CUPTI_SUCCESS, true,
         "[VEXOL-ERROR] unknown:42: [CUPTI] operation failed: CUPTI_ERROR_INVALID_PARAMETER "
         "(1)\n"},
        {"no text from CUPTI", true, "S", "c", static_cast<CUptiResult>(12345), "f", nullptr,
         CUPTI_ERROR_INVALID_PARAMETER, true,
         "[VEXOL-ERROR] f:42: [S] c failed: unknown (12345)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResultTextPlatform gpu;
        gpu.text = c.text;
        gpu.status = c.textStatus;
        ScopedPlatform installed(&gpu);
        DebugOutput debug(c.debug);
        CaptureStderr();
        // The 42 reappears after the file name in each non-empty expected line. The capture is
        // ended before the checks, so their own output cannot mix with it.
        bool failed = LogCuptiErrorIfFailedImpl(c.scope, c.call, c.result, c.file, 42);
        EXPECT_EQ(GetCapturedStderr(), c.wantLine);
        EXPECT_EQ(failed, c.want);
    }
}

}  // namespace
}  // namespace vexol
