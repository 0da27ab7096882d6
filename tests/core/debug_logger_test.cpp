/*
 * Checks what the debug logger prints and what the clock, process id and time helpers return. The
 * logger's switch is static state shared by the tests, so each logger test sets it itself, then
 * captures both output streams around its calls. The fork test brings the child's verdict back to
 * the parent through a pipe.
 */
#include "core/debug_logger.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace vexol {
namespace {

TEST(DebugLoggerTest, NothingPrintedWhileOff) {
    DebugLogger::setEnabled(false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logDebug("hidden ", 1);
    logLocatedError("core/vexol", 133, "hidden");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DebugLoggerTest, LineFormsWhileOn) {
    DebugLogger::setEnabled(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logDebug("Opening log file: ", "a.log");
    logLocatedError("core/vexol", 133, "Failed to open logger at: ", "x");
    // The caller's own prefix stands where the other error form puts its tag and location.
    logPlainError("[CUPTI] ", "Error parsing buffer: ", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[VEXOL] Opening log file: a.log\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VEXOL-ERROR] core/vexol:133: Failed to open logger at: x\n"
              "[CUPTI] Error parsing buffer: 7\n");
    DebugLogger::setEnabled(false);
}

TEST(DetailTest, ClockPidAndIsoTime) {
    // 1.6e18 ns lies in September 2020 on the Unix clock, so a clock counting from boot would fail
    // here.
    EXPECT_GT(detail::GetTimestampNs(), int64_t{1'600'000'000} * 1'000'000'000);
    EXPECT_GT(detail::GetPid(), 0);
    EXPECT_TRUE(std::regex_match(detail::ToIso8601Utc(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace vexol

namespace vexol {
namespace {

TEST(DetailTest, PidFollowsAFork) {
    const int32_t parent = detail::GetPid();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent has already asked for its id, so a value cached across the fork would show up
        // here.
        const int32_t seen = detail::GetPid();
        const bool ok = seen == static_cast<int32_t>(::getpid()) && seen != parent;
        ssize_t n = ::write(fds[1], ok ? "y" : "n", 1);
        ::_exit(n == 1 ? 0 : 1);
    }
    char answer = 0;
    ASSERT_EQ(::read(fds[0], &answer, 1), 1);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(detail::GetPid(), static_cast<int32_t>(::getpid()));
}

}  // namespace
}  // namespace vexol
