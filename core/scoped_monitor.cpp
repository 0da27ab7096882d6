#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/monitor.h"
#include "core/open_scopes.h"
#include "core/portable_scope.h"
#include "core/runtime.h"
#include "core/scope_api.h"
#include "core/vexol.h"
#include "model/models.h"

namespace vexol {
namespace {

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

}  // namespace

std::vector<std::string>& getThreadScopeStack() {
    thread_local std::vector<std::string> stack;
    return stack;
}

namespace {

// The identity of each entry of the thread's scope stack, in step with it
// (0 for entries no ScopedMonitor owns). Code that replaces the stack
// wholesale leaves the two out of step; they are then realigned with
// unowned entries, and scopes whose entry is gone close the innermost one.
std::vector<uint64_t>& threadScopeTokens(const std::vector<std::string>& stack) {
    thread_local std::vector<uint64_t> tokens;
    if (tokens.size() != stack.size()) tokens.assign(stack.size(), 0);
    return tokens;
}

uint64_t nextScopeToken() {
    thread_local uint64_t last = 0;
    return ++last;
}

}  // namespace

uint64_t detail::pushScopeEntry(const std::string& name) {
    auto& stack = getThreadScopeStack();
    std::vector<uint64_t>& tokens = threadScopeTokens(stack);
    tokens.reserve(stack.size() + 1);
    stack.push_back(name);
    tokens.push_back(nextScopeToken());
    return tokens.back();
}

size_t detail::takeScopeEntry(uint64_t token, bool orInnermost) {
    auto& stack = getThreadScopeStack();
    if (stack.empty()) return kNoScopeEntry;
    std::vector<uint64_t>& tokens = threadScopeTokens(stack);
    size_t at = kNoScopeEntry;
    for (size_t i = tokens.size(); token != 0 && i-- > 0;) {
        if (tokens[i] == token) {
            at = i;
            break;
        }
    }
    if (at == kNoScopeEntry && orInnermost) at = stack.size() - 1;
    if (at == kNoScopeEntry) return kNoScopeEntry;
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(at));
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
    return at;
}

ScopedMonitor::ScopedMonitor(std::string name) : ScopedMonitor(std::move(name), std::string(), false) {}

ScopedMonitor::ScopedMonitor(std::string name, std::string tag)
    : ScopedMonitor(std::move(name), std::move(tag), false) {}

ScopedMonitor::ScopedMonitor(std::string name, const char* tag)
    : ScopedMonitor(std::move(name), std::string(tag != nullptr ? tag : ""), false) {}

ScopedMonitor::ScopedMonitor(std::string name, bool flag)
    : ScopedMonitor(std::move(name), std::string(), flag) {}

ScopedMonitor::ScopedMonitor(std::string name_, std::string tag_, bool /*unused*/)
    : name(std::move(name_)), tag(std::move(tag_)), pid(detail::GetPid()), start_ns(detail::GetTimestampNs()) {
    SessionHold rt;
    if (!sessionOpen(rt)) return;

    auto& stack = getThreadScopeStack();
    auto open = std::make_unique<detail::OpenScope>(rt->serial, detail::scopePath(stack, name));
    detail::writeScopeBegin(*rt, name, tag, pid, start_ns, open->path, static_cast<int32_t>(stack.size()));
    // Only once the begin is recorded: a constructor that throws before (out
    // of memory) must not leave a name behind that no destructor removes.
    stack_token_ = detail::pushScopeEntry(name);
    open_ = detail::registerOpenScope(std::move(open));
    detail::openProfilerScopes(*rt, name);
}

ScopedMonitor::~ScopedMonitor() {
    try {
        endScope();
    } catch (...) {
        // Out of memory while writing the record: the scope end is lost, the
        // application goes on.
    }
}

void ScopedMonitor::endScope() {
    if (open_ != nullptr && pid != detail::GetPid()) {
        // A copy in a forked child: its begin went to the parent's session,
        // and the child's stack was emptied at the fork.
        detail::noteEndNotRecorded(kScopeEndNotRecorded, "scope", name, "the parent process");
        return;
    }
    {
        SessionHold rt;
        if (sessionOpen(rt) && (open_ == nullptr || open_->session == rt->serial)) {
            endInSession_(*rt);
            return;
        }
        // Its session closed (and counted it as open, or will): its entry
        // goes all the same, or every later scope of this thread would be
        // filed under a scope that has ended.
        if (open_ == nullptr) return;
        detail::takeScopeEntry(stack_token_, false);
        detail::abandonOpenScope(std::exchange(open_, nullptr));
        if (!sessionOpen(rt)) return;
    }
    detail::noteEndNotRecorded(kScopeEndNotRecorded, "scope", name, "an earlier session");
}

void ScopedMonitor::endInSession_(const Runtime& rt) {
    const int64_t end_ns = detail::GetTimestampNs();
    auto& stack = getThreadScopeStack();
    int32_t depth = 0;
    std::string path = name;
    // Its own entry goes, wherever it is: scopes of another nesting (an
    // annotation domain of their own) may have opened after it and stay
    // open. Without an entry of its own the innermost goes, which keeps the
    // stack's depth right.
    const size_t at = detail::takeScopeEntry(stack_token_, true);
    if (at != detail::kNoScopeEntry) {
        depth = static_cast<int32_t>(at);
        path = detail::scopePath(std::vector<std::string>(stack.begin(), stack.begin() + depth), name);
    }
    detail::writeScopeEnd(rt, name, tag, pid, end_ns, path, depth);
    detail::closeOpenScope(std::exchange(open_, nullptr));
    detail::closeProfilerScopes(rt, name, pid, start_ns);
}

void systemStart(std::string name) {
    SessionHold rt;
    if (!sessionOpen(rt)) return;
    // The previous phase's sampler ends first: none of its samples may
    // follow this phase's start.
    rt->sampler.stop();
    SystemStartEvent e;
    e.pid = detail::GetPid();
    e.app = rt->app_name;
    e.name = name;
    e.session_id = rt->session_id;
    e.ts_ns = detail::GetTimestampNs();
    e.devices = deviceListOf(*rt);
    e.host = hostSampleOf(*rt);
    rt->logger->write(model::SystemStartModel(e));

    if (rt->system_sample_rate_ms > 0 && rt->telemetry_collector) {
        rt->sampler.start(rt->app_name, rt->session_id, rt->logger, rt->telemetry_collector,
                          rt->system_sample_rate_ms, std::move(name));
    }
}

void systemStop(std::string name) {
    SessionHold rt;
    if (!sessionOpen(rt)) return;
    rt->sampler.stop();
    SystemStopEvent e;
    e.pid = detail::GetPid();
    e.app = rt->app_name;
    e.session_id = rt->session_id;
    e.name = std::move(name);
    e.ts_ns = detail::GetTimestampNs();
    e.devices = deviceListOf(*rt);
    e.host = hostSampleOf(*rt);
    rt->logger->write(model::SystemStopModel(e));
}

}  // namespace vexol
