#include "backends/nvidia/launch_scope.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/name_table.h"
#include "core/vexol.h"

namespace vexol {

namespace {

// The last prefix this thread interned: a loop launches inside the same
// scopes again and again, so the path is compared, not interned, per call.
struct LastPrefix {
    std::string text;
    uint32_t id = NameTable::kEmpty;
};
thread_local LastPrefix t_lastPrefix;

bool prefixIs(const std::string& text, const std::vector<std::string>& scopes) {
    if (scopes.empty()) return text == "global|";
    size_t at = 0;
    for (const std::string& s : scopes) {
        if (text.size() < at + s.size() + 1 || text.compare(at, s.size(), s) != 0 || text[at + s.size()] != '|') {
            return false;
        }
        at += s.size() + 1;
    }
    return at == text.size();
}

}  // namespace

void fillLaunchScope(LaunchMeta& meta) {
    const std::vector<std::string>& scopes = getThreadScopeStack();
    meta.scope_depth = static_cast<int32_t>(scopes.size());
    LastPrefix& last = t_lastPrefix;
    if (last.id == NameTable::kEmpty || !prefixIs(last.text, scopes)) {
        last.text.clear();
        if (scopes.empty()) last.text = "global|";
        for (const std::string& s : scopes) {
            last.text.append(s.c_str(), strnlen(s.c_str(), s.size()));
            last.text += '|';
        }
        last.id = NameTable::instance().intern(last.text);
        // A scope name with a NUL in it compares unequal to its text: it is
        // interned afresh each time, and still written as the cut text was.
    }
    meta.scope_prefix_id = last.id;
}

void fillLaunchName(LaunchMeta& meta, const char* first, const char* second, const char* fallback) {
    const char* name = fallback;
    if (first != nullptr && first[0] != '\0') {
        name = first;
    } else if (second != nullptr && second[0] != '\0') {
        name = second;
    }
    meta.name_id = NameTable::instance().internCached(name);
}

}  // namespace vexol
