// libvexol_preload.so: vexol-run preloads it into the program it starts, and
// only into that program, so that a program that never initialises CUDA
// still gets its (GPU-less) session. It links nothing but the C library and
// does nothing until exit: the session of a CUDA program is opened by the
// driver's injection entry, and the CUDA libraries the program chose are
// never shadowed by preloaded ones.
//
// At load it takes itself out of LD_PRELOAD, so the program sees the
// environment it was started with and the programs it execs are not
// preloaded (they get a session when they initialise CUDA). At the exit of
// the preloaded process it asks the injection library for the session the
// process is owed, which it opens and closes only if CUDA never started one.
//
// _exit (and _Exit) run no exit handlers, so the preloaded process's own
// calls to them come here first: the session is closed, on a thread of its
// own, before the process ends. _exit is often called where almost nothing
// is safe (a signal handler, a child after fork), so the calling thread does
// only what is: it starts that thread and waits a bounded time for it; a
// session that cannot be closed in that time (a lock the interrupted code
// held) is left as it is. Forked children pass straight through.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "inject/handover.h"

namespace {

// How long _exit waits for the session to close.
constexpr int kQuickExitPatienceMs = 10'000;

pid_t g_preloadedPid = 0;
char g_injectionLibrary[4096] = {};
using ExitFunction = void (*)(int);
ExitFunction g_nextExit = nullptr;  // the _exit the program would have called
int g_quickExitStarted = 0;         // the first _exit of the process closes the session

void removeFromPreload(const char* self) {
    const char* preload = ::getenv("LD_PRELOAD");
    if (preload == nullptr || self == nullptr) return;
    const size_t selfLength = ::strlen(self);
    char* kept = static_cast<char*>(::calloc(::strlen(preload) + 1, 1));
    if (kept == nullptr) return;
    // Entries are separated by ':' or ' '; the others keep their order.
    for (const char* entry = preload; *entry != '\0';) {
        const size_t length = ::strcspn(entry, ": ");
        if (length > 0 && !(length == selfLength && ::strncmp(entry, self, length) == 0)) {
            if (kept[0] != '\0') ::strcat(kept, ":");
            ::strncat(kept, entry, length);
        }
        entry += length;
        if (*entry != '\0') ++entry;
    }
    if (kept[0] == '\0') ::unsetenv("LD_PRELOAD");
    else ::setenv("LD_PRELOAD", kept, 1);
    ::free(kept);
}

void sessionOwedAtExit() {
    if (::getpid() != g_preloadedPid || g_injectionLibrary[0] == '\0') return;
    void* library = ::dlopen(g_injectionLibrary, RTLD_NOW);
    if (library == nullptr) return;
    auto* owed = reinterpret_cast<void (*)()>(::dlsym(library, "VexolInjectionAtExit"));
    if (owed != nullptr) owed();
}

void* closeSessionThenSay(void* doneFd) {
    sessionOwedAtExit();
    const char done = 1;
    (void)!::write(static_cast<int>(reinterpret_cast<intptr_t>(doneFd)), &done, 1);
    return nullptr;
}

// Closes the session on a thread of its own (no signal reaches it), waiting
// for it at most kQuickExitPatienceMs.
void closeSessionBeforeQuickExit() {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t closer;
    const bool started = pthread_create(&closer, &attributes, closeSessionThenSay,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(done[1]))) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (started) {
        pollfd ready{done[0], POLLIN, 0};
        while (::poll(&ready, 1, kQuickExitPatienceMs) < 0 && errno == EINTR) {
        }
    }
    // The write end stays open: a closer that finishes late writes into a
    // pipe nobody reads instead of a descriptor reused meanwhile.
    ::close(done[0]);
}

[[noreturn]] void endProcess(int status) {
    if (g_nextExit != nullptr) g_nextExit(status);
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

[[noreturn]] void quickExit(int status) {
    if (g_preloadedPid != 0 && ::getpid() == g_preloadedPid &&
        __atomic_exchange_n(&g_quickExitStarted, 1, __ATOMIC_ACQ_REL) == 0) {
        closeSessionBeforeQuickExit();
    }
    endProcess(status);
}

__attribute__((constructor)) void onPreload() {
    if (::getenv(vexol::inject::kHandoverVariable) == nullptr) return;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&onPreload), &self) != 0) removeFromPreload(self.dli_fname);
    const char* library = ::getenv("CUDA_INJECTION64_PATH");
    if (library == nullptr || ::strlen(library) >= sizeof(g_injectionLibrary)) return;
    ::strcpy(g_injectionLibrary, library);
    g_nextExit = reinterpret_cast<ExitFunction>(::dlsym(RTLD_NEXT, "_exit"));
    g_preloadedPid = ::getpid();
    ::atexit(sessionOwedAtExit);
}

}  // namespace

// The program's _exit and _Exit (exit's own final call to _exit stays inside
// the C library and does not come here).
extern "C" __attribute__((visibility("default"), noreturn)) void _exit(int status) { quickExit(status); }
extern "C" __attribute__((visibility("default"), noreturn)) void _Exit(int status) { quickExit(status); }
