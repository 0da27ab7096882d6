#include "backends/nvidia/activity_buffers.h"

#include <atomic>
#include <cstdlib>

namespace vexol {
namespace {

std::atomic<size_t> g_bytesOut{0};

}  // namespace

uint8_t* takeActivityBuffer(size_t* size) {
    // Claimed before the allocation so that concurrent requests never pass
    // the cap together.
    if (g_bytesOut.fetch_add(kActivityBufferBytes, std::memory_order_relaxed) + kActivityBufferBytes >
        kActivityBufferByteCap) {
        g_bytesOut.fetch_sub(kActivityBufferBytes, std::memory_order_relaxed);
        *size = 0;
        return nullptr;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(kActivityBufferBytes));
    if (buffer == nullptr) g_bytesOut.fetch_sub(kActivityBufferBytes, std::memory_order_relaxed);
    *size = buffer != nullptr ? kActivityBufferBytes : 0;
    return buffer;
}

void returnActivityBuffer(uint8_t* buffer) {
    if (buffer == nullptr) return;
    std::free(buffer);
    g_bytesOut.fetch_sub(kActivityBufferBytes, std::memory_order_relaxed);
}

void forgetActivityBuffersInChild() { g_bytesOut.store(0, std::memory_order_relaxed); }

size_t activityBufferBytesOut() { return g_bytesOut.load(std::memory_order_relaxed); }

}  // namespace vexol
