#pragma once
// Console diagnostics. Every line goes through one process-wide switch that is
// off at load; while it is off nothing is formatted at all.

#include <atomic>
#include <cstdint>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

namespace vexol {

class DebugLogger {
public:
    static void setEnabled(bool on) { enabled_.exchange(on); }
    static bool isEnabled() { return enabled_.load(std::memory_order_relaxed); }

    // prefix and args are streamed one after another into one line on stdout.
    template <typename... Args>
    static void log(const std::string& prefix, Args&&... args) {
        if (!isEnabled()) return;
        emit(std::cout, prefix, std::forward<Args>(args)...);
    }

    // Same on stderr.
    template <typename... Args>
    static void error(const std::string& prefix, Args&&... args) {
        if (!isEnabled()) return;
        emit(std::cerr, prefix, std::forward<Args>(args)...);
    }

private:
    template <typename... Args>
    static void emit(std::ostream& os, const std::string& prefix, Args&&... args) {
        std::ostringstream line;
        line.imbue(std::locale::classic());  // no digit grouping from the application's locale
        line << prefix;
        ((line << std::forward<Args>(args)), ...);
        line << '\n';
        os << line.str();
        os.flush();
    }

    static inline std::atomic<bool> enabled_{false};
};

// The three console line forms.
//   debug line:          "[VEXOL] " + message                 (stdout)
//   located error line:  "[VEXOL-ERROR] " + unit + ":" + line + ": " + message (stderr)
//   plain error line:    fixed prefix + message                (stderr)
template <typename... Args>
inline void logDebug(Args&&... args) {
    if (!DebugLogger::isEnabled()) return;  // before the prefix string is made
    DebugLogger::log("[VEXOL] ", std::forward<Args>(args)...);
}

template <typename... Args>
inline void logLocatedError(const char* unit, int line, Args&&... args) {
    if (!DebugLogger::isEnabled()) return;
    DebugLogger::error("[VEXOL-ERROR] ", unit, ":", line, ": ", std::forward<Args>(args)...);
}

template <typename... Args>
inline void logPlainError(const char* prefix, Args&&... args) {
    DebugLogger::error(prefix, std::forward<Args>(args)...);
}

namespace detail {
// Wall clock, nanoseconds since the Unix epoch.
int64_t GetTimestampNs();
int32_t GetPid();
// Current UTC time, whole seconds, "%Y-%m-%dT%H:%M:%SZ".
std::string ToIso8601Utc();
}  // namespace detail

}  // namespace vexol
