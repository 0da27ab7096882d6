// push must not allocate (apart from copying a non-empty reason_name): the
// launch and completion paths call it for every GPU operation.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/ring_buffer.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vexol {
namespace {

TEST(RingBufferAllocationTest, PushAndPopDoNotAllocate) {
    auto ring = std::make_unique<RingBuffer<ActivityRecord, 1024>>();
    ActivityRecord r;
    r.name_id = NameTable::instance().intern("a_kernel_name_long_enough_to_matter_if_it_were_a_string");
    r.reason_name = "short";  // fits the string's own buffer
    ActivityRecord out;
    const long before = g_allocations.load();
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(ring->push(r));
        ASSERT_TRUE(ring->pop(out));
    }
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(ring->push(r));
    EXPECT_FALSE(ring->push(r));  // a refusal allocates nothing either
    EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace vexol
