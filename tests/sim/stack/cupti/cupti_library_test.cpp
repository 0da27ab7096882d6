// The simulated libcupti.so.13, loaded the way a program's loader would bind
// it: by version node, symbol by symbol. Its forwarding to the process-wide
// device, the statuses it answers itself, and the exports it only stubs.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cupti.h>
#include <cupti_pcsampling.h>
#include <cupti_sass_metrics.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/stack/process_device.h"

namespace {

constexpr const char* kVersionNode = "libcupti.so.13";

// Binds functions by name from one library handle that all tests share. The device behind the
// library is shared too, so subscriptions, enabled kinds, settings and call counts outlive a test
// unless it undoes them.
class CuptiLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string path = std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcupti.so.13";
        // RTLD_NOW makes an unresolved function fail here rather than at its first call;
        // RTLD_LOCAL keeps these definitions from serving other libraries' lookups.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    // A symbol bound the way a program linked against CUPTI binds it.
    template <typename Fn>
    static Fn fn(const char* name) {
        void* sym = dlvsym(handle_, name, kVersionNode);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // A missing symbol is reported and comes back as null.
        EXPECT_NE(sym, nullptr) << name << "@" << kVersionNode;
        return reinterpret_cast<Fn>(sym);
    }

    // Stays open after the suite's setup, so the function pointers taken from it remain valid in
    // every test.
    static void* handle_;
};

void* CuptiLibraryTest::handle_ = nullptr;

TEST_F(CuptiLibraryTest, SonameAndVersionNodeAreCuptis) {
    // Every symbol vexol binds carries the node; an unversioned lookup finds
    // the same definition.
    for (const char* name : {"cuptiSubscribe", "cuptiActivityFlushAll", "cuptiPCSamplingGetData",
                             "cuptiSassMetricsFlushData", "cuptiGetSassToSourceCorrelation",
                             "cuptiActivityGetNumDroppedRecords"}) {
        SCOPED_TRACE(name);
        void* versioned = dlvsym(handle_, name, kVersionNode);
        ASSERT_NE(versioned, nullptr);
        EXPECT_EQ(versioned, dlsym(handle_, name));
    }
    // The definitions are the simulated library's own, although the real
    // CUPTI is loaded in this process too (libvexol links it).
    Dl_info info{};
    // dladdr maps the address back to the file that contains it and returns zero on failure, hence
    // the check before dli_fname is read.
    ASSERT_NE(dladdr(dlvsym(handle_, "cuptiSubscribe", kVersionNode), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), std::string(VEXOL_SIM_STACK_LIB_DIR) + "/libcupti.so.13");
}

