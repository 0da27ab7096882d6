#pragma once
// Process-wide registry of captured call-stack texts. Records carry a 64-bit id
// instead of the text; the collector turns the id back into text when it
// writes the record.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vexol {

class StackRegistry {
public:
    // Created on first use; never destroyed, so threads that outlive static
    // destruction can still use it.
    static StackRegistry& instance();

    // Id of a stack text: its standard string hash. Identical texts share one
    // id and one entry; the first text registered under an id is kept.
    uint64_t registerStack(const std::string& text);

    // The text registered under id, or "unknown".
    std::string lookup(uint64_t id) const;

    size_t size() const;

    // Held across fork() (see session/fork_guard.cpp): the child gets a
    // consistent table and an unlocked mutex.
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }

    StackRegistry(const StackRegistry&) = delete;
    StackRegistry& operator=(const StackRegistry&) = delete;

private:
    StackRegistry() = default;

    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, std::string> stacks_;
};

}  // namespace vexol
