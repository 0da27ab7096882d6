#pragma once
// The event log: three append-only JSON-lines files (device, scope, system)
// derived from one base path, each with its own lock, size limit and rotation.

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger/background_compressor.h"
#include "model/channel.h"
#include "core/logger/file_compressor.h"
#include "core/logger/log_file_io.h"
#include "core/logger/log_file_rotator.h"
#include "model/json_serializable.h"

namespace vexol {

class Logger {
public:
    struct Options {
        std::string basePath;                 // empty: no log is written
        uint64_t maxBytes = 64ull << 20;      // size limit of one file; 0 never rotates
        uint64_t maxFiles = 100;              // rotated files kept per channel
        bool compressRotated = true;          // gzip rotated files
        bool flushEveryWrite = false;         // flush the file after every line
    };

    // What one channel could not write during one failure episode (full
    // disk, I/O error, a file that cannot be created or is refused).
    struct WriteLoss {
        std::string channel;
        uint64_t bytes = 0;
        uint64_t lines = 0;
        int64_t failedForMs = 0;
        std::string reason;
        bool recovered = false;  // false: still failing when reported
    };

    // A channel's file that was removed while open (with its directory,
    // perhaps), since the last report.
    struct FileRemoval {
        std::string channel;
        std::string path;
        uint64_t times = 0;  // removals noticed
        uint64_t lines = 0;  // lines this session had written into the removed files
        uint64_t bytes = 0;
        bool recreated = false;  // the file is back at its path (else its directory is gone)
    };

    // Rotated files of this session that the limit on rotated files
    // (maxFiles) deleted since the last report, with the lines they held.
    struct RotatedOut {
        std::string channel;
        uint64_t files = 0;
        uint64_t lines = 0;
        uint64_t keep = 0;  // the rotated files a channel keeps
    };

    // One channel's active file. write() may be called from any thread.
    //
    // The file is opened close-on-exec, never at descriptors 0-2 and never
    // through a symbolic link, and before every write the channel checks that
    // its descriptor still refers to its file (the program may have closed
    // it and opened one of its own under the same number): if not, it
    // reopens its path instead of writing into someone else's file. A file
    // removed while open (its link count is 0) is noticed there and by
    // tend(): it is recreated where its directory still exists, and the
    // removal is reported (takeRemoval); the directory itself is created
    // only before the file's first open, never again behind a user who
    // removed it (lines are then counted as lost until it is back).
    //
    // A write that fails (full disk, I/O error) is undone to the last whole
    // line; the gathered lines are kept and retried with back-off, lines that
    // find no room meanwhile are counted, and writing resumes where the file
    // left off once the disk takes data again.
    class LogChannel {
    public:
        // ownsFileSet: no other process writes this file set (see
        // Logger::open), so what a killed writer left of it may be repaired:
        // plain rotated files are compressed, unfinished archives removed.
        LogChannel(std::string channelName, Options channelOptions, bool ownsFileSet = true);
        ~LogChannel();
        LogChannel(const LogChannel&) = delete;
        LogChannel& operator=(const LogChannel&) = delete;

        // Appends line and a newline, rotating first when the file would
        // pass maxBytes. Problems are counted and reported; nothing is thrown.
        void write(std::string_view line);
        // Pushes gathered lines to the file (and retries a failed write once
        // its back-off has passed).
        void flush();
        // Flushes and closes the file; the channel never writes again.
        void close();
        // The channel may write (its file may still be failing to open).
        bool isOpen() const;
        // The loss of the current failure episode, once when it starts and
        // once when it ends (or always, with includeOngoing). False when
        // there is nothing new to say.
        bool takeWriteLoss(WriteLoss& out, bool includeOngoing);
        // Rotated files left uncompressed since the last call because too
        // many were waiting for compression.
        uint64_t takeLeftUncompressed();
        // Rotated files left uncompressed since the last call because their
        // compression failed; reason says why (the last failure's).
        uint64_t takeCompressionFailures(std::string& reason);
        // Checks that the file is still there and still ours (see above);
        // meant to be called about once a second.
        void tend();
        // The removals noticed since the last call; false when none.
        bool takeRemoval(FileRemoval& out);
        // This session's rotated files deleted by the limit since the last
        // call; false when none.
        bool takeRotatedOut(RotatedOut& out);
        // The last chance for the lines held before the session's closing
        // line (closingLine, of which this channel will be given a copy):
        // they are written now, back-off or not. If the file still takes
        // nothing, they are counted as lost, and so is closingLine; from
        // then on the channel counts and drops what it is given, so the
        // losses reported next are all the session's losses.
        void settle(std::string_view closingLine);

    private:
        using Clock = std::chrono::steady_clock;

