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

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "inject/handover.h"

namespace {

pid_t g_preloadedPid = 0;
char g_injectionLibrary[4096] = {};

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

__attribute__((constructor)) void onPreload() {
    if (::getenv(vexol::inject::kHandoverVariable) == nullptr) return;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&onPreload), &self) != 0) removeFromPreload(self.dli_fname);
    const char* library = ::getenv("CUDA_INJECTION64_PATH");
    if (library == nullptr || ::strlen(library) >= sizeof(g_injectionLibrary)) return;
    ::strcpy(g_injectionLibrary, library);
    g_preloadedPid = ::getpid();
    ::atexit(sessionOwedAtExit);
}

}  // namespace
