/*
 * Binds each activity event struct to its log channel at compile time, through the arguments of
 * the EventModel base. The inherited constructor stores only a reference, so a model must not
 * outlive its event. buildJson in the base reaches the appendJson overrides declared here.
 */
#pragma once
// Records of GPU activity: kernels, copies, memsets, profiling rows and the
// performance metrics of a scope.

#include <string>

#include "model/event_model.h"
#include "model/events.h"

namespace vexol::model {

class KernelEventModel final : public EventModel<KernelEvent, Channel::Device> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class MemcpyEventModel final : public EventModel<MemcpyEvent, Channel::Device> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class MemsetEventModel final : public EventModel<MemsetEvent, Channel::Device> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

// Host API calls share the device channel with the kernels, copies and memsets.
class ApiEventModel final : public EventModel<ApiEvent, Channel::Device> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

// Goes to the scope channel, as PerfMetricModel does, unlike the activity records above.
class ProfileSampleModel final : public EventModel<ProfileSampleEvent, Channel::Scope> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

class PerfMetricModel final : public EventModel<PerfMetricEvent, Channel::Scope> {
public:
    using EventModel::EventModel;
    void appendJson(std::string& out) const override;
};

}  // namespace vexol::model
