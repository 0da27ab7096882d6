#include "core/portable_scope.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "core/scope_api.h"
#include "core/vexol.h"

namespace vexol {
namespace detail {

// The entries other threads ended on one thread's scope stack. Only the
// owner may touch its stack (its kernel launches read it without a lock), so
// it takes them off itself at its next portable scope begin or end.
struct ScopeMailbox {
    struct Removal {
        std::string name;
        size_t depth;
    };
    std::mutex mutex;
    std::vector<Removal> removals;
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

// Takes a scope's own entry off the calling thread's stack. An entry only
// ever moves down (when one below it goes), so it is found at or below the
// depth it was pushed at; nothing else is removed when it is gone already.
void eraseEntry(std::vector<std::string>& stack, size_t depth, const std::string& name) {
    for (size_t i = std::min(depth + 1, stack.size()); i-- > 0;) {
        if (stack[i] == name) {
            stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void takeOffEndedEntries(ScopeMailbox& box) {
    if (!box.pending.load(std::memory_order_acquire)) return;
    std::vector<ScopeMailbox::Removal> ended;
    {
        std::lock_guard<std::mutex> lock(box.mutex);
        ended.swap(box.removals);
        box.pending.store(false, std::memory_order_relaxed);
    }
    auto& stack = getThreadScopeStack();
    for (const auto& r : ended) eraseEntry(stack, r.depth, r.name);
}

void postRemoval(ScopeMailbox& box, std::string name, size_t depth) {
    std::lock_guard<std::mutex> lock(box.mutex);
    box.removals.push_back({std::move(name), depth});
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
    session_id_ = rt->session_id;
    detail::writeScopeBegin(*rt, name_, tag_, pid_, start_ns_, path_, depth_);
    // Only once the begin is recorded, as for ScopedMonitor.
    stack.push_back(name_);
    owner_ = box;
    open_ = true;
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
    if (owner_ == box) {
        takeOffEndedEntries(*box);
        eraseEntry(getThreadScopeStack(), static_cast<size_t>(depth_), name_);
    } else {
        postRemoval(*owner_, name_, static_cast<size_t>(depth_));
    }

    {
        SessionHold rt;
        if (!rt || !rt->logger) return;  // its session closed: the end goes with it
        if (rt->session_id == session_id_) {
            detail::writeScopeEnd(*rt, name_, tag_, pid_, end_ns, path_, depth_);
            detail::closeProfilerScopes(*rt, name_, pid_, start_ns_);
            return;
        }
    }
    detail::noteEndNotRecorded(kScopeEndNotRecorded, "scope", name_, "an earlier session");
}

}  // namespace vexol
