#pragma once
// The event log: three append-only JSON-lines files (device, scope, system)
// derived from one base path, each with its own lock, size limit and rotation.

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger/background_compressor.h"
#include "core/logger/channel.h"
#include "core/logger/file_compressor.h"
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

    // One channel's active file. write() may be called from any thread.
    //
    // The file is opened close-on-exec, never at descriptors 0-2 and never
    // through a symbolic link, and before every write the channel checks that
    // its descriptor still refers to its file (the program may have closed
    // it and opened one of its own under the same number): if not, it
    // reopens its path instead of writing into someone else's file.
    //
    // A write that fails (full disk, I/O error) is undone to the last whole
    // line; the gathered lines are kept and retried with back-off, lines that
    // find no room meanwhile are counted, and writing resumes where the file
    // left off once the disk takes data again.
    class LogChannel {
    public:
        LogChannel(std::string channelName, Options channelOptions);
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

    private:
        using Clock = std::chrono::steady_clock;

        void ensureOpenLocked();
        void rotateLocked();
        void closeLocked();
        bool drainPendingLocked(bool ignoreBackoff);
        void appendLocked(std::string_view line);
        bool writeBlockLocked(const char* data, size_t size);
        bool descriptorStillOursLocked() const;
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
        mutable std::mutex mutex;
        bool active = false;
        std::unique_ptr<char[]> pending;
        size_t pendingSize = 0;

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
    // False only for an empty base path; a file that cannot be opened yet is
    // reported and retried on every write.
    bool open(const Options& opts);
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

private:
    Options options;
    std::unique_ptr<LogChannel> device;
    std::unique_ptr<LogChannel> scope;
    std::unique_ptr<LogChannel> system;
};

}  // namespace vexol
