// The CUDA injection entry: the driver loads this library from
// CUDA_INJECTION64_PATH when the program initialises CUDA and calls
// InitializeInjection from inside its own initialisation. Only CUPTI may be
// called there: the entry subscribes and returns, and the session (with the
// options vexol-run handed over) opens at the first context the program
// creates, when CUDA is up and its devices can be read. The session is closed, with every record written and the
// shutdown record last, when the process exits normally (return from main,
// exit from any thread), is ended by SIGHUP, SIGINT, SIGQUIT or SIGTERM, or
// (in the program vexol-run started) calls _exit.
//
// Nothing is set up when the library is merely loaded: the session, the exit
// hook, the signal handlers and the thread that finishes the session on a
// signal all come into being inside InitializeInjection.

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "session/attach.h"
#include "vexol/vexol.h"
#include "inject/handover.h"
#include "inject/nvtx_injection.h"

namespace vexol::inject {
namespace {

// Those vexol-run forwards: each ends the process unless the program
// handles or ignores it.
constexpr int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

std::mutex g_mutex;                       // serialises opening and finishing
std::atomic<pid_t> g_sessionPid{0};       // the process whose session is open (0: none)
std::atomic<pid_t> g_initializedIn{0};    // the process InitializeInjection last ran in
std::atomic<pid_t> g_watcherPid{0};       // the process the finishing thread runs in
std::atomic<bool> g_finishRequested{false};
// Signal handler -> finishing thread. A semaphore, not a pipe: it holds no
// descriptor, so a program that closes every descriptor it did not open
// itself (closefrom(3), as daemons and subprocess launchers do) cannot make
// the thread believe it was signalled.
sem_t g_wake;
std::atomic<int> g_wakeSignal{0};
struct sigaction g_programAction[NSIG];   // what the program had installed before us
bool g_handlersInstalled = false;

// The options of this process: those vexol-run handed over, else what
// vexol-run would have chosen for this program. A name or log path not
// handed over is this process's own: a wrapper's exec'd child is named
// after itself.
InitOptions optionsFromEnvironment() {
    InitOptions options;
    options.profiling_engine = ProfilingEngine::None;
    options.app_name.clear();
    if (const char* handover = std::getenv(kHandoverVariable)) {
        if (auto handed = decodeOptions(handover)) options = *handed;
    }
    if (options.app_name.empty()) options.app_name = program_invocation_short_name;
    options.log_path = options.log_path.empty() ? defaultLogTemplate(program_invocation_short_name)
                                                : logTemplateFor(options.log_path, program_invocation_short_name);
    return options;
}

void finishSession() {
    // A forked child inherits the flag but not the session: it must not even
    // take the lock, which a parent thread may have held at the fork.
    if (g_sessionPid.load() != ::getpid()) return;
    // The session's lock before ours, in the order every path takes them.
    std::unique_lock<std::recursive_mutex> lifecycle = detail::lockLifecycle();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sessionPid.load() != ::getpid()) return;
    // A program that initialised CUDA but never created a context still
    // gets its file set (without CUDA's device facts: CUDA may be going).
    detail::openSessionAwaitingCuda();
    vexol::shutdown();
    g_sessionPid.store(0);
}

void finishAtExit() { finishSession(); }

bool hasProgramHandler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool ignored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Async-signal-safe throughout. A handler the program installed decides
// itself (if it exits, the exit hook closes the session); a signal the
// program ignores stays ignored; a signal that would end the process is
// handed to the finishing thread, which closes the session and then lets the
// signal end the process as it would have.
void onTerminationSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const struct sigaction& program = g_programAction[sig];
    if (hasProgramHandler(program)) {
        if ((program.sa_flags & SA_SIGINFO) != 0) program.sa_sigaction(sig, info, context);
        else program.sa_handler(sig);
    } else if (!ignored(program)) {
        const pid_t self = ::getpid();
        if (g_sessionPid.load() == self && g_watcherPid.load() == self) {
            if (!g_finishRequested.exchange(true)) {
                g_wakeSignal.store(sig);
                ::sem_post(&g_wake);  // async-signal-safe
            }
        } else {
            // Not this process's session (a forked child): the default action.
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        }
    }
    errno = savedErrno;
}

