/*
 * Forwards queries for the running task's scopes to a replaceable, process-wide callback.
 */
#include "core/task_scopes.h"

#include <atomic>

namespace vexol {
namespace {

std::atomic<TaskScopeSource> g_source{nullptr};

}  // namespace

void setTaskScopeSource(TaskScopeSource source) { g_source.store(source, std::memory_order_release); }

std::shared_ptr<const TaskScopePath> runningTaskScopes() {
    // Loaded once, so the pointer tested is the pointer called.
    const TaskScopeSource source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? source() : nullptr;
}

}  // namespace vexol
