#include "core/debug_logger.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

namespace vexol::detail {

int64_t GetTimestampNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int32_t GetPid() { return static_cast<int32_t>(::getpid()); }

std::string ToIso8601Utc() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

}  // namespace vexol::detail
