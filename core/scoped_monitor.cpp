#include <string>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "core/monitor.h"
#include "core/runtime.h"
#include "core/vexol.h"
#include "model/models.h"

namespace vexol {
namespace {

// The path of a scope named name opened on stack (stack taken without it):
// the open names outermost first, joined with "|", then name.
std::string scopePath(const std::vector<std::string>& stack, const std::string& name) {
    std::string path;
    for (const auto& open : stack) {
        path += open;
        path += '|';
    }
    path += name;
    return path;
}

bool sessionOpen(const SessionHold& rt) { return rt && rt->logger != nullptr; }

bool profilingScopes(const Runtime& rt) { return rt.profiling_engine != ProfilingEngine::None; }

}  // namespace

std::vector<std::string>& getThreadScopeStack() {
    thread_local std::vector<std::string> stack;
    return stack;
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

    ScopeBeginEvent e;
    e.pid = pid;
    e.app = rt->app_name;
    e.session_id = rt->session_id;
    e.name = name;
    e.tag = tag;
    e.ts_ns = start_ns;
    auto& stack = getThreadScopeStack();
    e.scope_depth = static_cast<int32_t>(stack.size());
    e.user_scope = scopePath(stack, name);
    e.host = hostSampleOf(*rt);
    e.devices = deviceListOf(*rt);
    rt->logger->write(model::ScopeBeginModel(e));
    // Only once the begin is recorded: a constructor that throws before (out
    // of memory) must not leave a name behind that no destructor removes.
    stack.push_back(name);

    if (profilingScopes(*rt)) {
        Monitor::BeginProfilerScope(name.c_str());
        Monitor::BeginPerfScope(name.c_str());
    }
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
    SessionHold rt;
    if (!sessionOpen(rt)) return;

    ScopeEndEvent e;
    e.pid = pid;
    e.app = rt->app_name;
    e.session_id = rt->session_id;
    e.name = name;
    e.tag = tag;
    e.ts_ns = detail::GetTimestampNs();
    auto& stack = getThreadScopeStack();
    if (stack.empty()) {
        e.scope_depth = 0;
        e.user_scope = name;
    } else {
        // The last element goes whatever it holds: scopes closed out of order
        // still keep the stack's depth right.
        stack.pop_back();
        e.scope_depth = static_cast<int32_t>(stack.size());
        e.user_scope = scopePath(stack, name);
    }
    e.host = hostSampleOf(*rt);
    e.devices = deviceListOf(*rt);
    rt->logger->write(model::ScopeEndModel(e));

    if (!profilingScopes(*rt)) return;
    Monitor::EndProfilerScope(name.c_str());
    Monitor::EndPerfScope(name.c_str());
    SessionGate::Hold monitorUp(detail::monitorGate());
    IMonitorBackend* backend = monitorUp ? Monitor::GetBackend() : nullptr;
    if (backend == nullptr) return;
    if (auto perf = backend->TakeLastPerfEvent()) {
        perf->pid = pid;
        perf->app = rt->app_name;
        perf->session_id = rt->session_id;
        perf->name = name;
        perf->start_ns = start_ns;
        perf->end_ns = detail::GetTimestampNs();
        rt->logger->write(model::PerfMetricModel(*perf));
        logDebug("Log Perf Metric Event");
    }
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
