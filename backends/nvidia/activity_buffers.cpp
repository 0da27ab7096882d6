#include "backends/nvidia/activity_buffers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vexol {
namespace {

constexpr size_t kMaxBuffers = kActivityBufferByteCap / kActivityBufferBytes;

// Fixed arrays: nothing here allocates but the buffers themselves, so a
// CUPTI callback never meets an exception. Taken once per buffer of a few
// hundred records, never per record.
struct Pool {
    std::mutex mutex;
    std::array<uint8_t*, kMaxBuffers> out{};  // handed to CUPTI, not yet returned
    size_t outCount = 0;
    // Returned buffers, kept for the next requests: CUPTI asks on whichever
    // thread writes a record and completes on its own, so freed buffers
    // would otherwise scatter over the allocator's per-thread arenas and
    // stay resident there. Out and spare together never pass the cap.
    std::array<uint8_t*, kMaxBuffers> spare{};
    size_t spareCount = 0;
};

// Never destroyed (completions may outlive static destruction); replaced in
// a forked child, whose copy may have been locked at the fork.
std::atomic<Pool*> g_pool{new Pool()};

std::atomic<uint64_t> g_returned{0};

}  // namespace

uint8_t* takeActivityBuffer(size_t* size) {
    Pool& pool = *g_pool.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(pool.mutex);
    uint8_t* buffer = nullptr;
    if (pool.outCount < kMaxBuffers) {
        buffer = pool.spareCount > 0 ? pool.spare[--pool.spareCount]
                                     : static_cast<uint8_t*>(std::malloc(kActivityBufferBytes));
    }
    if (buffer != nullptr) pool.out[pool.outCount++] = buffer;
    *size = buffer != nullptr ? kActivityBufferBytes : 0;
    return buffer;
}

void returnActivityBuffer(uint8_t* buffer) {
    if (buffer == nullptr) return;
    g_returned.fetch_add(1, std::memory_order_relaxed);
    Pool& pool = *g_pool.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(pool.mutex);
    const auto end = pool.out.begin() + long(pool.outCount);
    const auto it = std::find(pool.out.begin(), end, buffer);
    if (it == end) {
        std::free(buffer);  // not one of ours (taken before a fork): freed, never reused
        return;
    }
    *it = pool.out[--pool.outCount];
    pool.spare[pool.spareCount++] = buffer;
}

uint64_t activityBuffersReturned() { return g_returned.load(std::memory_order_relaxed); }

void forgetActivityBuffersInChild() { g_pool.store(new Pool(), std::memory_order_release); }

size_t activityBufferBytesOut() {
    Pool& pool = *g_pool.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.outCount * kActivityBufferBytes;
}

}  // namespace vexol
