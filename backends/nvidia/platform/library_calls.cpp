#include "backends/nvidia/platform/library_calls.h"

#include <atomic>
#include <mutex>

namespace vexol::platform {
namespace {

// Two forks from two threads take turns at the gate.
std::mutex g_forkTurn;
// Threads inside a marked call, plus for a moment those that find the gate
// closed and step back out.
std::atomic<unsigned> g_inside{0};
std::atomic<bool> g_closed{false};
// Marked calls this thread is inside (nested ones count once).
thread_local unsigned t_depth = 0;

void leave() {
    // Sequentially consistent with the closing side: either the fork sees
    // this thread gone, or this thread sees the gate closed and wakes it.
    if (g_inside.fetch_sub(1, std::memory_order_seq_cst) == 1) g_inside.notify_all();
}

}  // namespace

LibraryCall::LibraryCall() {
    if (t_depth++ > 0) return;
    for (;;) {
        g_inside.fetch_add(1, std::memory_order_seq_cst);
        if (!g_closed.load(std::memory_order_seq_cst)) return;
        // A fork waits for the calls inside to end: step out of its way and
        // come back once it is done.
        leave();
        g_closed.wait(true, std::memory_order_seq_cst);
    }
}

LibraryCall::~LibraryCall() {
    if (--t_depth > 0) return;
    leave();
}

void closeLibraryCallsForFork() {
    g_forkTurn.lock();
    g_closed.store(true, std::memory_order_seq_cst);
    for (unsigned inside = g_inside.load(std::memory_order_seq_cst); inside != 0;
         inside = g_inside.load(std::memory_order_seq_cst)) {
        g_inside.wait(inside, std::memory_order_seq_cst);
    }
}

void openLibraryCallsAfterFork(bool inChild) {
    // In the child no other thread exists: one that was stepping back out at
    // the fork left its count behind.
    if (inChild) g_inside.store(0, std::memory_order_relaxed);
    g_closed.store(false, std::memory_order_seq_cst);
    g_closed.notify_all();
    g_forkTurn.unlock();
}

unsigned libraryCallsInside() { return g_inside.load(std::memory_order_acquire); }

}  // namespace vexol::platform
