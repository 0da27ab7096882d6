#pragma once
// A GPU-timed range (Monitor::RecordStart/RecordStop on the default stream)
// that may end anywhere: on another thread, after a new init, in a forked
// child. It holds its own handle instead of using the thread's range stack,
// so no other range is stopped in its place, and its end goes only to the
// session and process it began in; otherwise it writes nothing and says so
// in a diagnostic of the current session. Python's vexol.range.

#include <cstdint>
#include <string>

namespace vexol {

class PortableRange {
public:
    // Starts the range when a session is open; without one it records nothing.
    explicit PortableRange(std::string name);
    ~PortableRange();
    PortableRange(const PortableRange&) = delete;
    PortableRange& operator=(const PortableRange&) = delete;

    // Stops the range (from any thread); later calls do nothing.
    void end() noexcept;

private:
    std::string name_;
    int32_t pid_;
    uint64_t session_ = 0;  // Runtime::serial of the session it began in, as a scope keeps
    void* handle_ = nullptr;
};

// The diagnostic kind written when a range's end cannot be recorded.
inline constexpr const char* kRangeEndNotRecorded = "range_end_not_recorded";

}  // namespace vexol
