// A forked child inherits the parent's memory but only the thread that called
// fork(). The session and the monitor it copied belong to the parent: their
// collector and sampler threads do not exist in the child, their log files
// are the parent's. So the child disowns them at once: nothing of them is
// written, flushed, rotated or joined there, ever. A child that calls init
// opens a session of its own.

//
// The process-wide state below is shared by every session and used by our
// own threads (the collector, CUPTI's completions, the samplers) as much as
// by the application's. fork()'s caller takes each lock before the fork and
// releases it on both sides, so the child's copies are consistent and
// unlocked: a lock some other thread held at the fork would otherwise stay
// locked in the child for ever. Taking it also waits out a first-time
// construction another thread is in the middle of, which the child could
// never finish either.
//
// Before any of those, fork() closes the gate of our threads' calls into
// CUDA, CUPTI and NVML (backends/nvidia/platform/library_calls.h) and waits
// for the calls inside to end, so no lock of those libraries is copied held
// either. The gate comes first because a thread inside such a call (a flush
// completing buffers) may still need every lock below. So every lock of
// ours belongs here, after the gate, in this one handler: a handler of its
// own, registered elsewhere, could run first and hold a lock such a thread
// needs while the gate waits for it.

#include <pthread.h>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/callbacks_in_flight.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/platform/library_calls.h"
#include "core/call_stack.h"
#include "core/diagnostics.h"
#include "core/elf_symbols.h"
#include "session/monitor.h"
#include "core/name_table.h"
#include "core/runtime.h"
#include "core/stack_registry.h"

namespace vexol {
namespace {

// Threads nest only the stack cache over the symbol tables or the registry,
// so the stack cache is taken first.
void beforeFork() {
    platform::closeLibraryCallsForFork();
    LockStackCacheForFork();
    LockElfSymbolCacheForFork();
    StackRegistry::instance().lockForFork();
    NameTable::instance().lockForFork();
    lockSpillForFork();
    lockCuptiTimeBaseForFork();
    LockSMPropsCacheForFork();
    detail::lockDiagnosticsForFork();
}

void unlockAfterFork(bool inChild) {
    detail::unlockDiagnosticsAfterFork(inChild);
    UnlockSMPropsCacheAfterFork();
    unlockCuptiTimeBaseAfterFork();
    unlockSpillAfterFork(inChild);
    NameTable::instance().unlockAfterFork();
    StackRegistry::instance().unlockAfterFork();
    UnlockElfSymbolCacheAfterFork();
    UnlockStackCacheAfterFork(inChild);
    platform::openLibraryCallsAfterFork(inChild);
}

void afterForkInParent() { unlockAfterFork(false); }

void afterForkInChild() {
    unlockAfterFork(true);
    resetCallbacksInFlightInChild();
    detail::DisownSessionInChild();
    detail::DisownMonitorInChild();
}

[[maybe_unused]] const int g_forkHandlers = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);

}  // namespace
}  // namespace vexol
