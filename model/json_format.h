#pragma once
// Public helpers shared by every record: string escaping and the devices array.

#include <string>
#include <vector>

#include "model/events.h"

namespace vexol::model {

// The input escaped for use between the double quotes of a JSON string:
// quote, backslash, tab, line feed and carriage return get their two-character
// escapes, every other byte below 0x20 becomes \u00XX (lowercase hex), and all
// other bytes (UTF-8 included, never validated) are copied unchanged.
std::string jsonEscape(const std::string& text);

// The JSON array of device samples: "[" objects separated by "," "]"; empty gives "[]".
std::string devicesToJson(const std::vector<DeviceSample>& devices);

}  // namespace vexol::model
