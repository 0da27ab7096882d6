// A process in which neither CUDA's runtime nor CUPTI can be found still gets
// its whole session (scopes, markers, host samples): init returns true, and
// one diagnostic says what was missing and where it was looked for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "backends/nvidia/platform/cuda_libraries.h"
#include "backends/nvidia/platform/real_platform.h"
#include "session/attach.h"
#include "vexol/vexol.h"
#include "session_test_util.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using ::testing::HasSubstr;

class NothingInstalled final : public platform::LibraryOpener {
public:
    void* openLoaded(const std::string&) override { return nullptr; }
    void* open(const std::string&, std::string* error) override {
        *error = "not installed";
        return nullptr;
    }
    std::string pathOf(void*) override { return {}; }
    void* symbol(void*, const char*) override { return nullptr; }
};

// The real platform on a machine where neither library is anywhere.
class SessionWithoutCudaLibraries : public ::testing::Test {
protected:
    void SetUp() override { platform::setPlatform(&withoutCuda_); }
    void TearDown() override { platform::setPlatform(nullptr); }

    NothingInstalled opener_;
    const platform::CudaLibraries none_ =
        platform::findCudaLibraries(opener_, {"/venv/site-packages/nvidia/cu13/lib"});
    platform::RealPlatform withoutCuda_{&none_};
    test::TempDir dir_;
};

TEST_F(SessionWithoutCudaLibraries, RunsWholeAndSaysWhatIsMissing) {
    for (int session = 0; session < 2; ++session) {  // each session says so
        SCOPED_TRACE(session);
        InitOptions options;
        options.log_path = dir_.file("run" + std::to_string(session) + ".log");
        ASSERT_TRUE(init(options));
        {
            ScopedMonitor scope("step");
            systemStart("marker");
            systemStop("marker");
        }
        shutdown();

        const auto system = test::readLines(dir_.file("run" + std::to_string(session) + ".system.log"));
        int diagnostics = 0;
        for (const std::string& line : system) {
            if (test::str(line, "type") != "diagnostic" || test::str(line, "kind") != "cuda_library_not_found")
                continue;
            ++diagnostics;
            EXPECT_EQ(test::num(line, "count"), 2);
            EXPECT_THAT(test::str(line, "detail"),
                        HasSubstr("libcupti.so.13 (CUPTI: no kernel, memory or profiling records) not found; "
                                  "looked: already loaded by the process; /venv/site-packages/nvidia/cu13/lib "
                                  "(Python environment); the dynamic loader's search path; /usr/local/cuda/lib64"));
            EXPECT_THAT(test::str(line, "detail"), HasSubstr("libcudart.so.13 (CUDA runtime"));
        }
        EXPECT_EQ(diagnostics, 1);
        ASSERT_FALSE(system.empty());
        EXPECT_EQ(test::str(system.front(), "type"), "init");
        EXPECT_EQ(test::str(system.back(), "type"), "shutdown");
        const auto scopes = test::readLines(dir_.file("run" + std::to_string(session) + ".scope.log"));
        int scopeRecords = 0;
        for (const std::string& line : scopes) scopeRecords += test::str(line, "type").rfind("scope_", 0) == 0;
        EXPECT_EQ(scopeRecords, 2);
    }
}

TEST_F(SessionWithoutCudaLibraries, ABackendWithoutCudaLooksForNone) {
    InitOptions options;
    options.log_path = dir_.file("run.log");
    options.backend = BackendKind::None;
    ASSERT_TRUE(init(options));
    shutdown();
    for (const std::string& line : test::readLines(dir_.file("run.system.log"))) {
        EXPECT_NE(test::str(line, "kind"), "cuda_library_not_found");
    }
}

// The session of a program that never initialised CUDA (vexol-run's at its
// exit) has no GPU backend: it neither loads CUDA's libraries to look for
// them nor reports them missing.
TEST(SessionWithoutGpu, LooksForNoCudaLibrary) {
    struct Counting : testing::FakePlatform {
        int asked = 0;
        platform::MissingLibraries missingLibraries() override {
            ++asked;
            return {1, "libcupti.so.13 not found"};
        }
    } counting;
    platform::setPlatform(&counting);
    test::TempDir dir;
    InitOptions options;
    options.log_path = dir.file("run.log");
    ASSERT_TRUE(detail::openSessionWithoutGpu(options));
    shutdown();
    EXPECT_EQ(counting.asked, 0);
    for (const std::string& line : test::readLines(dir.file("run.system.log"))) {
        EXPECT_NE(test::str(line, "kind"), "cuda_library_not_found");
    }
    ASSERT_TRUE(init(options));  // a session of its own: the backend runs, and asks
    shutdown();
    EXPECT_EQ(counting.asked, 1);
    platform::setPlatform(nullptr);
}

}  // namespace
}  // namespace vexol
