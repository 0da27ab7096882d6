/*
 * Builds the scope_begin and scope_end records and drives the backend's profiler scopes that go
 * with them. Both record kinds pass through one template, so they carry the same members. Detached
 * scopes take a session hold of their own on the way there, while the functions in detail work on
 * the session their caller passes in. The profiler part does nothing unless that session has a
 * profiling engine.
 */
#include "session/scope_api.h"

#include "core/debug_logger.h"
#include "session/monitor.h"
#include "core/pending_samples.h"
#include "core/runtime.h"
#include "model/models.h"

namespace vexol {
namespace {

// Fills the members scope_begin and scope_end share and hands the record to
// the scope channel.
template <typename Event, typename Model>
void writeScopeRecord(const Runtime& rt, const std::string& name, const std::string& tag, int32_t pid,
                      int64_t ts_ns, const std::string& path, int32_t depth) {
    // The samples of this thread's previous scope go first: only their place
    // in the log ties them to it.
    detail::awaitPendingSamples();
    Event e;
    e.pid = pid;
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.name = name;
    e.tag = tag;
    e.ts_ns = ts_ns;
    e.user_scope = path;
    e.scope_depth = depth;
    e.host = hostSampleOf(rt);
    e.devices = deviceListOf(rt);
    rt.logger->write(Model(e));
}

template <typename Event, typename Model>
bool writeDetached(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns) {
    // Holds the session for the length of the write: a shutdown racing it
    // waits, or this writes nothing.
    SessionHold rt;
    if (!rt || !rt->logger) return false;
    // The path is the bare name at depth 0: a range called load is filed under load, whatever
    // scopes the calling thread has open.
    writeScopeRecord<Event, Model>(*rt, name, tag, pid, ts_ns, name, 0);
    return true;
}

bool profilingScopes(const Runtime& rt) { return rt.profiling_engine != ProfilingEngine::None; }

}  // namespace

bool writeDetachedScopeBegin(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns) {
    return writeDetached<ScopeBeginEvent, model::ScopeBeginModel>(name, tag, pid, ts_ns);
}

bool writeDetachedScopeEnd(const std::string& name, const std::string& tag, int32_t pid, int64_t ts_ns) {
    return writeDetached<ScopeEndEvent, model::ScopeEndModel>(name, tag, pid, ts_ns);
}

namespace detail {

// The caller must keep rt alive and its logger non-null, as neither is checked here; the recorder
// does so by calling under its SessionHold.
void writeScopeBegin(const Runtime& rt, const std::string& name, const std::string& tag, int32_t pid,
                     int64_t ts_ns, const std::string& path, int32_t depth) {
    writeScopeRecord<ScopeBeginEvent, model::ScopeBeginModel>(rt, name, tag, pid, ts_ns, path, depth);
}

void writeScopeEnd(const Runtime& rt, const std::string& name, const std::string& tag, int32_t pid,
                   int64_t ts_ns, const std::string& path, int32_t depth) {
    writeScopeRecord<ScopeEndEvent, model::ScopeEndModel>(rt, name, tag, pid, ts_ns, path, depth);
}

void openProfilerScopes(const Runtime& rt, const std::string& name) {
    if (!profilingScopes(rt)) return;
    Monitor::BeginProfilerScope(name.c_str());
    Monitor::BeginPerfScope(name.c_str());
}

void closeProfilerScopes(const Runtime& rt, const std::string& name, int32_t pid, int64_t start_ns) {
    if (!profilingScopes(rt)) return;
    // Both scopes are ended before the backend is asked for its perf event below.
    Monitor::EndProfilerScope(name.c_str());
    Monitor::EndPerfScope(name.c_str());
    // Held until the function returns, so the backend pointer is fetched and used under the same
    // hold. If the gate gives no hold, the perf record is skipped.
    SessionGate::Hold monitorUp(monitorGate());
    IMonitorBackend* backend = monitorUp ? Monitor::GetBackend() : nullptr;
    if (backend == nullptr) return;
    if (auto perf = backend->TakeLastPerfEvent()) {
        perf->pid = pid;
        perf->app = rt.app_name;
        perf->session_id = rt.session_id;
        perf->name = name;
        perf->start_ns = start_ns;
        // Read after both profiler scopes have ended, so the recorded span includes the time that
        // ending them took.
        perf->end_ns = GetTimestampNs();
        rt.logger->write(model::PerfMetricModel(*perf));
        logDebug("Log Perf Metric Event");
    }
}

}  // namespace detail
}  // namespace vexol
