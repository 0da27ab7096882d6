#pragma once
// Keeps an object alive for the threads that are using it while another
// thread tears it down.
//
// Producers (scopes, markers, engine calls) enter the gate for the length of
// one call; entering never waits, it just fails while the gate is closed, and
// the producer then does nothing. The thread that tears down closes the gate
// first and waits until every producer inside has left: a producer racing the
// teardown therefore either finishes its work on the live object or does none.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexol {

class SessionGate {
public:
    constexpr SessionGate() = default;
    SessionGate(const SessionGate&) = delete;
    SessionGate& operator=(const SessionGate&) = delete;

    // Lets producers in. Call once the object is fully built.
    void open() { state_.fetch_or(kOpen, std::memory_order_release); }

    // Lets no new producer in and waits until the ones inside have left.
    void close();

    // As close(), but gives up waiting at deadline. False when producers were
    // still inside then (the object must then be left alive).
    bool closeUntil(std::chrono::steady_clock::time_point deadline);

    bool isOpen() const { return (state_.load(std::memory_order_acquire) & kOpen) != 0; }

    // Producers inside the gate right now.
    uint64_t holders() const { return state_.load(std::memory_order_acquire) >> 1; }

    // After fork() in the child: the threads that were inside do not exist
    // there, and the object they guarded is disowned. Closed, nobody inside.
    void resetInChild() { state_.store(0, std::memory_order_relaxed); }

    // One producer's stay: true (see explicit operator bool) when it got in.
    class Hold {
    public:
        explicit Hold(SessionGate& gate) : gate_(&gate) {
            if (!gate.enter()) gate_ = nullptr;
        }
        ~Hold() {
            if (gate_ != nullptr) gate_->leave();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        SessionGate* gate_;
    };

private:
    static constexpr uint64_t kOpen = 1;
    static constexpr uint64_t kOneHolder = 2;

    bool enter() {
        const uint64_t before = state_.fetch_add(kOneHolder, std::memory_order_acq_rel);
        if ((before & kOpen) != 0) return true;
        leave();
        return false;
    }
    void leave();

    // Bit 0: open. Above it: the number of producers inside (or trying to get in).
    std::atomic<uint64_t> state_{0};
};

}  // namespace vexol
