/*
 * Records scopes tied to a C++ object's lifetime, and the system phases marked by systemStart and
 * systemStop. The ScopedMonitor constructors funnel into one that begins a thread scope through
 * the recorder, and the destructor ends it with the same identity. The two system functions each
 * hold the session while they write their record and control its one sampler.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_logger.h"
#include "session/monitor.h"
#include "session/scope_recorder.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "model/models.h"

namespace vexol {

namespace {

bool sessionOpen(const SessionHold& rt) { return rt && rt->logger != nullptr; }

}  // namespace

ScopedMonitor::ScopedMonitor(std::string name) : ScopedMonitor(std::move(name), std::string(), false) {}

ScopedMonitor::ScopedMonitor(std::string name, std::string tag)
    : ScopedMonitor(std::move(name), std::move(tag), false) {}

// Without this overload a string literal as tag would pick the bool constructor, since pointer to
// bool is a standard conversion and beats the one to std::string. A null tag becomes an empty one.
ScopedMonitor::ScopedMonitor(std::string name, const char* tag)
    : ScopedMonitor(std::move(name), std::string(tag != nullptr ? tag : ""), false) {}

ScopedMonitor::ScopedMonitor(std::string name, bool flag)
    : ScopedMonitor(std::move(name), std::string(), flag) {}

ScopedMonitor::ScopedMonitor(std::string name_, std::string tag_, bool /*unused*/)
    : name(std::move(name_)), tag(std::move(tag_)), pid(detail::GetPid()), start_ns(detail::GetTimestampNs()) {
    detail::beginThreadScope(mark_, {name, tag, pid, start_ns});
}

ScopedMonitor::~ScopedMonitor() {
    try {
        // Nested makes the recorder write this end even if no session was open at the begin,
        // provided one is open now.
        detail::endScope(mark_, {name, tag, pid, start_ns}, detail::ScopeNesting::Nested);
    } catch (...) {
        // Out of memory while writing the record: the scope end is lost, the
        // application goes on.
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
    // Copied, not moved: the sampler still needs the name below.
    e.name = name;
    e.session_id = rt->session_id;
    e.ts_ns = detail::GetTimestampNs();
    e.devices = deviceListOf(*rt);
    e.host = hostSampleOf(*rt);
    rt->logger->write(model::SystemStartModel(e));

    // Started after the record is written, so this phase's samples follow its start. With a rate
    // of 0 or no collector, the start record stands alone.
    if (rt->system_sample_rate_ms > 0 && rt->telemetry_collector) {
        rt->sampler.start(rt->app_name, rt->session_id, rt->logger, rt->telemetry_collector,
                          rt->system_sample_rate_ms, std::move(name));
    }
}

void systemStop(std::string name) {
    SessionHold rt;
    if (!sessionOpen(rt)) return;
    // Stopped before the record is built, so the phase's samples come ahead of its stop.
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
