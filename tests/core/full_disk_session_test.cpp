// A whole session on a small tmpfs that fills up and frees again: nothing of
// the session is lost, no line is cut, and the log says writing was held up.
// Runs in a child with a mount namespace of its own; skipped where mounting
// is not permitted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vexol/vexol.h"
#include "session_test_util.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

using test::str;

constexpr int kSkipped = 77;

// Fills the file system holding dir: returns the filler's path.
std::string fillUp(const std::string& dir) {
    const std::string filler = dir + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(4096, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return filler;
}

#define CHILD_CHECK(cond)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            _exit(1);                                                         \
        }                                                                     \
    } while (0)

void runOnFullDisk(const std::string& mountPoint) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0)
        _exit(kSkipped);
    testing::FakePlatform gpu;
    platform::setPlatform(&gpu);
    const std::string filler = fillUp(mountPoint);

    InitOptions o;
    o.log_path = mountPoint + "/run.log";
    CHILD_CHECK(init(o));  // the disk is full: still a session
    for (int i = 0; i < 200; ++i) ScopedMonitor s("while_full_" + std::to_string(i));
    ::usleep(300'000);  // the collector tries (and fails) to write meanwhile
    ::unlink(filler.c_str());
    for (int i = 0; i < 200; ++i) ScopedMonitor s("after_" + std::to_string(i));
    shutdown();

    const test::ChannelFiles files(mountPoint + "/run");
    for (const std::string& path : {files.device, files.scope, files.system}) {
        const auto lines = test::readLines(path);
        CHILD_CHECK(!lines.empty());
        CHILD_CHECK(str(lines.front(), "type") == "init");
        CHILD_CHECK(str(lines.back(), "type") == "shutdown");
        for (const auto& l : lines) CHILD_CHECK(test::isValidJsonObject(l));
    }
    CHILD_CHECK(test::ofType(test::readLines(files.scope), "scope_begin").size() == 400);
    bool reported = false;
    for (const auto& l : test::ofType(test::readLines(files.system), "diagnostic"))
        reported = reported || str(l, "kind") == "bytes_unwritten";
    CHILD_CHECK(reported);
    _exit(0);
}

TEST(FullDiskSessionTest, ASessionOnAFullDiskRecoversWithEveryRecordOnceSpaceIsFreed) {
    test::TempDir dir;
    const pid_t pid = fork();
    if (pid == 0) runOnFullDisk(dir.path().string());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexol
