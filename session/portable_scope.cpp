/*
 * Carries a scope whose begin and end may lie far apart. A constructor stores the identity and has
 * the recorder fill mark_; end(), called directly or by the destructor, hands both back once.
 * open_ is set only after a recorded begin.
 */
#include "session/portable_scope.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/runtime.h"
#include "core/task_scopes.h"
#include "vexol/vexol.h"

namespace vexol {

PortableScope::PortableScope(std::string name, std::string tag)
    : name_(std::move(name)), tag_(std::move(tag)), pid_(detail::GetPid()), start_ns_(detail::GetTimestampNs()) {
    detail::beginThreadScope(mark_, {name_, tag_, pid_, start_ns_});
    open_ = mark_.open != nullptr;
}

PortableScope::PortableScope(std::string name, std::string tag, InTask task)
    : name_(std::move(name)), tag_(std::move(tag)), pid_(detail::GetPid()), start_ns_(detail::GetTimestampNs()) {
    auto path = std::make_shared<TaskScopePath>();
    if (task.enclosing) {
        *path = *task.enclosing;
    } else {
        path->names = getThreadScopeStack();
        path->thread_depth = path->names.size();
    }
    // The names leave this scope out while its begin is written: inside a and b, scope c gets
    // depth 2, and only then is c appended for taskPath().
    if (!detail::beginScopeIn(mark_, {name_, tag_, pid_, start_ns_}, path->names)) return;
    path->names.push_back(name_);
    taskPath_ = std::move(path);
    open_ = true;
}

PortableScope::~PortableScope() { end(); }

void PortableScope::end() noexcept {
    if (!open_) return;
    // Cleared first, so the destructor does not retry an end that threw.
    open_ = false;
    try {
        detail::endScope(mark_, {name_, tag_, pid_, start_ns_}, detail::ScopeNesting::Portable);
    } catch (...) {
        // Out of memory while writing the record: the end is lost, the
        // application goes on.
    }
}

}  // namespace vexol
