#pragma once
// Records that say what monitoring itself cost and how it was set up: the
// intervals in which vexol held an application thread (monitor_overhead) and
// the options a session was opened with (session_options). Both go to the
// system channel. Each model only borrows its event.

#include <string>

#include "model/event_model.h"
#include "model/events.h"

namespace vexol::model {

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

}  // namespace vexol::model
