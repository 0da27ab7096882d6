// Prints every record table as JSON: record type -> its keys in order, each
// with its JSON form and member type, and the nested objects the same way.
// tests/python/test_record_table.py holds the report's column list against it.

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "model/json_format.h"
#include "model/record_keys.h"

namespace {

using vexol::model::KeyInfo;

std::string quoted(std::string_view text) { return "\"" + vexol::model::jsonEscape(std::string(text)) + "\""; }

std::string keysJson(const std::vector<KeyInfo>& keys) {
    std::string out = "[";
    for (const KeyInfo& k : keys) {
        if (out.size() > 1) out += ",";
        out += "{\"key\":" + quoted(k.key) + ",\"form\":" + quoted(vexol::model::formName(k.form)) +
               ",\"value\":" + quoted(k.valueType);
        if (!k.when.empty()) out += ",\"when\":" + quoted(k.when);
        if (!k.object.empty()) out += ",\"object\":" + quoted(k.object);
        out += "}";
    }
    return out + "]";
}

template <typename... T>
std::string recordsJson(std::tuple<T...>*) {
    std::string out;
    ((out += (out.empty() ? "" : ",") + quoted(vexol::model::Layout<T>::table.type()) + ":" +
             keysJson(vexol::model::keysOf<T>())),
     ...);
    return out;
}

template <typename... T>
std::string objectsJson(std::tuple<T...>*) {
    std::string out;
    ((out += (out.empty() ? "" : ",") + quoted(vexol::model::Layout<T>::name) + ":" +
             keysJson(vexol::model::keysOf<T>())),
     ...);
    return out;
}

}  // namespace

int main() {
    const std::string out =
        "{\"records\":{" + recordsJson(static_cast<vexol::model::RecordTypes*>(nullptr)) +
        "},\"objects\":{" + objectsJson(static_cast<vexol::model::ObjectTypes*>(nullptr)) + "}}\n";
    return std::fputs(out.c_str(), stdout) >= 0 ? 0 : 1;
}
