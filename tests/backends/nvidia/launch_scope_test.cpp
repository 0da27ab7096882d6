#include "backends/nvidia/launch_scope.h"

#include <gtest/gtest.h>

#include <string>

#include "core/activity_record.h"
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

}  // namespace
}  // namespace vexol
