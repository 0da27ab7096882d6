#pragma once
// Records that say what monitoring itself cost and how it was set up: the
// intervals in which vexol held an application thread (monitor_overhead) and
// the options a session was opened with (session_options). Both go to the
// system channel. Each model only borrows its event.

#include <cstdint>
#include <string>

#include "model/event_model.h"

namespace vexol {

struct MonitorOverheadEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    std::string kind;  // "engine_collect", "flush_wait", "ring_backoff"
    int64_t tid = 0;   // the held thread, as the kernel numbers it
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    std::string detail;
};

// The options that shape a session's log, as the session got them. Each
// member is named after its InitOptions member; the enumerations are written
// as their names.
struct SessionOptionsEvent {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
    int64_t ts_ns = 0;
    int32_t system_sample_rate_ms = 0;
    int32_t kernel_sample_rate_ms = 0;
    std::string backend;
    bool sampling_auto_start = false;
    bool enable_kernel_details = false;
    bool enable_stack_trace = true;
    std::string profiling_engine;
};

namespace model {

class MonitorOverheadModel final : public EventModel<MonitorOverheadEvent, Channel::System> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class SessionOptionsModel final : public EventModel<SessionOptionsEvent, Channel::System> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

}  // namespace model
}  // namespace vexol
