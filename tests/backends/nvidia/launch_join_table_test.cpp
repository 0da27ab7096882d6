#include "backends/nvidia/launch_join_table.h"

#include <gtest/gtest.h>

namespace vexol {
namespace {

using After = LaunchJoinTable::After;

LaunchMeta entered(int64_t at, bool details = false) {
    LaunchMeta m;
    m.api_enter_ns = at;
    m.has_details = details;
    return m;
}

// A nested driver call's id names the runtime call's entry without a copy;
// consuming the entry through either id removes both.
TEST(LaunchJoinTableTest, AliasNamesTheEntryAndGoesWithIt) {
    LaunchJoinTable t;
    ASSERT_EQ(t.put(42, entered(100)), LaunchJoinTable::Put::Stored);
    t.alias(42, 43);
    t.alias(42, 42);  // the same id: nothing to name
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.find(43).value().api_enter_ns, 100);
    int64_t seen = 0;
    EXPECT_EQ(t.join(43, [&](LaunchMeta& m) { seen = m.api_enter_ns; return After::Consume; }), 42u);
    EXPECT_EQ(seen, 100);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.join(43, [](LaunchMeta&) { return After::Keep; }), 0u);
}

TEST(LaunchJoinTableTest, RicherEntryStaysAndFailedCallGoes) {
    LaunchJoinTable t;
    t.put(1, entered(10, true));
    EXPECT_EQ(t.put(1, entered(20), /*keepRicher=*/true), LaunchJoinTable::Put::KeptRicher);
    EXPECT_EQ(t.find(1).value().api_enter_ns, 10);
    EXPECT_EQ(t.put(1, entered(30)), LaunchJoinTable::Put::Stored);
    EXPECT_EQ(t.find(1).value().api_enter_ns, 30);
    EXPECT_FALSE(t.exit(1, 40, /*failed=*/true));
    EXPECT_FALSE(t.contains(1));
}

// A record that came before its call's exit waits for it, whichever comes
// second completing it; after tracing stopped it goes as it is.
TEST(LaunchJoinTableTest, RecordBeforeExitIsCompletedByTheExit) {
    LaunchJoinTable t;
    t.put(5, entered(100));
    t.alias(5, 6);
    ASSERT_EQ(t.join(6, [](LaunchMeta&) { return After::AwaitExit; }), 5u);
    ActivityRecord r;
    r.corr_id = 6;
    ASSERT_TRUE(t.holdUntilExit(r, 5, /*active=*/true));
    EXPECT_EQ(t.heldCount(), 1u);
    std::optional<ActivityRecord> done = t.exit(5, 200, false);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->api_exit_ns, 200);
    EXPECT_EQ(done->corr_id, 6u);
    EXPECT_TRUE(t.empty());

    // The exit came while the record was built: it is pushed at once.
    t.put(7, entered(100));
    t.join(7, [](LaunchMeta&) { return After::AwaitExit; });
    EXPECT_FALSE(t.exit(7, 300, false));
    ActivityRecord late;
    EXPECT_FALSE(t.holdUntilExit(late, 7, true));
    EXPECT_EQ(late.api_exit_ns, 300);
    EXPECT_TRUE(t.empty());

    // Held when tracing stopped: released as it is.
    t.put(8, entered(100));
    t.join(8, [](LaunchMeta&) { return After::AwaitExit; });
    ActivityRecord held;
    ASSERT_TRUE(t.holdUntilExit(held, 8, true));
    EXPECT_EQ(t.takeHeld().size(), 1u);
    EXPECT_TRUE(t.empty());
}

// Bounded: a full table keeps nothing more and counts each refusal; calls
// that returned long ago and whose record never came are dropped.
TEST(LaunchJoinTableTest, BoundedInNumberAndAge) {
    LaunchJoinTable t;
    t.capacity = 64;  // one per shard
    for (uint64_t corr = 1; corr <= 256; ++corr) t.put(corr, entered(1));
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.refused(), 192u);
    int kept = 0;
    for (uint64_t corr = 1; corr <= 256; ++corr) {
        if (t.contains(corr)) t.exit(corr, ++kept % 2 == 0 ? 100 : 1000, false);
    }
    EXPECT_EQ(kept, 64);
    EXPECT_EQ(t.dropReturnedBefore(500), 32u);
    EXPECT_EQ(t.size(), 32u);
}

}  // namespace
}  // namespace vexol
