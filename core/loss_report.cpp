/*
 * Turns counts of lost data into diagnostic records, each covering only what is new since the
 * previous pass. The ring, CUPTI and the name table keep running totals, so the report remembers
 * the total it last wrote and subtracts; the logger hands over its own losses through take calls
 * instead. open() sets the starting totals and has to run before the first writeNew(), or earlier
 * losses would count as this session's. One mutex guards these remembered totals.
 */
#include "core/loss_report.h"

#include <atomic>
#include <string>

#include "core/diagnostics.h"
#include "core/logger/logger.h"
#include "core/name_table.h"
#include "core/ring_buffer.h"

namespace vexol {
namespace {

// Only ever grows, across sessions too. Relaxed order is enough because the number guards no other
// data.
std::atomic<uint64_t> g_cuptiDropped{0};

}  // namespace

void countCuptiDroppedRecords(uint64_t n) { g_cuptiDropped.fetch_add(n, std::memory_order_relaxed); }

uint64_t cuptiDroppedRecords() { return g_cuptiDropped.load(std::memory_order_relaxed); }

void LossReport::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two baselines: ringAtOpen_ stays put for ringDropped(), ringReported_ moves with each
    // record. With 40 drops at open and 55 at the first pass, that pass writes 15; at 60 the next
    // writes 5, while ringDropped() gives 20.
    ringAtOpen_ = ringReported_ = g_monitorBuffer.dropped();
    cuptiReported_ = cuptiDroppedRecords();
    namesReported_ = NameTable::instance().refused();
}

uint64_t LossReport::ringDropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return g_monitorBuffer.dropped() - ringAtOpen_;
}

void LossReport::writeNew(Logger& logger, bool atClose) {
    // Held for the whole pass, so two callers cannot both report the same difference.
    std::lock_guard<std::mutex> lock(mutex_);
    // A file removed while nothing is written to it is noticed here.
    logger.tend();
    // Read once and stored below as the reported total: records dropped while the diagnostic is
    // being written stay above it and fall into the next pass. Reading the counter again for the
    // store would lose them.
    const uint64_t ring = g_monitorBuffer.dropped();
    if (ring != ringReported_) {
        writeDiagnostic("records_dropped", ring - ringReported_,
                        "activity records dropped: the collector fell behind and the ring and "
                        "its spill were full");
        ringReported_ = ring;
    }
    const uint64_t cupti = cuptiDroppedRecords();
    if (cupti != cuptiReported_) {
        writeDiagnostic("cupti_records_dropped", cupti - cuptiReported_,
                        "activity records CUPTI reports it dropped (its buffers were full)");
        cuptiReported_ = cupti;
    }
    const uint64_t names = NameTable::instance().refused();
    if (names != namesReported_) {
        writeDiagnostic("names_refused", names - namesReported_,
                        "names and scope paths not kept: the name table holds its limit of " +
                            std::to_string(NameTable::kByteCap >> 20) +
                            " MiB; these records carry an empty name or scope path");
        namesReported_ = names;
    }
    if (const uint64_t plain = logger.takeLeftUncompressed(); plain != 0) {
        writeDiagnostic("rotated_left_uncompressed", plain,
                        "rotated log files left plain: more were waiting for compression than the "
                        "queue holds (they stay complete and readable)");
    }
    std::string why;
    // The count is summed over the channels, but the reason comes from one of them, so it need not
    // explain every file counted.
    if (const uint64_t failed = logger.takeCompressionFailures(why); failed != 0) {
        writeDiagnostic("rotated_compression_failed", failed,
                        "rotated log files left plain: compressing them failed (" + why +
                            "); they stay complete and readable");
    }
    // Includes removals that tend() noticed at the start of this pass. The count is lines, not
    // removals, so it can be 0 for a file this session had not written to.
    for (const Logger::FileRemoval& removal : logger.takeRemovals()) {
        writeDiagnostic("log_file_removed", removal.lines,
                        removal.channel + " channel: " + removal.path + " was removed while in use (" +
                            std::to_string(removal.times) + (removal.times == 1 ? " time" : " times") +
                            "), with " + std::to_string(removal.lines) + " lines (" +
                            std::to_string(removal.bytes) + " bytes) of this session in it; " +
                            (removal.recreated ? "written anew since"
                                               : "its directory is gone: lines are lost until it is back"));
    }
    for (const Logger::RotatedOut& out : logger.takeRotatedOut()) {
        writeDiagnostic("log_files_rotated_out", out.lines,
                        out.channel + " channel: " + std::to_string(out.lines) + " lines of this session in " +
                            std::to_string(out.files) + (out.files == 1 ? " rotated file" : " rotated files") +
                            " deleted to keep the newest " + std::to_string(out.keep) +
                            " (the log's limit on rotated files)");
    }
    // Here the count is bytes and the lines go into the text. Passing atClose brings in episodes
    // whose start was already reported, since no later pass would tell their final loss.
    for (const Logger::WriteLoss& loss : logger.takeWriteLosses(atClose)) {
        const std::string detail =
            loss.channel + " channel: " + std::to_string(loss.lines) + " lines could not be written for " +
            std::to_string(loss.failedForMs) + " ms (" + loss.reason + ")" +
            (loss.recovered ? "; writing again since" : "; still failing");
        writeDiagnostic("bytes_unwritten", loss.bytes, detail);
    }
}

}  // namespace vexol
