#include "backends/nvidia/launch_scope.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/name_table.h"
#include "core/task_scopes.h"
#include "core/scope_stack.h"
#include "core/thread_local_address.h"

namespace vexol {

namespace {

// The last prefix this thread interned: a loop launches inside the same
// scopes again and again, so the path is compared, not interned, per call.
struct LastPrefix {
    std::string text;
    uint32_t id = NameTable::kEmpty;
};
thread_local LastPrefix t_lastPrefix;

// The scopes of a launch: a task's (an asyncio task's, say) first, then the
// thread's entries opened inside them.
struct ScopeParts {
    const std::vector<std::string>& outer;
    const std::vector<std::string>& scopes;
    size_t inner;  // the first of `scopes` that is not the task's
    bool empty() const { return outer.empty() && scopes.empty(); }
    template <typename Fn>
    bool each(Fn&& fn) const {
        for (const std::string& s : outer) {
            if (!fn(s)) return false;
        }
        for (size_t i = inner; i < scopes.size(); ++i) {
            if (!fn(scopes[i])) return false;
        }
        return true;
    }
};

bool prefixIs(const std::string& text, const ScopeParts& parts) {
    if (parts.empty()) return text == "global|";
    size_t at = 0;
    const bool same = parts.each([&](const std::string& s) {
        if (text.size() < at + s.size() + 1 || text.compare(at, s.size(), s) != 0 || text[at + s.size()] != '|') {
            return false;
        }
        at += s.size() + 1;
        return true;
    });
    return same && at == text.size();
}

}  // namespace

void fillLaunchScope(LaunchMeta& meta) {
    const std::vector<std::string>& scopes = getThreadScopeStack();
    const std::shared_ptr<const TaskScopePath> task = runningTaskScopes();
    static const std::vector<std::string> none;
    const ScopeParts parts{task != nullptr ? task->names : none, scopes,
                           task != nullptr ? std::min(task->thread_depth, scopes.size()) : 0};
    meta.scope_depth = static_cast<int32_t>(parts.outer.size() + scopes.size() - parts.inner);
    LastPrefix& last = threadLocalOnce(t_lastPrefix);
    if (last.id == NameTable::kEmpty || !prefixIs(last.text, parts)) {
        last.text.clear();
        if (parts.empty()) last.text = "global|";
        parts.each([&last](const std::string& s) {
            last.text.append(s.c_str(), strnlen(s.c_str(), s.size()));
            last.text += '|';
            return true;
        });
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
