#pragma once
// Naming and shifting of one channel's log files:
//   active            prefix.<channel>.log
//   rotated number i  prefix.<channel>.<i>.log   (1 is the newest)
//   compressed        prefix.<channel>.<i>.log.gz
// where prefix is the base path without a trailing ".log" extension.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/logger/file_compressor.h"

namespace vexol {

struct LogRotationOptions {
    std::string basePath;
    std::string channelName;
    uint64_t maxFiles = 100;  // rotated files kept; 0 behaves as 1
    bool compressRotated = true;
};

class LogFileRotator {
public:
    // compressor is borrowed (may be null) and must outlive the rotator.
    LogFileRotator(LogRotationOptions options, IFileCompressor* compressor);

    std::string basePrefix() const;
    std::string activePath() const;
    std::string rotatedPath(uint64_t index) const;

    // Drops the oldest rotated file, shifts the others up by one, moves the
    // active file to number 1 and compresses it. Every failing file-system
    // step is skipped silently; the caller reopens the active file afterwards.
    void rotate() const;

    // What a killed process may have left: removes its unfinished temporary
    // archives and returns the plain rotated files (complete, uncompressed),
    // lowest number first. Only for the process that owns the file set.
    std::vector<std::string> leftBehind() const;

    // The number of a rotated file's (plain) name; nullopt for other names.
    std::optional<uint64_t> indexOf(const std::string& path) const;

private:
    // Highest index worth shifting: maxFiles, or for very large limits the
    // highest index actually present plus one (shifting beyond that moves
    // nothing, and counting down from billions would stall the writer).
    uint64_t shiftStart_(uint64_t keep) const;

    const std::string basePath;
    const std::string channelName;
    const uint64_t maxFiles;
    const bool compressRotated;
    IFileCompressor* const compressor;
};

}  // namespace vexol
