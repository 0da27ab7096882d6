#pragma once
// A scope whose end may come from anywhere: another thread than the one it
// began on, a later session, a forked child. Python scopes are such scopes: a
// Python object can be handed to another thread, outlive its session or be
// copied into a child by fork.
//
// It takes only its own entry off the scope stack of the thread that opened
// it, never whatever the ending thread has open, and its end goes only to the
// session and process its begin went to. A scope that cannot end there writes
// nothing and says so in a diagnostic of the current session.

#include <cstdint>
#include <memory>
#include <string>

#include "session/scope_recorder.h"

namespace vexol {

struct TaskScopePath;

// A scope of a task (see core/task_scopes.h): inside the scopes of
// `enclosing` (its task's innermost open scope), or, when that is null,
// inside the thread's scopes open at its begin.
struct InTask {
    std::shared_ptr<const TaskScopePath> enclosing;
};

class PortableScope {
public:
    // Records the begin on the calling thread, like ScopedMonitor. Without a
    // session nothing is recorded, and neither is the end.
    PortableScope(std::string name, std::string tag);
    // A task's scope: it goes on no thread's stack; its path is for its task
    // to carry (taskPath()).
    PortableScope(std::string name, std::string tag, InTask task);
    // Ends the scope if end() has not.
    ~PortableScope();
    PortableScope(const PortableScope&) = delete;
    PortableScope& operator=(const PortableScope&) = delete;

    // Records the end (from any thread); later calls do nothing.
    void end() noexcept;

    const std::string& name() const { return name_; }
    // A task scope's path, its own name last (null for a thread's scope, or
    // when no session recorded its begin).
    const std::shared_ptr<const TaskScopePath>& taskPath() const { return taskPath_; }

private:
    std::string name_;
    std::string tag_;
    int32_t pid_;
    int64_t start_ns_;
    bool open_ = false;
    detail::ScopeMark mark_;
    std::shared_ptr<const TaskScopePath> taskPath_;
};

}  // namespace vexol
