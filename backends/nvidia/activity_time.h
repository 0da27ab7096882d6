#pragma once
// CUPTI activity times to wall time, for records whose times CUPTI may leave
// unset: a zero start means the timestamps could not be collected, and a
// forced flush hands back records of work still running (end zero or before
// start).

#include <cstdint>

namespace vexol {

struct WallSpan {
    int64_t start_ns = 0;
    int64_t duration_ns = 0;
};

// wall = wall_base_ns + (t - cupti_base_ns). A zero start takes
// fallback_start_ns (a host time the caller knows: the launch's API entry,
// else the present) with duration 0; an end that is zero or before the start
// gives duration 0. Never a negative duration, never a time from a zero stamp.
inline WallSpan toWallSpan(uint64_t start, uint64_t end, int64_t wall_base_ns,
                           uint64_t cupti_base_ns, int64_t fallback_start_ns) {
    WallSpan span;
    if (start == 0) {
        span.start_ns = fallback_start_ns;
        return span;
    }
    span.start_ns = wall_base_ns + static_cast<int64_t>(start - cupti_base_ns);
    if (end > start) span.duration_ns = static_cast<int64_t>(end - start);
    return span;
}

}  // namespace vexol
