// vexol-run [OPTIONS] -- PROGRAM [ARGS...]
//
// Runs an unmodified program with vexol attached: the CUDA driver loads the
// injection library (CUDA_INJECTION64_PATH) when the program initialises
// CUDA, NVTX loads it at the program's first NVTX call (NVTX_INJECTION64_PATH),
// and the session options travel in the one hand-over variable. The launcher
// waits for the program, forwards the usual termination signals to it, and
// exits with its status (128 + N when signal N ended it).

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "inject/handover.h"
#include "inject/log_location.h"
#include "inject/run_options.h"

#ifndef VEXOL_RUN_LIBDIR_FROM_BINDIR
#define VEXOL_RUN_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

constexpr const char* kInjectionLibrary = "libvexol_inject.so";
constexpr const char* kPreloadLibrary = "libvexol_preload.so";
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile sig_atomic_t g_child = 0;

void forwardSignal(int sig) {
    const pid_t child = g_child;
    if (child > 0) ::kill(child, sig);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A library of ours beside this executable: in <prefix>/lib for an installed
// <prefix>/bin/vexol-run, in the same directory in a build tree or a Python
// package.
std::string findLibrary(const char* name) {
    char self[PATH_MAX] = {};
    if (::realpath("/proc/self/exe", self) == nullptr) return {};
    std::string dir(self);
    dir.erase(dir.find_last_of('/'));
    for (const std::string& candidate : {dir + "/" + VEXOL_RUN_LIBDIR_FROM_BINDIR + "/" + name, dir + "/" + name}) {
        char resolved[PATH_MAX] = {};
        if (isFile(candidate) && ::realpath(candidate.c_str(), resolved) != nullptr) return resolved;
    }
    return {};
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "vexol-run: %s\nusage: vexol-run [OPTIONS] -- PROGRAM [ARGS...] (see --help)\n",
                 message.c_str());
    return 2;
}

int runAndWait(const std::vector<std::string>& program) {
    std::vector<char*> argv;
    for (const auto& arg : program) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Signals wait until the child's pid is known, so none is lost between
    // fork and the handlers; the child gets the mask it was started with.
    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    for (int sig : kForwarded) sigaddset(&forwarded, sig);
    sigprocmask(SIG_BLOCK, &forwarded, &previous);

    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "vexol-run: cannot start %s: %s\n", argv[0], std::strerror(errno));
        return 127;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        std::fprintf(stderr, "vexol-run: cannot run %s: %s\n", argv[0], std::strerror(error));
        ::_exit(error == ENOENT ? 127 : 126);
    }

    g_child = child;
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kForwarded) ::sigaction(sig, &action, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "vexol-run: waiting for %s: %s\n", argv[0], std::strerror(errno));
            return 127;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vexol::inject::parseRunArguments(args, [](const char* name) -> const char* { return ::getenv(name); });
    if (auto* error = std::get_if<vexol::inject::UsageError>(&parsed)) return usageError(error->message);
    const auto& command = std::get<vexol::inject::RunCommand>(parsed);
    if (command.help) {
        std::fputs(vexol::inject::runUsage().c_str(), stdout);
        return 0;
    }

    // The program would run unobserved: refused before it starts.
    const std::string program = command.program.front().substr(command.program.front().find_last_of('/') + 1);
    const std::string logProblem = vexol::inject::checkLogLocation(
        vexol::inject::logTemplateFor(command.options.log_path, program), vexol::inject::currentProcessContext());
    if (!logProblem.empty()) {
        std::fprintf(stderr, "vexol-run: --log %s: %s\n", command.options.log_path.c_str(), logProblem.c_str());
        return 2;
    }

    const std::string library = findLibrary(kInjectionLibrary);
    const std::string preload = findLibrary(kPreloadLibrary);
    if (library.empty() || preload.empty()) {
        std::fprintf(stderr, "vexol-run: %s or %s not found beside the vexol-run executable\n", kInjectionLibrary,
                     kPreloadLibrary);
        return 2;
    }
    ::setenv("CUDA_INJECTION64_PATH", library.c_str(), 1);
    ::setenv("NVTX_INJECTION64_PATH", library.c_str(), 1);
    ::setenv(vexol::inject::kHandoverVariable, vexol::inject::encodeOptions(vexol::inject::handedOverOptions(command)).c_str(), 1);
    // Only PROGRAM is preloaded (the helper takes itself out again), so that
    // it has a session even if it never initialises CUDA.
    const char* preloaded = ::getenv("LD_PRELOAD");
    const std::string withHelper = preloaded != nullptr && *preloaded != '\0' ? preload + ":" + preloaded : preload;
    ::setenv("LD_PRELOAD", withHelper.c_str(), 1);
    return runAndWait(command.program);
}
