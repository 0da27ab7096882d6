/*
 * Hands out memory as whole-page anonymous mappings and records each base address and length in a
 * process-wide table under one mutex. Queries and unmapping match the exact base, so a pointer
 * into the middle of a mapping is not recognised.
 */
#include "sim/stack/device_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace vexol::sim {
namespace {

struct Mapped {
    std::mutex mu;
    std::map<uintptr_t, size_t> spans;  // base -> bytes mapped
};
Mapped& mapped() {
    static Mapped* const m = new Mapped;  // used until the process ends
    return *m;
}

}  // namespace

size_t deviceBytesSpan(size_t bytes) {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

void* mapDeviceBytes(size_t bytes) {
    const size_t span = deviceBytesSpan(bytes);
    // For sizes near SIZE_MAX the rounding wraps and the span comes out smaller than the request.
    if (bytes == 0 || span < bytes) return nullptr;
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::lock_guard lock(mapped().mu);
    mapped().spans[reinterpret_cast<uintptr_t>(p)] = span;
    return p;
}

bool isDeviceBytes(const void* p) {
    std::lock_guard lock(mapped().mu);
    return mapped().spans.count(reinterpret_cast<uintptr_t>(p)) > 0;
}

bool unmapDeviceBytes(void* p) {
    size_t span = 0;
    {
        std::lock_guard lock(mapped().mu);
        auto it = mapped().spans.find(reinterpret_cast<uintptr_t>(p));
        if (it == mapped().spans.end()) return false;
        span = it->second;
        mapped().spans.erase(it);
    }
    // The entry is erased first: once unmapped, the address may go to another thread's mapping,
    // whose new entry must survive.
    munmap(p, span);
    return true;
}

}  // namespace vexol::sim
