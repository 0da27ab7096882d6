#include "backends/nvidia/platform/cuda_calls.h"

namespace vexol::platform {

namespace {

// A header may map a name to a versioned symbol by a macro; the symbol
// looked up is the expanded name, as a program compiled against the same
// header would bind it.
#define VEXOL_SYMBOL_NAME(name) VEXOL_SYMBOL_TEXT(name)
#define VEXOL_SYMBOL_TEXT(name) #name

template <typename Fn>
void bind(LibraryOpener& opener, void* library, const char* symbol, Fn& out) {
    out = reinterpret_cast<Fn>(opener.symbol(library, symbol));
}

}  // namespace

#define VEXOL_BIND_CALL(name) bind(opener, library, VEXOL_SYMBOL_NAME(name), calls.name);

void bindRuntimeCalls(LibraryOpener& opener, void* library, RuntimeCalls& calls) {
    calls = RuntimeCalls{};
    if (library != nullptr) {
        VEXOL_RUNTIME_CALLS(VEXOL_BIND_CALL)
    }
}

void bindCuptiCalls(LibraryOpener& opener, void* library, CuptiCalls& calls) {
    calls = CuptiCalls{};
    if (library != nullptr) {
        VEXOL_CUPTI_CALLS(VEXOL_BIND_CALL)
    }
}

#undef VEXOL_BIND_CALL

}  // namespace vexol::platform
