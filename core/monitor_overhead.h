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
class HeldThread {
public:
    explicit HeldThread(const char* kind);
    ~HeldThread();
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

    // Says what held the thread; written with the record.
    void setDetail(std::string detail) { detail_ = std::move(detail); }
    // Not written after all (the wait it guarded never happened).
    void dismiss() { kind_ = nullptr; }

private:
    const char* kind_;
    bool outermost_;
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
