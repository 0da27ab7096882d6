#include "session/scope_recorder.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "core/scope_stack.h"
#include "session/open_scopes.h"
#include "session/scope_api.h"

namespace vexol {
namespace detail {

// The entries other threads ended on one thread's scope stack. Only the
// owner may touch its stack (its kernel launches read it without a lock), so
// it takes them off itself at its next scope begin or end.
struct ScopeMailbox {
    std::mutex mutex;
    std::vector<uint64_t> removals;  // the entries' identities
    std::atomic<bool> pending{false};
    int32_t pid = 0;  // of the process whose thread owns it
};

}  // namespace detail

namespace {

using detail::ScopeMailbox;

bool sessionOpen(const SessionHold& rt) { return rt && rt->logger != nullptr; }

// A forked child starts with none of the parent's scopes open: they belong
// to the parent's session, and the child's own scopes are not inside them.
// Only the thread that forked exists in the child; its stack is the one to
// empty.
void forgetScopesInChild() {
    getThreadScopeStack().clear();
    detail::forgetOpenScopesInChild();
}

[[maybe_unused]] const int g_scopeForkHandler = pthread_atfork(nullptr, nullptr, forgetScopesInChild);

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

void takeOffEnded(ScopeMailbox& box) {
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

// Writes the begin of a scope with the path of its name on `enclosing` and
// registers it as open. The registration is built before the begin is
// written (building allocates, registering does not).
void recordBegin(detail::ScopeMark& mark, const Runtime& rt, const detail::ScopeId& scope,
                 const std::vector<std::string>& enclosing, std::unique_ptr<detail::OpenScope>& open) {
    open = std::make_unique<detail::OpenScope>(rt.serial, detail::scopePath(enclosing, scope.name));
    mark.depth = static_cast<int32_t>(enclosing.size());
    detail::writeScopeBegin(rt, scope.name, scope.tag, scope.pid, scope.start_ns, open->path, mark.depth);
}

// The end of a scope whose begin no session recorded: recorded in the
// current session with the path its name has on the stack it leaves.
void endUnbegun(const detail::ScopeId& scope, int64_t end_ns) {
    SessionHold rt;
    if (!sessionOpen(rt)) return;
    takeOffEnded(*ownMailbox());
    auto& stack = getThreadScopeStack();
    detail::takeScopeEntry(0, true);
    detail::writeScopeEnd(*rt, scope.name, scope.tag, scope.pid, end_ns, detail::scopePath(stack, scope.name),
                          static_cast<int32_t>(stack.size()));
    detail::closeProfilerScopes(*rt, scope.name, scope.pid, scope.start_ns);
}

// Takes the scope's entry off the stack it is on: at once on its own
// thread, through its mailbox from another.
void releaseEntry(const detail::ScopeMark& mark, bool orInnermost) {
    if (!mark.owner) return;  // a task's scope: on no thread's stack
    const auto& box = ownMailbox();
    if (mark.owner == box) {
        takeOffEnded(*box);
        detail::takeScopeEntry(mark.token, orInnermost);
    } else {
        postRemoval(*mark.owner, mark.token);
    }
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

void detail::beginThreadScope(ScopeMark& mark, const ScopeId& scope) {
    const auto& box = ownMailbox();
    takeOffEnded(*box);
    SessionHold rt;
    if (!sessionOpen(rt)) return;
    std::unique_ptr<OpenScope> open;
    recordBegin(mark, *rt, scope, getThreadScopeStack(), open);
    // Only once the begin is recorded: a constructor that throws before (out
    // of memory) must not leave a name behind that no end removes.
    mark.token = pushScopeEntry(scope.name);
    mark.owner = box;
    mark.open = registerOpenScope(std::move(open));
    openProfilerScopes(*rt, scope.name);
}

bool detail::beginScopeIn(ScopeMark& mark, const ScopeId& scope, const std::vector<std::string>& enclosing) {
    SessionHold rt;
    if (!sessionOpen(rt)) return false;
    std::unique_ptr<OpenScope> open;
    recordBegin(mark, *rt, scope, enclosing, open);
    mark.open = registerOpenScope(std::move(open));
    openProfilerScopes(*rt, scope.name);
    return true;
}

void detail::endScope(ScopeMark& mark, const ScopeId& scope, ScopeNesting nesting) {
    const int64_t end_ns = GetTimestampNs();
    OpenScope* open = std::exchange(mark.open, nullptr);
    if (open == nullptr) {
        if (nesting == ScopeNesting::Nested) endUnbegun(scope, end_ns);
        return;
    }
    if (scope.pid != GetPid()) {
        // A copy in a forked child: its begin went to the parent's session,
        // and the child's stack was emptied at the fork.
        noteEndNotRecorded(kScopeEndNotRecorded, "scope", scope.name, "the parent process");
        return;
    }
    {
        SessionHold rt;
        const bool inItsSession = sessionOpen(rt) && rt->serial == open->session;
        // Its entry goes whatever happens to the record, or every later
        // scope of its thread would be filed under a scope that has ended.
        releaseEntry(mark, nesting == ScopeNesting::Nested && inItsSession);
        if (inItsSession) {
            try {
                writeScopeEnd(*rt, scope.name, scope.tag, scope.pid, end_ns, open->path, mark.depth);
            } catch (...) {
                abandonOpenScope(open);  // counted as open at its session's close
                throw;
            }
            closeOpenScope(open);
            closeProfilerScopes(*rt, scope.name, scope.pid, scope.start_ns);
            return;
        }
        // Its session closed, and counted it as open (or will).
        abandonOpenScope(open);
        if (!sessionOpen(rt)) return;
    }
    noteEndNotRecorded(kScopeEndNotRecorded, "scope", scope.name, "an earlier session");
}

}  // namespace vexol
