// vexol-run's check of the log location before PROGRAM starts.
#include "inject/log_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "inject_test_util.h"

namespace vexol::inject {
namespace {

// Fixed values keep the results independent of the machine: "%p" is 42, "%h" is node1, and each
// environment variable reads as unset.
TemplateContext context() {
    TemplateContext c;
    c.pid = 42;
    c.host = "node1";
    c.getenv = [](const char*) -> const char* { return nullptr; };
    return c;
}

TEST(LogLocationTest, WritableLocationsPassAndMissingDirectoriesAreCreated) {
    test::TempDir dir;
    // An empty result means the location was accepted; otherwise the string holds the reason.
    EXPECT_EQ(checkLogLocation(dir.file("run.%p.log"), context()), "");
    // Two missing levels are created, "new" and "new/deeper", before the file name is tried in the
    // inner one.
    EXPECT_EQ(checkLogLocation(dir.file("new/deeper/run.%h"), context()), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("new/deeper")));
}

TEST(LogLocationTest, UnwritableOrOverlongLocationsAreRefusedWithTheReason) {
    test::TempDir dir;
    // A regular file in the place of a directory makes creating the directory fail for root as
    // well.
    const std::string blocker = dir.file("blocker");
    { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
    const struct {
        const char* label;
        std::string templ;
        const char* says;
    } cases[] = {
        {"a directory that cannot exist", "/proc/nope/x", "cannot create the log directory /proc/nope"},
        {"a file where the directory should be", blocker + "/run", "cannot create the log directory"},
        {"a name past the file system's limit", dir.file(std::string(230, 'n')), "bytes the file system allows"},
        {"a name that only the longest pid makes too long", dir.file(std::string(206, 'n') + ".%p"),
         "bytes the file system allows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // In the last row the context's pid makes the name just 206 + 1 + 2 = 209 characters long,
        // so the refusal must come from leaving room for the longest pid.
        const std::string problem = checkLogLocation(c.templ, context());
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    }
    if (::geteuid() != 0) {  // root writes anywhere
        const std::string readOnly = dir.file("ro");
        std::filesystem::create_directory(readOnly);
        // Read and execute without write: the directory exists and can be entered, but no file can
        // be created in it.
        std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_NE(checkLogLocation(readOnly + "/run", context()).find("cannot write log files in"), std::string::npos);
    }
}

}  // namespace
}  // namespace vexol::inject
