#include "core/debug_logger.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace vexol::detail {

int64_t GetTimestampNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
// getpid is a system call and every record carries the pid, so it is read
// once and cached; a forked child starts with the cache cleared.
std::atomic<int32_t> g_cachedPid{0};
void clearCachedPid() { g_cachedPid.store(0, std::memory_order_relaxed); }
}  // namespace

int32_t GetPid() {
    int32_t pid = g_cachedPid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const bool atforkRegistered = [] {
        pthread_atfork(nullptr, nullptr, clearCachedPid);
        return true;
    }();
    (void)atforkRegistered;
    pid = static_cast<int32_t>(::getpid());
    g_cachedPid.store(pid, std::memory_order_relaxed);
    return pid;
}

std::string ToIso8601Utc() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

}  // namespace vexol::detail
