#include "backends/nvidia/launch_scope.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/activity_record.h"
#include "core/task_scopes.h"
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
    // A task's scopes (an asyncio task's, say) come first, then the thread's
    // entries opened inside them.
    const std::shared_ptr<const TaskScopePath> task = runningTaskScopes();
    const std::vector<std::string> none;
    const std::vector<std::string>& outer = task != nullptr ? task->names : none;
    const size_t inner = task != nullptr ? std::min(task->thread_depth, scopes.size()) : 0;
    BoundedWriter out(meta.user_scope, sizeof(meta.user_scope));
    const auto appendScope = [&out](const std::string& s) {
        out.append(s.c_str(), strnlen(s.c_str(), s.size()));
        out.append("|", 1);
    };
    if (outer.empty() && scopes.empty()) out.append("global|");
    for (const std::string& s : outer) appendScope(s);
    for (size_t i = inner; i < scopes.size(); ++i) appendScope(scopes[i]);
    out.append(meta.name);
    meta.scope_depth = static_cast<int32_t>(outer.size() + scopes.size() - inner);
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
