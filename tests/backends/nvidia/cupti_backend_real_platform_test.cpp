// The real CUDA/CUPTI platform on a machine without a GPU driver: a session
// with default options still runs and writes its records; the failed CUPTI
// subscription is reported only with debug output on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/debug_logger.h"
#include "vexol/vexol.h"

namespace vexol {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BackendRealPlatform, DefaultSessionRunsWithoutADriver) {
    const fs::path dir = fs::temp_directory_path() / ("vexol_real_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string failure = "[VEXOL Monitor] ERROR: Failed to subscribe to CUPTI\n";

    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        InitOptions options;  // defaults, apart from where the log goes
        options.log_path = (dir / (debug ? "dbg.log" : "quiet.log")).string();
        options.enable_debug_output = debug;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(init(options));
        shutdown();
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (debug) {
            EXPECT_THAT(err, ::testing::HasSubstr(failure));
        } else {
            EXPECT_EQ(err, "");
        }
        for (const char* channel : {"device", "scope", "system"}) {
            SCOPED_TRACE(channel);
            const std::string text =
                readFile(dir / ((debug ? std::string("dbg.") : std::string("quiet.")) + channel +
                                ".log"));
            EXPECT_THAT(text, ::testing::HasSubstr("\"type\":\"init\""));
            EXPECT_THAT(text, ::testing::HasSubstr("\"type\":\"shutdown\""));
        }
    }
    DebugLogger::setEnabled(false);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vexol