        void ensureOpenLocked();
        void rotateLocked();
        void closeLocked();
        // Writes the held lines, back-off or not; those the file does not
        // take are counted as lost.
        void writeOrCountHeldLocked();
        bool drainPendingLocked(bool ignoreBackoff);
        void appendLocked(std::string_view line);
        // On failure *kept says how much of data (whole lines) is in the file.
        bool writeBlockLocked(const char* data, size_t size, size_t* kept = nullptr);
        enum class FileState { Ours, NotOurs, Removed };
        FileState fileStateLocked() const;
        void checkFileLocked();
        void noticeRemovedLocked();
        void forgetDescriptorLocked();
        void failLocked(int error, const char* what);
        void recoverLocked();
        void countLostLocked(uint64_t bytes);

        const std::string name;
        const Options options;
        // Compresses rotated files off the writing thread.
        std::unique_ptr<BackgroundCompressor> compressor;
        std::unique_ptr<LogFileRotator> rotator;
        int fd = -1;
        // Identity of the file fd was opened on.
        uint64_t fileDevice = 0;
        uint64_t fileInode = 0;
        // Bytes the file holds (up to the last whole line) and bytes counted
        // towards rotation (the file plus the gathered lines).
        uint64_t fileBytes = 0;
        uint64_t bytesWritten = 0;
        uint64_t fileLines = 0;  // lines this session wrote into the open file
        bool openedOnce = false;
        mutable std::mutex mutex;
        bool active = false;
        std::unique_ptr<char[]> pending;
        size_t pendingSize = 0;
        uint64_t pendingLines = 0;

        // After settle() found the file failing: lines are counted and
        // dropped; the first `precounted` were counted by settle itself.
        bool settledFailing = false;
        uint64_t precounted = 0;

        // Removals not reported yet.
        FileRemoval removal;
        // Lines this session wrote into each of its rotated files still
        // kept, newest first: when a rotation pushes one past the limit, its
        // lines are gone and are reported (rotatedOut).
        std::deque<uint64_t> rotatedFileLines;
        RotatedOut rotatedOut;

        // The current failure episode.
        bool failing = false;
        bool announced = false;    // its start was reported
        bool lossToReport = false; // it ended and was not reported yet
        int failError = 0;
        std::string failWhat;
        Clock::time_point failingSince{};
        Clock::time_point recoveredAt{};
        Clock::time_point nextRetry{};
        std::chrono::milliseconds backoff{0};
        uint64_t lostBytes = 0;
        uint64_t lostLines = 0;
    };

    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Closes any open channels and opens the three files of opts.basePath.
    // False for an empty base path, and for a path at which a channel's file
    // would be something else than a file (a directory, a named pipe), which
    // is said on stderr; a file that cannot be opened yet is reported and
    // retried on every write.
    //
    // The location is resolved once, here: a relative base path names the
    // working directory of this moment, wherever the program moves later.
    //
    // One process writes a file set at a time: open takes an advisory lock
    // on prefix + ".lock" for as long as the log is open. When another live
    // process holds it, this log is diverted to prefix + "-<pid>" (see
    // basePath() and divertedFrom()), so the lines of two processes never
    // meet in one file nor get rotated into each other's.
    bool open(const Options& opts);
    // The base path the log is written to (opts.basePath unless diverted),
    // as it was given (relative paths stay relative).
    const std::string& basePath() const { return options.basePath; }
    // The base path asked for when the log was diverted, else empty.
    const std::string& divertedFrom() const { return divertedFrom_; }
    // Flushes and closes every channel. Must not race with write().
    void close();
    // Serialises the record (outside any lock) and appends it to its channel,
    // or to all three for Channel::All.
    void write(const IJsonSerializable& record);
    // The same, building the line in buffer (a caller's reusable one).
    void write(const IJsonSerializable& record, std::string& buffer);
    // Pushes every channel's buffered lines to its file.
    void flush();
    LogChannel* resolveChannel(Channel channel) const;
    // Write losses of every channel with something new to report (see
    // LogChannel::takeWriteLoss).
    std::vector<WriteLoss> takeWriteLosses(bool includeOngoing);
    uint64_t takeLeftUncompressed();
    // Summed over the channels; reason is one channel's (see LogChannel).
    uint64_t takeCompressionFailures(std::string& reason);
    std::vector<FileRemoval> takeRemovals();
    // Every channel's rotated files of this session deleted by the limit.
    std::vector<RotatedOut> takeRotatedOut();
    // About once a second: every channel's file is checked (LogChannel::tend)
    // and a file-set lock the program closed is taken again.
    void tend();
    // Before the closing record is written to all channels: see
    // LogChannel::settle. Must not race with close().
    void settle(const IJsonSerializable& closingRecord);

private:
    bool lockFileSet_();
    bool rememberLock_();
    bool lockStillOurs_() const;
    void unlockFileSet_();

    Options options;
    std::string divertedFrom_;
    std::string lockPrefix_;  // absolute: the lock is taken again by this name
    int lockFd_ = -1;
    FileIdentity lockFile_;  // the file lockFd_ was opened on
    std::unique_ptr<LogChannel> device;
    std::unique_ptr<LogChannel> scope;
    std::unique_ptr<LogChannel> system;
};

}  // namespace vexol
