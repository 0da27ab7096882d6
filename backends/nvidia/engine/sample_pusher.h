#pragma once
// Hands the samples of one scope end to the collector.
//
// A scope end can produce tens of thousands of samples at once, far more than
// the ring holds, from an application thread that has just waited for the
// whole device anyway. So each sample waits (bounded, backing off while the
// collector writes) for room instead of being dropped. Once one sample has
// waited out its patience the collector is evidently not keeping up, and the
// rest of that batch is offered without waiting, so a stalled collector costs
// one patience per scope end, not one per sample. Every sample that still
// finds no room is counted as a drop by the ring.

#include <chrono>
#include <cstdint>

#include "core/activity_record.h"

namespace vexol {

class SamplePusher {
public:
    static constexpr std::chrono::milliseconds kPatience{2000};

    explicit SamplePusher(std::chrono::nanoseconds patience = kPatience) : patience_(patience) {}

    // True when the record was stored.
    bool push(const ActivityRecord& record);

    uint64_t pushed() const { return pushed_; }
    uint64_t dropped() const { return dropped_; }

private:
    std::chrono::nanoseconds patience_;
    bool gaveUp_ = false;
    uint64_t pushed_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace vexol