TEST_F(CuptiLibraryTest, ForwardsToTheProcessDevice) {
    auto& device = vexol::sim::processDevice();
    uint64_t cuptiNow = 0;
    // The device clock is read on both sides of the CUPTI call, so the answer must fall between
    // them. This holds only while no client clock is registered, so the test relies on running
    // before the one that registers clientClock.
    const uint64_t before = device.gpuNow();
    ASSERT_EQ(fn<decltype(&cuptiGetTimestamp)>("cuptiGetTimestamp")(&cuptiNow), CUPTI_SUCCESS);
    EXPECT_GE(cuptiNow, before);
    EXPECT_LE(cuptiNow, device.gpuNow());

    auto subscribe = fn<decltype(&cuptiSubscribe)>("cuptiSubscribe");
    auto unsubscribe = fn<decltype(&cuptiUnsubscribe)>("cuptiUnsubscribe");
    auto enableDomain = fn<decltype(&cuptiEnableDomain)>("cuptiEnableDomain");
    CUpti_SubscriberHandle subscriber = nullptr;
    ASSERT_EQ(subscribe(&subscriber, [](void*, CUpti_CallbackDomain, CUpti_CallbackId,
                                        const void*) {}, nullptr),
              CUPTI_SUCCESS);
    EXPECT_TRUE(device.subscribed());
    CUpti_SubscriberHandle second = nullptr;
    // The null callback does not change the answer: the occupied subscriber slot decides the
    // status.
    EXPECT_EQ(subscribe(&second, nullptr, nullptr), CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED);
    // Enabling the whole domain must also switch on the single launch callback checked next, which
    // is never enabled by its own id.
    EXPECT_EQ(enableDomain(1, subscriber, CUPTI_CB_DOMAIN_RUNTIME_API), CUPTI_SUCCESS);
    EXPECT_TRUE(device.callbackEnabled(CUPTI_CB_DOMAIN_RUNTIME_API,
                                       CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000));
    // Frees the only subscriber slot, which would otherwise stay taken for the rest of the
    // process.
    EXPECT_EQ(unsubscribe(subscriber), CUPTI_SUCCESS);
    EXPECT_FALSE(device.subscribed());

    auto enable = fn<decltype(&cuptiActivityEnable)>("cuptiActivityEnable");
    auto disable = fn<decltype(&cuptiActivityDisable)>("cuptiActivityDisable");
    EXPECT_EQ(enable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
    EXPECT_TRUE(device.activityKindEnabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));
    EXPECT_EQ(disable(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL), CUPTI_SUCCESS);
    EXPECT_FALSE(device.activityKindEnabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL));

    const char* text = nullptr;
    ASSERT_EQ(fn<decltype(&cuptiGetResultString)>("cuptiGetResultString")(
                  CUPTI_ERROR_INVALID_PARAMETER, &text),
              CUPTI_SUCCESS);
    EXPECT_STREQ(text, "CUPTI_ERROR_INVALID_PARAMETER");

    // CUPTI parameter blocks carry their own size in the first member, set here; the remaining
    // members start as zero.
    CUpti_Device_GetChipName_Params chip{CUpti_Device_GetChipName_Params_STRUCT_SIZE};
    chip.deviceIndex = 0;
    ASSERT_EQ(fn<decltype(&cuptiDeviceGetChipName)>("cuptiDeviceGetChipName")(&chip),
              CUPTI_SUCCESS);
    EXPECT_STREQ(chip.pChipName, "GH100");
}

