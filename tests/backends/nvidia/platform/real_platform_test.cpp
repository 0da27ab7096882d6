// The real platform on a machine without a GPU driver: everything loads, every
// operation reports a failure status, nothing crashes.

#include "backends/nvidia/platform/real_platform.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include "backends/nvidia/cuda_collector.h"
#include "backends/nvidia/cupti_utils.h"
#include "support/fake_platform.h"

#include <cstring>
#include <string>
#include <vector>

namespace vexol::platform {
namespace {

// Null passed to setPlatform means "back to the default", not "no platform", so gpu() still has an
// object to refer to. The dynamic_cast checks that the default is the real implementation and not
// a fake.
TEST(GpuPlatformTest, RealPlatformIsTheDefaultAndNullRestoresIt) {
    EXPECT_EQ(&gpu(), &realPlatform());
    EXPECT_NE(dynamic_cast<RealPlatform*>(&realPlatform()), nullptr);

    vexol::testing::FakePlatform other;
    setPlatform(&other);
    EXPECT_EQ(&gpu(), &other);
    // Must happen before the local fake is destroyed, or gpu() would refer to a dead object in
    // later tests.
    setPlatform(nullptr);
    EXPECT_EQ(&gpu(), &realPlatform());
}

// These tests describe a machine without a driver and skip themselves elsewhere.
class RealPlatformWithoutDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running.
        if (RealPlatform::driverAvailable()) GTEST_SKIP() << "a CUDA driver is installed";
    }
};

TEST_F(RealPlatformWithoutDriverTest, ReportsNoDevices) {
    GpuPlatform& p = realPlatform();
    int count = -1;
    cudaError_t err = p.getDeviceCount(&count);
    // Either a failure or a successful count of zero is accepted. Starting from -1 catches a
    // success that never wrote the count: cudaSuccess with -1 fails.
    EXPECT_TRUE(err != cudaSuccess || count == 0) << "status " << err << " count " << count;

    cudaDeviceProp prop{};
    EXPECT_NE(p.getDeviceProperties(&prop, 0), cudaSuccess);
}

TEST_F(RealPlatformWithoutDriverTest, DriverOperationsReturnNotInitialized) {
    GpuPlatform& p = realPlatform();
    CUcontext ctx = nullptr;
    EXPECT_EQ(p.ctxGetCurrent(&ctx), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(p.ctxPushCurrent(nullptr), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(p.ctxPopCurrent(&ctx), CUDA_ERROR_NOT_INITIALIZED);
    // The failed calls must leave the output argument as it was.
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(RealPlatformWithoutDriverTest, CuptiOperationsReturnFailureStatuses) {
    GpuPlatform& p = realPlatform();
    const char* text = nullptr;
    EXPECT_EQ(p.getResultString(CUPTI_ERROR_NOT_INITIALIZED, &text), CUPTI_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);

    CUpti_SubscriberHandle sub = nullptr;
    CUptiResult subscribed = p.subscribe(
        &sub, [](void*, CUpti_CallbackDomain, CUpti_CallbackId, const void*) {}, nullptr);
    // Undone before the check, so that an unexpected success does not leave a subscription behind
    // for the following tests.
    if (subscribed == CUPTI_SUCCESS) p.unsubscribe(sub);
    EXPECT_NE(subscribed, CUPTI_SUCCESS);

    CUpti_Device_GetChipName_Params chip{};
    // CUPTI's parameter structs carry their own size, which the caller has to fill in before the
    // call.
    chip.structSize = CUpti_Device_GetChipName_Params_STRUCT_SIZE;
    chip.deviceIndex = 0;
    EXPECT_NE(p.deviceGetChipName(&chip), CUPTI_SUCCESS);

    // An empty buffer has no records whatever the driver state.
    uint8_t buffer[64] = {};
    CUpti_Activity* record = nullptr;
    EXPECT_NE(p.activityGetNextRecord(buffer, 0, &record), CUPTI_SUCCESS);
}

// What the rest of the library sees through the real platform here.
TEST_F(RealPlatformWithoutDriverTest, HelpersFallBackToTheirDefaults) {
    // The helpers below go through gpu(), so a fake left installed would make their results
    // meaningless.
    ASSERT_EQ(&gpu(), &realPlatform());
    EXPECT_TRUE(nvidia::CudaCollector().sampleAll().empty());

    // The properties are cached: without this reset a value from an earlier test could be
    // returned, and without the one below these defaults could reach a later test.
    detail::ResetSMPropsCacheForTesting();
    SmProps props = GetSMProps(0);
    EXPECT_EQ(props.max_threads_per_sm, 2048);
    EXPECT_EQ(props.warp_size, 32);
    EXPECT_EQ(props.regs_per_sm, 65536);
    EXPECT_EQ(props.shared_mem_per_sm, 49152);
    EXPECT_EQ(props.max_blocks_per_sm, 32);
    detail::ResetSMPropsCacheForTesting();

    // The handle is not null, so a null check alone would accept it; the failed driver call has to
    // be what rejects it.
    EXPECT_FALSE(IsContextValid(reinterpret_cast<CUcontext>(0x1)));
    EXPECT_STREQ(getChipName(0), "");
}

// CUDA's libraries are run-time lookups: the library's own DT_NEEDED list
// names none of them, so it loads where none is installed.
std::vector<std::string> neededLibrariesOf(const char* soname_fragment) {
    // dl_iterate_phdr takes a plain function and one void*, so the input and both results travel
    // in this struct.
    struct Search {
        const char* fragment;
        std::vector<std::string> needed;
        bool found = false;
    } search{soname_fragment, {}, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            // Returning 0 moves on to the next loaded object; a nonzero return ends the iteration.
            if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, s->fragment) == nullptr)
                return 0;
            s->found = true;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
                // Program headers hold addresses relative to where the object was loaded, hence
                // the added base.
                auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr +
                                                              info->dlpi_phdr[i].p_vaddr);
                // DT_NEEDED entries are offsets into the string table, and DT_STRTAB may come
                // after them, so the table is found in a first pass and the names are read in a
                // second.
                const char* strtab = nullptr;
                for (auto* d = dyn; d->d_tag != DT_NULL; ++d)
                    if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char*>(d->d_un.d_ptr);
                if (strtab == nullptr) return 1;
                for (auto* d = dyn; d->d_tag != DT_NULL; ++d)
                    if (d->d_tag == DT_NEEDED) s->needed.emplace_back(strtab + d->d_un.d_val);
            }
            return 1;
        },
        &search);
    if (!search.found) search.needed.push_back("<libvexol not loaded>");
    return search.needed;
}

TEST(RealPlatformTest, LibraryLinksNoCudaLibrary) {
    std::vector<std::string> needed = neededLibrariesOf("libvexol.so");
    ASSERT_FALSE(needed.empty());
    for (const std::string& lib : needed) {
        SCOPED_TRACE(lib);
        for (const char* cuda : {"libcuda.so", "libcudart.so", "libcupti.so", "libnvidia-ml.so"}) {
            // rfind at position 0 is a prefix test, so "libcudart.so.13" is caught by
            // "libcudart.so". The prefix "libcuda.so" would not match it, which is why each
            // library is listed.
            EXPECT_NE(lib.rfind(cuda, 0), 0u);
        }
    }
}

}  // namespace
}  // namespace vexol::platform
