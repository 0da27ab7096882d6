#pragma once
// A record that can render itself as one JSON line and names its channel.

#include <string>

#include "model/channel.h"

namespace vexol {

class IJsonSerializable {
public:
    // The record as one JSON object, without a trailing newline.
    virtual std::string buildJson() const = 0;
    // The same line appended to out, so a writer can reuse one buffer for
    // every record instead of allocating a string per line.
    virtual void appendJson(std::string& out) const { out += buildJson(); }
    virtual Channel channel() const = 0;
    virtual ~IJsonSerializable() = default;
};

}  // namespace vexol