TEST_F(CuptiLibraryTest, AnswersWhatItModelsItself) {
    uint32_t version = 0;
    ASSERT_EQ(fn<decltype(&cuptiGetVersion)>("cuptiGetVersion")(&version), CUPTI_SUCCESS);
    // Compared with the constant from the header this test is compiled against, so library and
    // header must agree on the API version.
    EXPECT_EQ(version, uint32_t(CUPTI_API_VERSION));
    EXPECT_EQ(fn<decltype(&cuptiGetLastError)>("cuptiGetLastError")(), CUPTI_SUCCESS);

    // The dropped count is global and reset by every read.
    auto dropped = fn<decltype(&cuptiActivityGetNumDroppedRecords)>(
        "cuptiActivityGetNumDroppedRecords");
    // Starts at 99 to show that the call writes it. The first read clears whatever earlier tests
    // left behind, so only the second has to be zero.
    size_t n = 99;
    ASSERT_EQ(dropped(nullptr, 0, &n), CUPTI_SUCCESS);
    ASSERT_EQ(dropped(nullptr, 0, &n), CUPTI_SUCCESS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(dropped(nullptr, 0, nullptr), CUPTI_ERROR_INVALID_PARAMETER);
}

TEST_F(CuptiLibraryTest, NullParameterBlocksAreRefused) {
    // The functions take different parameter types, so each lambda casts the raw symbol back to
    // its own type before calling it. Having no captures, the lambdas convert to plain function
    // pointers and fit one table.
    struct Case {
        const char* name;
        CUptiResult (*call)(void*);
    };
    // Each entry calls one parameter-block function with null.
    const Case cases[] = {
        {"cuptiPCSamplingEnable",
         [](void* f) { return reinterpret_cast<decltype(&cuptiPCSamplingEnable)>(f)(nullptr); }},
        {"cuptiPCSamplingGetData",
         [](void* f) { return reinterpret_cast<decltype(&cuptiPCSamplingGetData)>(f)(nullptr); }},
        {"cuptiSassMetricsSetConfig",
         [](void* f) { return reinterpret_cast<decltype(&cuptiSassMetricsSetConfig)>(f)(nullptr); }},
        {"cuptiGetCubinCrc",
         [](void* f) { return reinterpret_cast<decltype(&cuptiGetCubinCrc)>(f)(nullptr); }},
        {"cuptiProfilerDeInitialize",
         [](void* f) {
             return reinterpret_cast<CUptiResult (*)(void*)>(f)(nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up directly rather than through fn, so that ASSERT can end the test before a null
        // pointer is called.
        void* f = dlvsym(handle_, c.name, kVersionNode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(c.call(f), CUPTI_ERROR_INVALID_PARAMETER);
    }
}

TEST_F(CuptiLibraryTest, UnmodelledExportsAnswerNotSupported) {
    // Exported, so programs linked against CUPTI load; refused when called.
    auto getContextId = fn<decltype(&cuptiGetContextId)>("cuptiGetContextId");
    // A sentinel: a refused call must leave the output as it was.
    uint32_t id = 7;
    EXPECT_EQ(getContextId(nullptr, &id), CUPTI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(id, 7u);
    // The call log check below expects exactly one call in the whole process, so another call to
    // cuptiFinalize in any test that runs earlier would break it.
    EXPECT_EQ(fn<decltype(&cuptiFinalize)>("cuptiFinalize")(), CUPTI_ERROR_NOT_SUPPORTED);
    // Each such call is in the call log.
    EXPECT_EQ(vexol::sim::processDevice().callCount("cuptiFinalize"), 1u);
}

// A client's own clock: 10^15 ns ahead of the GPU's, far from both.
uint64_t CUPTIAPI clientClock() { return 1'000'000'000'000'000ull + vexol::sim::processDevice().gpuNow(); }

// Global because the completion callback is a captureless lambda and has nowhere else to put its
// records.
std::vector<CUpti_ActivityKernel10> g_kernels;

TEST_F(CuptiLibraryTest, RecordsAndTimestampsAreInTheClientsRegisteredClock) {
    auto& device = vexol::sim::processDevice();
    ASSERT_EQ(fn<decltype(&cuptiActivityRegisterTimestampCallback)>("cuptiActivityRegisterTimestampCallback")(
                  clientClock),
              CUPTI_SUCCESS);
    // Hands the library a 64 KiB buffer, aligned to 8 bytes as activity records need; a maxRecords
    // of 0 sets no limit on their number. The completion callback gets the buffer back and frees
    // it.
    auto requested = [](uint8_t** buffer, size_t* size, size_t* maxRecords) {
        *size = 64 * 1024;
        *buffer = static_cast<uint8_t*>(aligned_alloc(8, *size));
        *maxRecords = 0;
    };
    // Walks the valid bytes only, not the buffer's full size, until no record is left. Kernel
    // records are copied out because the buffer is freed at the end.
    auto completed = [](CUcontext, uint32_t, uint8_t* buffer, size_t, size_t valid) {
        CUpti_Activity* r = nullptr;
        while (vexol::sim::processDevice().activityGetNextRecord(buffer, valid, &r) == CUPTI_SUCCESS)
            if (r->kind == CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL)
                g_kernels.push_back(*reinterpret_cast<CUpti_ActivityKernel10*>(r));
        free(buffer);
    };
    ASSERT_EQ(fn<decltype(&cuptiActivityRegisterCallbacks)>("cuptiActivityRegisterCallbacks")(requested, completed),
              CUPTI_SUCCESS);
    ASSERT_EQ(fn<decltype(&cuptiActivityEnable)>("cuptiActivityEnable")(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL),
              CUPTI_SUCCESS);
    uint64_t before = 0, after = 0;
    // Read after the clock is registered, so before and after are both in the client's time.
    ASSERT_EQ(fn<decltype(&cuptiGetTimestamp)>("cuptiGetTimestamp")(&before), CUPTI_SUCCESS);
    vexol::sim::SimKernel kernel;
    ASSERT_EQ(device.launchKernel(kernel, dim3(1), dim3(32)), cudaSuccess);
    // Waits for the kernel to finish, so that its end time exists and lies before the closing
    // timestamp.
    ASSERT_EQ(device.deviceSynchronize(), cudaSuccess);
    // The forced flush delivers buffers that are not full; a single kernel record comes nowhere
    // near filling 64 KiB.
    ASSERT_EQ(fn<decltype(&cuptiActivityFlushAll)>("cuptiActivityFlushAll")(CUPTI_ACTIVITY_FLAG_FLUSH_FORCED),
              CUPTI_SUCCESS);
    ASSERT_EQ(fn<decltype(&cuptiGetTimestamp)>("cuptiGetTimestamp")(&after), CUPTI_SUCCESS);
    // Also guards the indexing below, which would be invalid if no record had arrived.
    ASSERT_EQ(g_kernels.size(), 1u);
    // A record left in GPU time would start about 10^15 ns before this bound. If only the records
    // were shifted and the timestamps were not, the end check would fail instead.
    EXPECT_GE(g_kernels[0].start, before);
    EXPECT_LE(g_kernels[0].end, after);
    EXPECT_LE(g_kernels[0].start, g_kernels[0].end);
}

TEST_F(CuptiLibraryTest, ActivitySettingsAreKeptAndAnswered) {
    auto set = fn<decltype(&cuptiActivitySetAttribute)>("cuptiActivitySetAttribute");
    auto get = fn<decltype(&cuptiActivityGetAttribute)>("cuptiActivityGetAttribute");
    uint8_t perThread = 0;
    // Passed by address to both set and get, and has to match the attribute's value: one byte for
    // this flag.
    size_t size = sizeof perThread;
    ASSERT_EQ(get(CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER, &size, &perThread), CUPTI_SUCCESS);
    EXPECT_EQ(perThread, 1);  // the header's default
    perThread = 0;
    ASSERT_EQ(set(CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER, &size, &perThread), CUPTI_SUCCESS);
    // Neither the default 1 nor the stored 0, so reading 0 back proves that get wrote the value.
    perThread = 7;
    ASSERT_EQ(get(CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER, &size, &perThread), CUPTI_SUCCESS);
    EXPECT_EQ(perThread, 0);
    // One byte is too small for a size_t attribute, so set must refuse by size although the value
    // itself is reasonable.
    size_t small = 1, bufferSize = 1 << 20;
    EXPECT_EQ(set(CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_SIZE, &small, &bufferSize), CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT);
    // The FORCE_INT enumerator only fixes the width of the enum and names no attribute.
    EXPECT_EQ(set(CUPTI_ACTIVITY_ATTR_DEVICE_BUFFER_FORCE_INT, &size, &perThread), CUPTI_ERROR_INVALID_PARAMETER);

    auto runtimeApi = fn<decltype(&cuptiActivityEnableRuntimeApi)>("cuptiActivityEnableRuntimeApi");
    auto driverApi = fn<decltype(&cuptiActivityEnableDriverApi)>("cuptiActivityEnableDriverApi");
    EXPECT_EQ(runtimeApi(CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000, 1), CUPTI_SUCCESS);
    EXPECT_EQ(driverApi(CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, 0), CUPTI_SUCCESS);
    // CUPTI_RUNTIME_TRACE_CBID_SIZE comes after the last real callback id, which makes it the
    // first value out of range.
    EXPECT_EQ(runtimeApi(CUPTI_RUNTIME_TRACE_CBID_SIZE, 1), CUPTI_ERROR_INVALID_PARAMETER);

    auto push = fn<decltype(&cuptiActivityPushExternalCorrelationId)>("cuptiActivityPushExternalCorrelationId");
    auto pop = fn<decltype(&cuptiActivityPopExternalCorrelationId)>("cuptiActivityPopExternalCorrelationId");
    uint64_t last = 0;
    // The ids form a stack: after pushing 41 and 42, the pops give 42, then 41, and a third finds
    // it empty.
    ASSERT_EQ(push(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 41), CUPTI_SUCCESS);
    ASSERT_EQ(push(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, 42), CUPTI_SUCCESS);
    ASSERT_EQ(pop(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &last), CUPTI_SUCCESS);
    EXPECT_EQ(last, 42u);
    ASSERT_EQ(pop(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &last), CUPTI_SUCCESS);
    EXPECT_EQ(last, 41u);
    EXPECT_EQ(pop(CUPTI_EXTERNAL_CORRELATION_KIND_CUSTOM0, &last), CUPTI_ERROR_QUEUE_EMPTY);
    EXPECT_EQ(push(CUPTI_EXTERNAL_CORRELATION_KIND_INVALID, 1), CUPTI_ERROR_INVALID_KIND);
}

}  // namespace
