// Module loads: one cubin copy per CRC.

#include "backends/nvidia/resource_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "backends/nvidia/cupti_backend.h"
#include "core/debug_logger.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

// Replaces the CRC call with a predictable formula, so a test can work out the map key it expects.
// It also counts the calls and can be told to fail.
class CrcPlatform : public testing::FakePlatform {
public:
    CUptiResult getCubinCrc(CUpti_GetCubinCrcParams* p) override {
        ++calls;
        // The count was raised before this return, so calls includes failed attempts.
        if (fail) return CUPTI_ERROR_INVALID_PARAMETER;
        // These two checks cover what the handler must fill in before calling: the structure's
        // size and a zeroed result field.
        EXPECT_EQ(p->size, 32u);
        EXPECT_EQ(p->cubinCrc, 0u);
        const auto* b = static_cast<const uint8_t*>(p->cubin);
        // For "bytes" this gives 0x1000 + 5 * 256 + 0x62 = 0x1562. Reading b[0] requires a cubin
        // of at least one byte.
        p->cubinCrc = 0x1000 + p->cubinSize * 256 + b[0];
        return CUPTI_SUCCESS;
    }
    int calls = 0;
    bool fail = false;
};

class ResourceHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setPlatform(&cupti);
        backend.opts.profiling_engine = ProfilingEngine::PcSampling;  // cubins are kept for it
    }
    void TearDown() override {
        DebugLogger::setEnabled(false);
        platform::setPlatform(nullptr);
    }
    // Builds the nested CUPTI structures on the stack and hands them to the handler. They are gone
    // when this returns, so the handler may not keep pointers to them. A null cubin leaves both
    // address and size zero.
    void load(CUpti_CallbackId cbid, const std::string* cubin, bool nullDescriptor = false) {
        CUpti_ModuleResourceData module = {};
        if (cubin != nullptr) {
            module.pCubin = cubin->data();
            module.cubinSize = cubin->size();
        }
        CUpti_ResourceData data = {};
        data.resourceDescriptor = nullDescriptor ? nullptr : &module;
        handler.handle(CUPTI_CB_DOMAIN_RESOURCE, cbid, &data);
    }

    CrcPlatform cupti;
    CuptiBackend backend;  // inactive: modules are recorded regardless
    // The handler holds the address of backend, so backend must be declared first: members are
    // built in order and destroyed in reverse.
    ResourceHandler handler{&backend};
};

TEST_F(ResourceHandlerTest, Requirements) {
    EXPECT_STREQ(handler.getName(), "ResourceHandler");
    EXPECT_TRUE(handler.shouldHandle(CUPTI_CB_DOMAIN_RESOURCE, 1));  // context created
    EXPECT_FALSE(handler.shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 6));
    EXPECT_TRUE(handler.requiredActivityKinds().empty());
    const auto cbs = handler.requiredCallbacks();
    ASSERT_EQ(cbs.size(), 3u);
    EXPECT_EQ(cbs[0].second, 1u);
    EXPECT_EQ(cbs[1].second, 6u);
    EXPECT_EQ(cbs[2].second, 8u);
}

TEST_F(ResourceHandlerTest, ModuleBytesAreKeptOnlyForAProfilingEngine) {
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // "ELF" would be read as part of it.
    const std::string cubin = "\x7f" "ELF cubin bytes";
    const std::pair<ProfilingEngine, bool> cases[] = {{ProfilingEngine::None, false},
                                                      {ProfilingEngine::RangeProfiler, false},
                                                      {ProfilingEngine::PcSampling, true},
                                                      {ProfilingEngine::SassMetrics, true}};
    for (const auto& [engine, kept] : cases) {
        SCOPED_TRACE(static_cast<int>(engine));
        // The map and the call count outlive an iteration. Without this reset the entry kept for
        // PcSampling would still be there when SassMetrics is checked.
        backend.cubin_map.clear();
        cupti.calls = 0;
        backend.opts.profiling_engine = engine;
        load(CUPTI_CBID_RESOURCE_MODULE_LOADED, &cubin);
        EXPECT_EQ(backend.cubin_map.size(), kept ? 1u : 0u);
        EXPECT_EQ(cupti.calls, kept ? 1 : 0) << "no CRC either without an engine";
    }
}

TEST_F(ResourceHandlerTest, SameCubinTwiceLeavesOneCopy) {
    const std::string cubin = "\x7f" "ELF cubin bytes";
    const std::string other = "another module";
    load(CUPTI_CBID_RESOURCE_MODULE_LOADED, &cubin);
    // The same bytes arrive under a different callback id. The CRC alone is the key, so this must
    // not add a second entry.
    load(CUPTI_CBID_RESOURCE_MODULE_PROFILED, &cubin);
    load(CUPTI_CBID_RESOURCE_MODULE_LOADED, &other);
    ASSERT_EQ(backend.cubin_map.size(), 2u);
    for (const auto& [crc, info] : backend.cubin_map) EXPECT_EQ(info.crc, crc);
    // The cubin has 16 bytes, so the key is 0x1000 + 0x1000 + 0x7f = 0x207f. The 14 bytes of the
    // other module give 0x1e61, which keeps the two apart.
    const uint64_t crc = 0x1000 + cubin.size() * 256 + 0x7f;
    ASSERT_EQ(backend.cubin_map.count(crc), 1u);
    EXPECT_EQ(std::string(backend.cubin_map[crc].cubin.begin(), backend.cubin_map[crc].cubin.end()),
              cubin);
}

TEST_F(ResourceHandlerTest, IgnoredCallbacksStoreAndPrintNothing) {
    // With debug output on, the empty captures below show that the handler itself stayed quiet,
    // not that the logger suppressed its text.
    DebugLogger::setEnabled(true);
    const std::string empty;
    const std::string cubin = "bytes";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    load(CUPTI_CBID_RESOURCE_MODULE_LOADED, &empty);           // zero size
    load(CUPTI_CBID_RESOURCE_MODULE_LOADED, nullptr);          // no cubin
    load(CUPTI_CBID_RESOURCE_MODULE_LOADED, &cubin, true);     // no descriptor
    load(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, &cubin);         // not a module
    load(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, &cubin);  // unloads are not observed
    handler.handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(backend.cubin_map.empty());
    // No CRC was even attempted, so each of these inputs is turned away before that call.
    EXPECT_EQ(cupti.calls, 0);
}

TEST_F(ResourceHandlerTest, CrcFailureSkipsTheModule) {
    DebugLogger::setEnabled(true);
    cupti.fail = true;
    const std::string cubin = "bytes";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    load(CUPTI_CBID_RESOURCE_MODULE_LOADED, &cubin);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The expected text contains the line number of the log call, 55, so moving that call within
    // resource_handler means updating this string.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[VEXOL-ERROR] backends/nvidia/resource_handler:55: [DEBUG-CALLBACK] Failed to "
              "compute CRC for cubin\n");
    // The address differs from run to run, so only the text before it and the size after it are
    // compared. Size 5 is the length of "bytes".
    EXPECT_EQ(out.rfind("[VEXOL] Attempting CRC for Cubin at 0x", 0), 0u) << out;
    EXPECT_NE(out.find(" Size: 5\n"), std::string::npos) << out;
    EXPECT_TRUE(backend.cubin_map.empty());
}

}  // namespace
}  // namespace vexol
