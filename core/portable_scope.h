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
#include <string_view>

namespace vexol {

namespace detail {
struct ScopeMailbox;
struct OpenScope;
}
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
    void endOpen_();

    std::string name_;
    std::string tag_;
    int32_t pid_;
    int64_t start_ns_;
    bool open_ = false;
    // Where the begin went, for the end to follow.
    detail::OpenScope* registered_ = nullptr;
    std::string path_;
    int32_t depth_ = 0;
    uint64_t token_ = 0;  // of its entry on the owner's stack
    std::shared_ptr<detail::ScopeMailbox> owner_;  // of the thread whose stack holds the entry (none for a task's)
    std::shared_ptr<const TaskScopePath> taskPath_;
};

// The diagnostic kind written when a scope's end cannot be recorded.
inline constexpr const char* kScopeEndNotRecorded = "scope_end_not_recorded";

namespace detail {
// Writes that diagnostic: `what` "NAME" began in `where`; its end is not recorded.
void noteEndNotRecorded(const char* kind, std::string_view what, const std::string& name,
                        std::string_view where);
}  // namespace detail

}  // namespace vexol
