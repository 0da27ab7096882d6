/*
 * Declares one final class per record, each binding an event struct to a channel through the
 * arguments of EventModel and adding the JSON rendering for that struct. Constructors are
 * inherited, so the classes differ only in those arguments and in appendJson.
 */
#pragma once
// Records of the session and of the system and scope markers. Each model only
// borrows its event: build it on the stack right before Logger::write.

#include <string>

#include "model/event_model.h"
#include "model/events.h"

namespace vexol::model {

class InitEventModel final : public EventModel<InitEvent, Channel::All> {
public:
    using EventModel::EventModel;
    // Appends to out and keeps what it already holds, which lets a writer collect several records
    // in one buffer.
    void appendJson(std::string& out) const override;
};

class ShutdownEventModel final : public EventModel<ShutdownEvent, Channel::All> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class DiagnosticModel final : public EventModel<DiagnosticEvent, Channel::System> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class SystemStartModel final : public EventModel<SystemStartEvent, Channel::System> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class SystemStopModel final : public EventModel<SystemStopEvent, Channel::System> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class SystemSampleModel final : public EventModel<SystemSampleEvent, Channel::System> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

// Begin and end share a JSON layout but stay separate classes, as each fixes its own event struct
// and type string.
class ScopeBeginModel final : public EventModel<ScopeBeginEvent, Channel::Scope> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class ScopeEndModel final : public EventModel<ScopeEndEvent, Channel::Scope> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

}  // namespace vexol::model
