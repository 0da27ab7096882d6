#pragma once
// A bounded, lock-free ring with many producers and a single consumer.
//
// Every slot carries a sequence number that says which lap of the ring it is
// ready for. A producer claims an index only when the slot under it has been
// emptied by the consumer on the previous lap; when it has not, the ring is
// full and the push is refused without claiming anything. So a refused push
// never leaves a hole behind: the consumer always finds the records in the
// order their indices were claimed, and every accepted record can be popped.
//
// The sequence numbers are stored relative to the slot's own index, so a
// zero-filled ring is a valid empty ring and the process-wide instance needs
// no dynamic initialisation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "core/activity_record.h"

namespace vexol {

template <typename T, size_t N>
class RingBuffer {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "capacity must be a power of two");

public:
    static constexpr size_t kCapacity = N;

    constexpr RingBuffer() = default;
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Stores a copy of record, or refuses it when the ring is full (the refusal
    // is counted, see dropped()). Never waits for the consumer; callable from
    // any number of threads at once.
    bool push(const T& record) {
        if (tryPush(record)) return true;
        countDrop();
        return false;
    }

    // As push, but a refusal is not counted: for callers that retry and count
    // a drop themselves only when they give up.
    // index, when given, receives the index the record was stored under.
    bool tryPush(const T& record, uint64_t* index = nullptr) {
        uint64_t pos = head_.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &slots_[pos & kMask];
            const uint64_t seq = slot->seq.load(std::memory_order_acquire);
            const int64_t diff = static_cast<int64_t>(seq - lapBase(pos));
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
                // pos was reloaded by the failed exchange.
            } else if (diff < 0) {
                return false;  // the slot still holds last lap's record: full
            } else {
                pos = head_.load(std::memory_order_relaxed);  // another producer took pos
            }
        }
        slot->value = record;
        slot->seq.store(lapBase(pos) + 1, std::memory_order_release);
        if (index != nullptr) *index = pos;
        return true;
    }

    // Moves the oldest published record into out. Single consumer only.
    bool pop(T& out) {
        Slot& slot = slots_[tail_ & kMask];
        if (slot.seq.load(std::memory_order_acquire) != lapBase(tail_) + 1) return false;
        out = std::move(slot.value);
        clearMovedFrom(slot.value);
        slot.seq.store(lapBase(tail_) + N, std::memory_order_release);
        ++tail_;
        return true;
    }

    // Records refused because the ring was full, since the process started.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    void countDrop() { dropped_.fetch_add(1, std::memory_order_relaxed); }

    // After fork() in the child: the threads that were pushing do not exist
    // there, so a slot one of them had claimed would never be published and
    // would block the consumer for good. Every slot is made free and empty;
    // the records' own strings are abandoned (one may be half-copied), not
    // destroyed.
    void resetInChild() {
        for (size_t i = 0; i < N; ++i) {
            ::new (static_cast<void*>(&slots_[i].value)) T();
            slots_[i].seq.store(0, std::memory_order_relaxed);
        }
        head_.store(0, std::memory_order_relaxed);
        tail_ = 0;
    }

    // Indices claimed by producers so far (accepted pushes, published or not).
    uint64_t claimed() const { return head_.load(std::memory_order_acquire); }
    // Records popped so far. Consumer only.
    uint64_t popped() const { return tail_; }

private:
    static constexpr uint64_t kMask = N - 1;

    // The sequence a slot holds when it is free for the lap that index pos is
    // on. Published = lapBase + 1; emptied = lapBase + N (the next lap's base).
    static constexpr uint64_t lapBase(uint64_t pos) { return pos & ~kMask; }

    static void clearMovedFrom(T& value) {
        (void)value;  // records own no memory: nothing to release
    }

    struct Slot {
        std::atomic<uint64_t> seq{0};
        T value{};
    };

    Slot slots_[N]{};
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) uint64_t tail_ = 0;
    alignas(64) std::atomic<uint64_t> dropped_{0};
};

using ActivityRingBuffer = RingBuffer<ActivityRecord, 1024>;

// The one process-wide ring between the observing threads and the collector.
// Its storage is never destroyed, so a thread still pushing while the process
// exits cannot touch a destroyed object.
extern ActivityRingBuffer& g_monitorBuffer;

}  // namespace vexol
