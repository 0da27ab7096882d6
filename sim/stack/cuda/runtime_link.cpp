// The simulated runtime the driver is built on: the libcudart.so.13 in this
// library's directory, opened by its path. A process may hold another
// libcudart.so.13 (a package's bundled copy of the toolkit's, loaded first):
// a path names a file, so the simulated one is loaded beside it, privately.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/stack/cuda/driver_api.h"

namespace vexol::sim::driver {
namespace {

void* runtimeHandle() {
    static void* const handle = [] {
        Dl_info self{};
        void* h = nullptr;
        if (dladdr(reinterpret_cast<void*>(&runtimeHandle), &self) != 0 && self.dli_fname != nullptr) {
            std::string path(self.dli_fname);
            path = path.substr(0, path.find_last_of('/') + 1) + "libcudart.so.13";
            h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (h == nullptr || dlsym(h, "__cudaSimInternals") == nullptr) {
            // The stack is incomplete: nothing can work, and nothing would say why.
            std::fprintf(stderr, "vexol-sim: the simulated libcudart.so.13 is missing beside libcuda.so.1\n");
            std::abort();
        }
        return h;
    }();
    return handle;
}

}  // namespace

const cudart::RuntimeInternals& runtime() {
    static const cudart::RuntimeInternals* const table =
        reinterpret_cast<decltype(&__cudaSimInternals)>(dlsym(runtimeHandle(), "__cudaSimInternals"))();
    return *table;
}

void* runtimeFunction(const char* name) {
    void* fn = dlvsym(runtimeHandle(), name, "libcudart.so.13");
    if (fn == nullptr) {
        std::fprintf(stderr, "vexol-sim: the simulated runtime lacks %s\n", name);
        std::abort();
    }
    return fn;
}

}  // namespace vexol::sim::driver
