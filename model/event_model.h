#pragma once
// Common base of the record models: borrows the event (the caller keeps it
// alive for the duration of Logger::write) and fixes the channel.

#include <string>

#include "model/json_serializable.h"

namespace vexol::model {

template <typename Event, Channel kChannel>
class EventModel : public IJsonSerializable {
public:
    explicit EventModel(const Event& event) : event_(event) {}
    Channel channel() const final { return kChannel; }
    std::string buildJson() const final {
        std::string out;
        appendJson(out);
        return out;
    }
    // Each model writes its line here, after what out already holds.
    void appendJson(std::string& out) const override = 0;

protected:
    const Event& event_;
};

}  // namespace vexol::model
