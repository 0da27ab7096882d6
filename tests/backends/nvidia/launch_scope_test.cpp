#include "backends/nvidia/launch_scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/activity_record.h"
#include "core/task_scopes.h"
#include "core/vexol.h"

namespace vexol {
namespace {

// The scope path of a launch is cut to its field; the cut never splits a
// UTF-8 character, and nothing is appended after a cut.
TEST(LaunchScopeTest, ScopePathCutsAtACharacterBoundary) {
    const std::string euro = "\xE2\x82\xAC";
    auto& stack = getThreadScopeStack();
    // 84 euros = 252 bytes, then "|": the path field holds 255 bytes.
    stack = {[&] {
                 std::string s;
                 for (int i = 0; i < 84; ++i) s += euro;
                 return s;
             }(),
             "x" + euro};
    LaunchMeta meta;
    copyText(meta.name, "kernel");
    fillLaunchScope(meta);
    std::string expected = stack[0] + "|x";  // 254 bytes; the next euro would need 257
    EXPECT_EQ(std::string(meta.user_scope), expected);
    EXPECT_EQ(meta.scope_depth, 2);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        stack = c.thread;
        running = c.task;
        LaunchMeta meta;
        copyText(meta.name, "k");
        fillLaunchScope(meta);
        EXPECT_EQ(std::string(meta.user_scope), c.path);
        EXPECT_EQ(meta.scope_depth, c.depth);
    }
    setTaskScopeSource(nullptr);
    running.reset();
    stack.clear();
}

}  // namespace
}  // namespace vexol
