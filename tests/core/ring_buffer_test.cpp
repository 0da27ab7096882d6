#include "core/ring_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/stack_registry.h"

namespace vexol {
namespace {

using SmallRing = RingBuffer<ActivityRecord, 1024>;

ActivityRecord recordNumbered(uint32_t n) {
    ActivityRecord r;
    r.corr_id = n;
    r.type = TraceType::Memset;
    return r;
}

// The rings are large; keep them off the test's stack.
std::unique_ptr<SmallRing> makeRing() { return std::make_unique<SmallRing>(); }

TEST(RingBufferTest, FullRingRefusesWithoutLeavingAHole) {
    auto ring = makeRing();
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(ring->push(recordNumbered(i))) << i;
    EXPECT_FALSE(ring->push(recordNumbered(9999)));
    EXPECT_EQ(ring->dropped(), 1u);
    EXPECT_EQ(ring->claimed(), 1024u);  // the refused push claimed nothing

    ActivityRecord out;
    for (uint32_t i = 0; i < 1024; ++i) {
        ASSERT_TRUE(ring->pop(out));
        ASSERT_EQ(out.corr_id, i);
    }
    EXPECT_FALSE(ring->pop(out));

    // After the refusal the ring carries on in push order, across the wrap.
    for (uint32_t i = 0; i < 1500; ++i) {
        ASSERT_TRUE(ring->push(recordNumbered(10000 + i)));
        ASSERT_TRUE(ring->pop(out));
        ASSERT_EQ(out.corr_id, 10000 + i);
    }
    EXPECT_EQ(ring->dropped(), 1u);
}

TEST(RingBufferTest, PopOfEmptyRingChangesNothing) {
    auto ring = makeRing();
    ActivityRecord out;
    out.corr_id = 77;
    EXPECT_FALSE(ring->pop(out));
    EXPECT_EQ(out.corr_id, 77u);
    EXPECT_EQ(ring->popped(), 0u);
    ASSERT_TRUE(ring->push(recordNumbered(5)));
    ASSERT_TRUE(ring->pop(out));
    EXPECT_EQ(out.corr_id, 5u);
}

TEST(RingBufferTest, TryPushDoesNotCountRefusals) {
    auto ring = makeRing();
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(ring->tryPush(recordNumbered(i)));
    EXPECT_FALSE(ring->tryPush(recordNumbered(0)));
    EXPECT_EQ(ring->dropped(), 0u);
    ring->countDrop();
    EXPECT_EQ(ring->dropped(), 1u);
}

TEST(RingBufferTest, LongReasonNameArrivesIntactAndLeavesSlotEmpty) {
    auto ring = makeRing();
    ActivityRecord r = recordNumbered(1);
    r.reason_name = std::string(300, 'x') + "_stall";
    copyText(r.name, "kernel");
    ASSERT_TRUE(ring->push(r));
    ActivityRecord out;
    ASSERT_TRUE(ring->pop(out));
    EXPECT_EQ(out.reason_name, r.reason_name);
    EXPECT_STREQ(out.name, "kernel");

    // The slot's own string was emptied: a record pushed into the same slot
    // one lap later without a reason carries none.
    for (uint32_t i = 0; i < 1023; ++i) {
        ASSERT_TRUE(ring->push(recordNumbered(i)));
        ASSERT_TRUE(ring->pop(out));
    }
    ASSERT_TRUE(ring->push(recordNumbered(2)));
    ASSERT_TRUE(ring->pop(out));
    EXPECT_TRUE(out.reason_name.empty());
}

TEST(RingBufferTest, CapacityIsATemplateArgument) {
    RingBuffer<ActivityRecord, 4> ring;
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(ring.push(recordNumbered(i)));
    EXPECT_FALSE(ring.push(recordNumbered(4)));
    ActivityRecord out;
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out.corr_id, 0u);
    ASSERT_TRUE(ring.push(recordNumbered(5)));
    for (uint32_t want : {1u, 2u, 3u, 5u}) {
        ASSERT_TRUE(ring.pop(out));
        EXPECT_EQ(out.corr_id, want);
    }
}

TEST(RingBufferTest, ProcessWideRingStartsEmpty) {
    ActivityRecord out;
    EXPECT_FALSE(g_monitorBuffer.pop(out));
    EXPECT_EQ(&g_monitorBuffer, &g_monitorBuffer);
}

TEST(StackRegistryTest, SameTextSharesOneIdAndUnknownIdsSayUnknown) {
    auto& reg = StackRegistry::instance();
    const size_t before = reg.size();
    const std::string text = "main|run()|train_step(int)";
    const uint64_t a = reg.registerStack(text);
    const uint64_t b = reg.registerStack(text);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, std::hash<std::string>{}(text));
    EXPECT_EQ(reg.size(), before + 1);
    EXPECT_EQ(reg.lookup(a), text);
    const uint64_t other = reg.registerStack("main|other()");
    EXPECT_NE(other, a);
    EXPECT_EQ(reg.size(), before + 2);
    EXPECT_EQ(reg.lookup(std::hash<std::string>{}("never registered")), "unknown");
}

}  // namespace
}  // namespace vexol
