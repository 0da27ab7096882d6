#pragma once
// Tests whose forked child allocates while other threads of the parent may be
// allocating too (the session's collector and samplers, a busy thread).
//
// GCC 12's AddressSanitizer allocator takes no locks across fork(): a child
// forked while another thread held one of them hangs in its first
// allocation, whatever the code under test does. These tests run in the
// plain build only.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN() \
    GTEST_SKIP() << "the AddressSanitizer allocator is not fork-safe with other threads allocating"
#else
#define VEXOL_SKIP_FORK_WITH_THREADS_UNDER_ASAN() static_cast<void>(0)
#endif

namespace vexol::testing {

// Runs `child` in a forked process under an alarm, which only a child that
// hangs reaches (it is killed and counted as a failure instead of holding up
// the run). Returns 0 when child() returned true, 1 when it returned false,
// 128 + the signal that ended it, or -1 when fork or wait failed.
inline int runInChild(const std::function<bool()>& child, unsigned alarmSeconds = 30) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(alarmSeconds);
        _exit(child() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child's status from runInChild, for a failure message.
inline std::string childStatusText(int status) {
    return std::to_string(status) + (status == 128 + SIGALRM ? " (hung)" : "");
}

}  // namespace vexol::testing
