// A forked child inherits the parent's memory but only the thread that called
// fork(). The session and the monitor it copied belong to the parent: their
// collector and sampler threads do not exist in the child, their log files
// are the parent's. So the child disowns them at once: nothing of them is
// written, flushed, rotated or joined there, ever. A child that calls init
// opens a session of its own.

#include <pthread.h>

#include "core/monitor.h"
#include "core/runtime.h"
#include "core/stack_registry.h"

namespace vexol {
namespace {

// The registry is shared by every session; held across fork() so that the
// child's copy is consistent and unlocked.
void beforeFork() { StackRegistry::instance().lockForFork(); }

void afterForkInParent() { StackRegistry::instance().unlockAfterFork(); }

void afterForkInChild() {
    StackRegistry::instance().unlockAfterFork();
    detail::DisownSessionInChild();
    detail::DisownMonitorInChild();
}

[[maybe_unused]] const int g_forkHandlers = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);

}  // namespace
}  // namespace vexol
