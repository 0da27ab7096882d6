#pragma once
// What the session lost, written into its own log. Losses are counted where
// they happen (the ring, CUPTI's buffers, the log channels); the collector
// turns what was counted since its last look into diagnostic records about
// once a second, and shutdown writes the rest. Each record's count is the
// loss since the previous record of the same kind, so the sum over a kind is
// the session's total, and a process killed mid-run has still logged all but
// its last second of losses.

#include <cstdint>
#include <mutex>

namespace vexol {

class Logger;

// Activity records CUPTI reports it lost (its buffers were full).
void countCuptiDroppedRecords(uint64_t n);
uint64_t cuptiDroppedRecords();

class LossReport {
public:
    // What the process lost before this session opened is not its loss.
    void open();
    // Checks the log's files (Logger::tend), then writes a diagnostic for
    // each kind of loss counted since the last call. At shutdown (atClose) a
    // log channel still failing reports too.
    void writeNew(Logger& logger, bool atClose);
    // Records the ring refused since open().
    uint64_t ringDropped() const;

private:
    mutable std::mutex mutex_;
    uint64_t ringAtOpen_ = 0;
    uint64_t ringReported_ = 0;
    uint64_t cuptiReported_ = 0;
    uint64_t namesReported_ = 0;
};

}  // namespace vexol
