#include "core/runtime.h"

#include <memory>
#include <utility>

namespace vexol {
namespace {

std::unique_ptr<Runtime> g_runtime;
SessionGate g_sessionGate;

}  // namespace

Runtime* runtime() { return g_runtime.get(); }

void set_runtime(std::unique_ptr<Runtime> rt) {
    // Swap first, destroy after: the slot never points at a runtime that is
    // being destroyed.
    std::unique_ptr<Runtime> old = std::exchange(g_runtime, std::move(rt));
    old.reset();
}

SessionHold::SessionHold() : hold_(g_sessionGate) {
    if (hold_) rt_ = g_runtime.get();
}

namespace detail {

SessionGate& sessionGate() { return g_sessionGate; }

void releaseRuntimeUnclosed() { (void)g_runtime.release(); }

}  // namespace detail
}  // namespace vexol
