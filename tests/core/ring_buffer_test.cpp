/*
 * Checks that the ring buffer hands records over in push order, refuses new ones when full without
 * losing its place, and leaves nothing behind in a reused slot. The tests push and pop on one
 * thread, so every result is exact. Further tests send a fully populated ActivityRecord through
 * each kind of copy and move and through the ring, comparing it member by member. The last one
 * covers the stack registry, which gives equal texts one id. The name table, the stack registry
 * and g_monitorBuffer are shared by the whole process, so what one test leaves in them is visible
 * to the next.
 */
#include "core/ring_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "core/stack_registry.h"

namespace vexol {
namespace {

using SmallRing = RingBuffer<ActivityRecord, 1024>;

// The number travels in corr_id, which lets a test recognise each record when it comes out.
ActivityRecord recordNumbered(uint32_t n) {
    ActivityRecord r;
    r.corr_id = n;
    r.type = TraceType::Memset;
    return r;
}

// The rings are large; keep them off the test's stack.
std::unique_ptr<SmallRing> makeRing() { return std::make_unique<SmallRing>(); }

// Fills all 1024 slots, has one push refused, then drains the ring and keeps using it. Had the
// refused push claimed a position, the consumer would later wait at a slot nobody fills.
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
        // 1500 rounds after the first 1024 pushes make 2524 in all, so the position passes the end
        // of the ring twice, at 1024 and at 2048.
        ASSERT_TRUE(ring->push(recordNumbered(10000 + i)));
        ASSERT_TRUE(ring->pop(out));
        ASSERT_EQ(out.corr_id, 10000 + i);
    }
    EXPECT_EQ(ring->dropped(), 1u);
}

// A failed pop must leave the caller's record as it was, shown by the 77 put there beforehand. It
// must not advance the read position either, or the record pushed next would be missed.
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

// A caller of tryPush can try again without each attempt counting as a lost record; it calls
// countDrop once it really gives up.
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
    // 306 characters do not fit inside the string object, so the text lives on the heap while it
    // passes through the ring.
    r.reason_name = std::string(300, 'x') + "_stall";
    r.name_id = NameTable::instance().intern("kernel");
    ASSERT_TRUE(ring->push(r));
    ActivityRecord out;
    ASSERT_TRUE(ring->pop(out));
    EXPECT_EQ(out.reason_name, r.reason_name);
    // The record carries only the name's id; recordName turns it back into text.
    EXPECT_EQ(recordName(out), "kernel");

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

// Traces a ring of four by hand: 0 to 3 go in, 4 is refused, popping 0 frees one slot and 5 takes
// it. What remains is 1, 2, 3, 5, with no trace of the refused 4.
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

// Holds only while no test that runs earlier in the same process leaves a record in
// g_monitorBuffer.
TEST(RingBufferTest, ProcessWideRingStartsEmpty) {
    ActivityRecord out;
    EXPECT_FALSE(g_monitorBuffer.pop(out));
}

// Every member set to a value of its own, so a member the copy forgets shows.
ActivityRecord everyMemberSet() {
    // A member added to ActivityRecord needs a value here and a comparison in expectSameRecord;
    // with either one missing, a copy that forgets it goes unnoticed.
    ActivityRecord r;
    r.device_id = 1;
    r.name_id = NameTable::instance().intern("name");
    r.type = TraceType::Memcpy;
    r.stream = 2;
    // These handles are made-up numbers that are only compared. They must never reach a CUDA call.
    r.start_event = reinterpret_cast<cudaEvent_t>(uintptr_t{3});
    r.stop_event = reinterpret_cast<cudaEvent_t>(uintptr_t{4});
    r.start_ns = 5;
    r.api_start_ns = 6;
    r.api_exit_ns = 7;
    r.duration_ns = 8;
    r.has_details = true;
    r.grid_x = 9, r.grid_y = 10, r.grid_z = 11;
    r.block_x = 12, r.block_y = 13, r.block_z = 14;
    r.dyn_shared_bytes = 15;
    r.static_shared_bytes = 16;
    r.local_bytes = 17;
    r.const_bytes = 18;
    r.num_regs = 19;
    r.occupancy = 0.2f, r.reg_occupancy = 0.21f, r.smem_occupancy = 0.22f;
    r.warp_occupancy = 0.23f, r.block_occupancy = 0.24f;
    copyText(r.limiting_resource, "registers");
    r.max_active_blocks = 25;
    r.corr_id = 26;
    copyText(r.source_file, "file.cu");
    r.source_line = 27;
    copyText(r.function_name, "fn");
    copyText(r.sample_kind, "kind");
    r.sample_count = 28;
    r.stall_reason = 29;
    // Long enough to need heap storage, so copies must duplicate the buffer and moves must hand it
    // over.
    r.reason_name = std::string(40, 'r');
    r.pc_offset = 30;
    r.metric_value = 31;
    copyText(r.metric_name, "metric");
    r.scope_prefix_id = NameTable::instance().intern("a|");
    r.scope_leaf_id = NameTable::instance().intern("b");
    r.tid = 77;
    r.scope_depth = 32;
    r.stack_id = 33;
    r.local_mem_total = 34;
    r.cache_config_requested = 35;
    r.cache_config_executed = 36;
    r.shared_mem_executed = 37;
    r.bytes = 38;
    r.copy_kind = 39, r.src_kind = 40, r.dst_kind = 41;
    return r;
}

