#include "backends/nvidia/launch_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/name_table.h"
#include "core/task_scopes.h"
#include "vexol/vexol.h"

namespace vexol {
namespace {

std::string pathOf(const LaunchMeta& meta) { return NameText(meta.scope_prefix_id) + NameText(meta.name_id); }

// Scope paths and names of any length are kept whole, multi-byte characters
// included; the thread's cached prefix follows every change of its scopes.
TEST(LaunchScopeTest, ScopePathAndNameAreWholeAndFollowTheScopes) {
    const std::string euro = "\xE2\x82\xAC";
    std::string longScope;
    for (int i = 0; i < 200; ++i) longScope += euro;
    const std::string longName = "_Z" + std::string(2300, 'k');
    auto& stack = getThreadScopeStack();
    struct Case {
        std::vector<std::string> scopes;
        std::string expected;
    };
    const Case cases[] = {
        {{longScope, "x" + euro}, longScope + "|x" + euro + "|" + longName},
        {{longScope, "x" + euro}, longScope + "|x" + euro + "|" + longName},  // cached
        {{longScope}, longScope + "|" + longName},
        {{}, "global|" + longName},
        {{"a", "b"}, "a|b|" + longName},
        {{"a|b"}, "a|b|" + longName},  // same text, other scopes: same path
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 40));
        stack = c.scopes;
        LaunchMeta meta;
        fillLaunchName(meta, nullptr, longName.c_str(), "kernel");
        fillLaunchScope(meta);
        EXPECT_EQ(pathOf(meta), c.expected);
        EXPECT_EQ(meta.scope_depth, static_cast<int32_t>(c.scopes.size()));
    }
    stack.clear();
}

// A running task's scopes come first, then the thread's entries opened
// inside them (above the depth the task's path started from).
TEST(LaunchScopeTest, ARunningTasksScopesLeadThePath) {
    static std::shared_ptr<const TaskScopePath> running;
    setTaskScopeSource([] { return running; });
    auto& stack = getThreadScopeStack();
    struct Case {
        std::vector<std::string> thread;
        std::shared_ptr<const TaskScopePath> task;
        const char* path;
        int depth;
    } cases[] = {
        {{}, nullptr, "global|k", 0},
        {{"main", "nvtx"}, nullptr, "main|nvtx|k", 2},
        {{"main"}, std::make_shared<TaskScopePath>(TaskScopePath{{"main", "task7"}, 1}), "main|task7|k", 2},
        {{"main", "nvtx"}, std::make_shared<TaskScopePath>(TaskScopePath{{"main", "task7"}, 1}), "main|task7|nvtx|k", 3},
        {{}, std::make_shared<TaskScopePath>(TaskScopePath{{"main", "task7"}, 1}), "main|task7|k", 2},
        {{}, nullptr, "global|k", 0},  // the thread's cached prefix follows the task's going
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        stack = c.thread;
        running = c.task;
        LaunchMeta meta;
        fillLaunchName(meta, nullptr, "k", "kernel");
        fillLaunchScope(meta);
        EXPECT_EQ(pathOf(meta), c.path);
        EXPECT_EQ(meta.scope_depth, c.depth);
    }
    setTaskScopeSource(nullptr);
    running.reset();
    stack.clear();
}

}  // namespace
}  // namespace vexol
