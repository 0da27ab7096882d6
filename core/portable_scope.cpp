#include "core/portable_scope.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/diagnostics.h"
#include "core/open_scopes.h"
#include "core/runtime.h"
#include "core/scope_api.h"
#include "core/task_scopes.h"
#include "core/vexol.h"

namespace vexol {
namespace detail {

// The entries other threads ended on one thread's scope stack. Only the
// owner may touch its stack (its kernel launches read it without a lock), so
// it takes them off itself at its next portable scope begin or end.
struct ScopeMailbox {
    std::mutex mutex;
    std::vector<uint64_t> removals;  // the entries' identities
    std::atomic<bool> pending{false};
    int32_t pid = 0;  // of the process whose thread owns it
};

}  // namespace detail

namespace {

using detail::ScopeMailbox;

// The calling thread's mailbox. A forked child's thread gets a new one: the
// copy it inherited may have been in the middle of a post from a thread the
// child does not have. The copy is left alone (and never freed).
const std::shared_ptr<ScopeMailbox>& ownMailbox() {
    thread_local std::shared_ptr<ScopeMailbox> box;
    const int32_t pid = detail::GetPid();
    if (!box || box->pid != pid) {
        if (box) (void)new std::shared_ptr<ScopeMailbox>(std::move(box));
        box = std::make_shared<ScopeMailbox>();
        box->pid = pid;
    }
    return box;
}

void takeOffEndedEntries(ScopeMailbox& box) {
    if (!box.pending.load(std::memory_order_acquire)) return;
    std::vector<uint64_t> ended;
    {
        std::lock_guard<std::mutex> lock(box.mutex);
        ended.swap(box.removals);
        box.pending.store(false, std::memory_order_relaxed);
    }
    for (uint64_t token : ended) detail::takeScopeEntry(token, false);
}

void postRemoval(ScopeMailbox& box, uint64_t token) {
    std::lock_guard<std::mutex> lock(box.mutex);
    box.removals.push_back(token);
    box.pending.store(true, std::memory_order_release);
}

}  // namespace

void detail::noteEndNotRecorded(const char* kind, std::string_view what, const std::string& name,
                                std::string_view where) {
    std::string text(what);
    text += " \"";
    text += name;
    text += "\" began in ";
    text += where;
    text += "; its end is not recorded";
    writeDiagnostic(kind, 1, text);
}

PortableScope::PortableScope(std::string name, std::string tag)
    : name_(std::move(name)), tag_(std::move(tag)), pid_(detail::GetPid()), start_ns_(detail::GetTimestampNs()) {
    const auto& box = ownMailbox();
    takeOffEndedEntries(*box);
    SessionHold rt;
    if (!rt || !rt->logger) return;

    auto& stack = getThreadScopeStack();
    path_ = detail::scopePath(stack, name_);
    depth_ = static_cast<int32_t>(stack.size());
    auto open = std::make_unique<detail::OpenScope>(rt->serial, path_);
    detail::writeScopeBegin(*rt, name_, tag_, pid_, start_ns_, path_, depth_);
    // Only once the begin is recorded, as for ScopedMonitor.
    token_ = detail::pushScopeEntry(name_);
    owner_ = box;
    open_ = true;
    registered_ = detail::registerOpenScope(std::move(open));
    detail::openProfilerScopes(*rt, name_);
}

PortableScope::PortableScope(std::string name, std::string tag, InTask task)
    : name_(std::move(name)), tag_(std::move(tag)), pid_(detail::GetPid()), start_ns_(detail::GetTimestampNs()) {
    SessionHold rt;
    if (!rt || !rt->logger) return;

    auto path = std::make_shared<TaskScopePath>();
    if (task.enclosing) {
        *path = *task.enclosing;
    } else {
        path->names = getThreadScopeStack();
        path->thread_depth = path->names.size();
    }
    depth_ = static_cast<int32_t>(path->names.size());
    path_ = detail::scopePath(path->names, name_);
    path->names.push_back(name_);
    auto open = std::make_unique<detail::OpenScope>(rt->serial, path_);
    detail::writeScopeBegin(*rt, name_, tag_, pid_, start_ns_, path_, depth_);
    taskPath_ = std::move(path);
    open_ = true;
    registered_ = detail::registerOpenScope(std::move(open));
    detail::openProfilerScopes(*rt, name_);
}

PortableScope::~PortableScope() { end(); }

void PortableScope::end() noexcept {
    if (!open_) return;
    open_ = false;
    try {
        endOpen_();
    } catch (...) {
        // Out of memory while writing the record: the end is lost, the
        // application goes on.
    }
}

void PortableScope::endOpen_() {
    const int64_t end_ns = detail::GetTimestampNs();
    if (pid_ != detail::GetPid()) {
        // A copy in a forked child: the child's stack was emptied at the
        // fork, and the begin went to the parent's session.
        detail::noteEndNotRecorded(kScopeEndNotRecorded, "scope", name_, "the parent process");
        return;
    }
    const auto& box = ownMailbox();
    if (!owner_) {
        // A task's scope: on no thread's stack.
    } else if (owner_ == box) {
        takeOffEndedEntries(*box);
        detail::takeScopeEntry(token_, false);
    } else {
        postRemoval(*owner_, token_);
    }

    {
        SessionHold rt;
        if (rt && rt->logger && rt->serial == registered_->session) {
            detail::writeScopeEnd(*rt, name_, tag_, pid_, end_ns, path_, depth_);
            detail::closeOpenScope(std::exchange(registered_, nullptr));
            detail::closeProfilerScopes(*rt, name_, pid_, start_ns_);
            return;
        }
        // Its session closed, and counted it as open (or will).
        detail::abandonOpenScope(std::exchange(registered_, nullptr));
        if (!rt || !rt->logger) return;
    }
    detail::noteEndNotRecorded(kScopeEndNotRecorded, "scope", name_, "an earlier session");
}

}  // namespace vexol
