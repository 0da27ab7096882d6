#pragma once
// Scopes that follow a task rather than a thread. Coroutine tasks of one
// event loop (Python's asyncio) take turns on one thread, so a thread's scope
// stack would nest every task's scopes inside the others'. A task's scopes
// are therefore kept with the task itself (by the Python module, in a
// contextvars context of the task), and the launch path asks for the running
// task's path before it falls back to the thread's stack.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vexol {

// The open scopes of one task, outermost first: the thread's scopes that
// were open when its outermost scope began, then its own. Never changed once
// built; each scope of the task has its own.
struct TaskScopePath {
    std::vector<std::string> names;
    // How many entries of the thread's scope stack `names` starts with:
    // entries pushed above them since (a C++ or NVTX scope opened inside the
    // task scope) follow the task's own names in a launch's path.
    size_t thread_depth = 0;
};

// The running task's path on the calling thread, or null when it runs no
// task with scopes. Cheap, callable on any thread, with or without the
// interpreter's lock.
using TaskScopeSource = std::shared_ptr<const TaskScopePath> (*)();
void setTaskScopeSource(TaskScopeSource source);
std::shared_ptr<const TaskScopePath> runningTaskScopes();

}  // namespace vexol
