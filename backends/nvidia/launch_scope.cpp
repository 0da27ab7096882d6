#include "backends/nvidia/launch_scope.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/activity_record.h"
#include "core/vexol.h"

namespace vexol {

namespace {

// Appends text to a bounded buffer the way "%s" formatting truncates: the
// buffer always ends in a NUL and keeps at most the first size-1 bytes, cut
// at a UTF-8 character boundary.
class BoundedWriter {
public:
    BoundedWriter(char* buf, size_t size) : buf_(buf), cap_(size - 1) { buf_[0] = '\0'; }
    void append(const char* text, size_t len) {
        const size_t room = cap_ - used_;
        const size_t n = utf8CutLength(text, len, room);  // never half a character
        std::memcpy(buf_ + used_, text, n);
        used_ += n;
        buf_[used_] = '\0';
        if (n < len) cap_ = used_;  // cut: nothing after it, even if it would fit
    }
    void append(const char* text) { append(text, std::strlen(text)); }

private:
    char* buf_;
    size_t cap_;
    size_t used_ = 0;
};

}  // namespace

void fillLaunchScope(LaunchMeta& meta) {
    const std::vector<std::string>& scopes = getThreadScopeStack();
    BoundedWriter out(meta.user_scope, sizeof(meta.user_scope));
    if (scopes.empty()) {
        out.append("global|");
    } else {
        for (const std::string& s : scopes) {
            out.append(s.c_str(), strnlen(s.c_str(), s.size()));
            out.append("|", 1);
        }
    }
    out.append(meta.name);
    meta.scope_depth = static_cast<int32_t>(scopes.size());
}

void fillLaunchName(LaunchMeta& meta, const char* first, const char* second, const char* fallback) {
    const char* name = fallback;
    if (first != nullptr && first[0] != '\0') {
        name = first;
    } else if (second != nullptr && second[0] != '\0') {
        name = second;
    }
    copyText(meta.name, name);
}

}  // namespace vexol