// Uses EXPECT rather than ASSERT so that one run reports every member that differs. Members joined
// by std::tie fail as a group, without saying which one is wrong.
void expectSameRecord(const ActivityRecord& a, const ActivityRecord& b) {
    EXPECT_EQ(a.device_id, b.device_id);
    EXPECT_EQ(a.name_id, b.name_id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.stream, b.stream);
    EXPECT_EQ(a.start_event, b.start_event);
    EXPECT_EQ(a.stop_event, b.stop_event);
    EXPECT_EQ(a.start_ns, b.start_ns);
    EXPECT_EQ(a.api_start_ns, b.api_start_ns);
    EXPECT_EQ(a.api_exit_ns, b.api_exit_ns);
    EXPECT_EQ(a.duration_ns, b.duration_ns);
    EXPECT_EQ(a.has_details, b.has_details);
    EXPECT_EQ(std::tie(a.grid_x, a.grid_y, a.grid_z, a.block_x, a.block_y, a.block_z),
              std::tie(b.grid_x, b.grid_y, b.grid_z, b.block_x, b.block_y, b.block_z));
    EXPECT_EQ(std::tie(a.dyn_shared_bytes, a.static_shared_bytes, a.local_bytes, a.const_bytes, a.num_regs),
              std::tie(b.dyn_shared_bytes, b.static_shared_bytes, b.local_bytes, b.const_bytes, b.num_regs));
    // Exact comparison of floats is right here, because a copy does no arithmetic and must return
    // the same values.
    EXPECT_EQ(std::tie(a.occupancy, a.reg_occupancy, a.smem_occupancy, a.warp_occupancy, a.block_occupancy),
              std::tie(b.occupancy, b.reg_occupancy, b.smem_occupancy, b.warp_occupancy, b.block_occupancy));
    // Text members are compared by their characters, since the two records hold them at different
    // addresses.
    EXPECT_STREQ(a.limiting_resource, b.limiting_resource);
    EXPECT_EQ(a.max_active_blocks, b.max_active_blocks);
    EXPECT_EQ(a.corr_id, b.corr_id);
    EXPECT_STREQ(a.source_file, b.source_file);
    EXPECT_EQ(a.source_line, b.source_line);
    EXPECT_STREQ(a.function_name, b.function_name);
    EXPECT_STREQ(a.sample_kind, b.sample_kind);
    EXPECT_EQ(a.sample_count, b.sample_count);
    EXPECT_EQ(a.stall_reason, b.stall_reason);
    EXPECT_EQ(a.reason_name, b.reason_name);
    EXPECT_EQ(a.pc_offset, b.pc_offset);
    EXPECT_EQ(a.metric_value, b.metric_value);
    EXPECT_STREQ(a.metric_name, b.metric_name);
    EXPECT_EQ(a.scope_prefix_id, b.scope_prefix_id);
    EXPECT_EQ(a.scope_leaf_id, b.scope_leaf_id);
    EXPECT_EQ(a.tid, b.tid);
    EXPECT_EQ(a.scope_depth, b.scope_depth);
    EXPECT_EQ(a.stack_id, b.stack_id);
    EXPECT_EQ(a.local_mem_total, b.local_mem_total);
    EXPECT_EQ(a.cache_config_requested, b.cache_config_requested);
    EXPECT_EQ(a.cache_config_executed, b.cache_config_executed);
    EXPECT_EQ(a.shared_mem_executed, b.shared_mem_executed);
    EXPECT_EQ(std::tie(a.bytes, a.copy_kind, a.src_kind, a.dst_kind),
              std::tie(b.bytes, b.copy_kind, b.src_kind, b.dst_kind));
}

// expectSameRecord reports failures at its own lines, so the SCOPED_TRACE in each block tells
// which kind of copy or move went wrong.
TEST(ActivityRecordTest, CopiesAndMovesCarryEveryMember) {
    const ActivityRecord original = everyMemberSet();
    {
        SCOPED_TRACE("copy construction");
        ActivityRecord c(original);
        expectSameRecord(c, original);
    }
    {
        SCOPED_TRACE("copy assignment");
        ActivityRecord c;
        c = original;
        expectSameRecord(c, original);
        // An assignment that cleared its target before reading the source would lose the text
        // here.
        c = c;  // self-assignment keeps it whole
        expectSameRecord(c, original);
    }
    {
        SCOPED_TRACE("move construction and assignment");
        // Moves start from a copy, which keeps original intact as the reference. The records moved
        // from are not looked at again.
        ActivityRecord source(original);
        ActivityRecord moved(std::move(source));
        expectSameRecord(moved, original);
        ActivityRecord target;
        target = std::move(moved);
        expectSameRecord(target, original);
    }
    {
        SCOPED_TRACE("through the ring");
        auto ring = makeRing();
        ASSERT_TRUE(ring->push(original));
        ActivityRecord out;
        ASSERT_TRUE(ring->pop(out));
        expectSameRecord(out, original);
    }
}

// The registry is a singleton that other tests may have filled, so sizes are checked as
// differences from before: one more after two equal texts, two more after a different one.
TEST(StackRegistryTest, SameTextSharesOneIdAndUnknownIdsSayUnknown) {
    auto& reg = StackRegistry::instance();
    const size_t before = reg.size();
    const std::string text = "main|run()|train_step(int)";
    const uint64_t a = reg.registerStack(text);
    const uint64_t b = reg.registerStack(text);
    EXPECT_EQ(a, b);
    // The id is the standard hash of the text. That is also how the last check gets a plausible id
    // that was never registered.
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
