#pragma once
// Fault injection of the simulated device: the statuses tests set for an
// operation, the log and counts of the calls made, and calls held open as a
// real library's lock would hold them. Every call of the device passes
// through enter() first. Not part of the public API.
//
// Locks: logMu guards the injections and the call log; heldMu the held
// calls; libraryMu is what a held call keeps. None is taken under another.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexol::sim {

struct SimFaultInjection {
    explicit SimFaultInjection(size_t maxCallLog) : maxCallLog(maxCallLog) {}

    struct Injection {
        std::optional<int> sticky;
        std::deque<std::pair<int, int>> next;  // (status, remaining times)
    };

    // Logs the call and returns the injected status, if any.
    std::optional<int> enter(const char* op);
    std::optional<int> enter(const char* op, std::string_view qualified);
    std::optional<int> takeInjectionLocked(std::string_view op);

    // held calls (sim_held_calls.cpp)
    std::mutex libraryMu;               // what a held call keeps while held
    std::mutex heldMu;                  // guards heldCalls
    std::map<std::string, std::chrono::nanoseconds, std::less<>> heldCalls;
    std::atomic<bool> anyHeld{false};
    // Passes the library lock, keeping it as long as op's hold asks.
    void passLibraryLock(std::string_view op);

    // status injection and call log
    const size_t maxCallLog;            // ordered call log cap (counts are exact)
    mutable std::mutex logMu;
    std::map<std::string, Injection, std::less<>> injections;
    // Set once a status was ever injected: the record walk's per-record call
    // then goes through enter() too.
    std::atomic<bool> anyInjection{false};
    std::vector<const char*> callLog;
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> callCounts;
    std::unordered_map<const char*, size_t*> countersByName;  // into callCounts
    std::array<std::pair<const char*, size_t*>, 64> counterCache{};  // before countersByName
};

}  // namespace vexol::sim