void finishOnSignal() {
    while (::sem_wait(&g_wake) != 0) {
        if (errno != EINTR) {
            g_watcherPid.store(0);  // no wake-up can come: signals keep their default action
            return;
        }
    }
    const int sig = g_wakeSignal.load();
    finishSession();
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
}

// One finishing thread per process (a forked child gets its own, with its
// own semaphore: the parent's waiter does not exist there). It blocks every
// signal until it re-raises the one it got.
void startFinishingThread() {
    const pid_t self = ::getpid();
    if (g_watcherPid.load() == self) return;
    if (::sem_init(&g_wake, 0, 0) != 0) return;
    g_finishRequested.store(false);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(finishOnSignal).detach();
        g_watcherPid.store(self);
    } catch (...) {
        // No thread: signals keep their default action.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void installSignalHandlers() {
    if (g_handlersInstalled) return;
    g_handlersInstalled = true;
    for (int sig : kHandledSignals) {
        struct sigaction ours {};
        ours.sa_sigaction = onTerminationSignal;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigaction(sig, &ours, &g_programAction[sig]);
    }
}

InitOptions sessionOptions() {
    InitOptions options = optionsFromEnvironment();
    options.log_path = expandLogTemplate(options.log_path, currentProcessContext());
    return options;
}

int initializeInjection() {
    const pid_t self = ::getpid();
    if (g_initializedIn.load() == self) return 1;  // once per process
    std::unique_lock<std::recursive_mutex> lifecycle = detail::lockLifecycle();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_initializedIn.exchange(self) == self) return 1;
    // A program that opened its own session keeps it.
    if (vexol::runtime() != nullptr) return 1;

    const InitOptions options = sessionOptions();
    const detail::SubscriptionOutcome outcome = detail::initSubscribedAwaitingCuda(options, &enterNvtxRangesOfThisThread);
    g_sessionPid.store(self);
    // Refused, the session opened at once (no callback would say when CUDA
    // is up); CUDA usually starts inside the program's first NVTX ranges.
    if (outcome.refused) enterNvtxRangesOfThisThread();

    // Registered after init's own exit hook, so it runs before it and closes
    // the session while CUDA and CUPTI are still there to be flushed.
    static const bool registered = std::atexit(finishAtExit) == 0;
    (void)registered;
    startFinishingThread();
    installSignalHandlers();
    return 1;
}

// The session of a process that exits without having initialised CUDA: it
// opens and closes at once, with no GPU records and without touching CUDA.
void sessionAtExitWithoutCuda() {
    const pid_t self = ::getpid();
    std::unique_lock<std::recursive_mutex> lifecycle = detail::lockLifecycle();
    if (g_initializedIn.exchange(self) == self) return;  // CUDA opened (and closed) it
    if (vexol::runtime() != nullptr) return;
    if (detail::openSessionWithoutGpu(sessionOptions())) {
        writeNvtxRangesIntoExitSession();
        vexol::shutdown();
    }
}

}  // namespace
}  // namespace vexol::inject

// Called by the preloaded helper at the exit of the program vexol-run
// started: at exit (CUDA's session is closed by then, so it only opens and
// closes the GPU-less session a program that never started CUDA is owed) and
// at _exit, which runs no exit handlers (the session CUDA opened is closed
// here, with every record written).
extern "C" __attribute__((visibility("default"))) void VexolInjectionAtExit(void) {
    try {
        vexol::inject::finishSession();
        vexol::inject::sessionAtExitWithoutCuda();
    } catch (...) {
    }
}

extern "C" __attribute__((visibility("default"))) int InitializeInjection(void) {
    try {
        return vexol::inject::initializeInjection();
    } catch (...) {
        return 0;
    }
}
