#pragma once
// The monitor's own cost, in the log. Whenever vexol keeps an application
// thread waiting (a profiling engine collecting at a scope end, a scope end
// waiting for its samples to be written, a producer backing off from a full
// ring), the interval is written as a monitor_overhead record, so a reader
// can tell the program's own idle time from the monitor's.

#include <cstdint>
#include <string>

namespace vexol {

struct InitOptions;

// Kinds of held intervals.
inline constexpr const char* kEngineCollect = "engine_collect";
inline constexpr const char* kFlushWait = "flush_wait";
inline constexpr const char* kRingBackoff = "ring_backoff";

namespace detail {

// Measures one interval in which vexol holds the calling thread, from
// construction to destruction, and writes it into the current session (none:
// nothing). Intervals nested in another on the same thread are part of the
// outer one and not written apart. Threads of vexol's own (the collector)
// are not application threads: nothing is written for them.
//
// An interval begun unarmed is written only if something inside it holds
// the thread for real: a nested interval that is armed, or arm(). So a
// stretch that may or may not wait (a buffer completion, an engine's scope
// end) becomes one record when it did, and none when it did not.
class HeldThread {
public:
    explicit HeldThread(const char* kind, bool armed = true);
    ~HeldThread();
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    // Says what held the thread; written with the record.
    void setDetail(std::string detail) { detail_ = std::move(detail); }

    // Arms the calling thread's outermost interval and gives it this detail
    // (a part of the code that knows what held the thread, inside an
    // interval begun where it is not known). Nothing outside an interval.
    static void describe(std::string detail);

private:
    const char* kind_;
    bool armed_;
    HeldThread* outer_;  // the thread's outermost interval, null when this is it
    int64_t start_ns_;
    std::string detail_;
};

// The calling thread is one of vexol's own (it holds no application work):
// nothing is written for the intervals it waits.
void markMonitorThread();

// Writes the session_options record of the session now opening: right after
// its init record, before anything else.
void writeSessionOptions(const InitOptions& options);

}  // namespace detail
}  // namespace vexol
