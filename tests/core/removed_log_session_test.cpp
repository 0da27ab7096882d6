// A session whose log directory is removed while it runs (a cleaner, a user
// tidying up) and later made again: the session goes on, its files are
// written anew once the directory is back, and the log says what was removed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "vexol/vexol.h"
#include "session_test_util.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using test::str;
namespace fs = std::filesystem;

TEST(RemovedLogSessionTest, FilesComeBackWithTheirDirectoryAndTheRemovalIsInTheLog) {
    testing::FakePlatform gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    const std::string logs = dir.file("logs");
    InitOptions o;
    o.log_path = logs + "/run.log";
    ASSERT_TRUE(init(o));
    for (int i = 0; i < 100; ++i) ScopedMonitor s("before_" + std::to_string(i));
    // The collector writes them out (every 100 ms; a busy machine may take longer).
    const test::ChannelFiles files(logs + "/run");
    for (int waited = 0; test::readLines(files.scope).size() < 201 && waited < 1000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(test::readLines(files.scope).size(), 201u);
    fs::remove_all(logs);
    // The collector's once-a-second look notices, with nothing written.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_FALSE(fs::exists(logs)) << "not made again behind the user's back";
    fs::create_directories(logs);
    for (int i = 0; i < 100; ++i) ScopedMonitor s("after_" + std::to_string(i));
    shutdown();
    platform::setPlatform(nullptr);

    const auto scopes = test::readLines(files.scope);
    ASSERT_FALSE(scopes.empty());
    EXPECT_EQ(test::ofType(scopes, "scope_begin").size(), 100u);
    EXPECT_EQ(str(scopes.front(), "name"), "after_0");
    EXPECT_EQ(str(scopes.back(), "type"), "shutdown");
    bool scopeRemovalReported = false;
    for (const auto& line : test::ofType(test::readLines(files.system), "diagnostic")) {
        if (str(line, "kind") != "log_file_removed") continue;
        const std::string detail = str(line, "detail");
        if (detail.starts_with("scope channel: " + files.scope + " was removed while in use")) {
            scopeRemovalReported = true;
            EXPECT_GE(test::num(line, "count"), 201) << "the init record and the 200 scope records: " << line;
        }
    }
    EXPECT_TRUE(scopeRemovalReported);
}

}  // namespace
}  // namespace vexol
