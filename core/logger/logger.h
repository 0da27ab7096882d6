#pragma once
// The event log: three append-only JSON-lines files (device, scope, system)
// derived from one base path, each with its own lock, size limit and rotation.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

    // One channel's active file. write() may be called from any thread.
    class LogChannel {
    public:
        LogChannel(std::string channelName, Options channelOptions);
        ~LogChannel();
        LogChannel(const LogChannel&) = delete;
        LogChannel& operator=(const LogChannel&) = delete;

        // Appends line and a newline, rotating first when the file would
        // pass maxBytes. Problems are reported on the console and the line
        // is dropped; nothing is thrown.
        void write(std::string_view line);
        // Pushes buffered lines to the file.
        void flush();
        // Flushes and closes the file; the channel never writes again.
        void close();
        // The channel may write (its file may still be failing to open).
        bool isOpen() const;

    private:
        void ensureOpenLocked();
        void rotateLocked();
        void closeLocked();
        void flushLocked();
        void appendLocked(std::string_view line);
        void drainPendingLocked();

        const std::string name;
        const Options options;
        // Compresses rotated files off the writing thread.
        std::unique_ptr<BackgroundCompressor> compressor;
        std::unique_ptr<LogFileRotator> rotator;
        // Unbuffered: lines are gathered in `pending` and reach the stream in
        // large blocks, one system call per block.
        std::ofstream stream;
        uint64_t bytesWritten = 0;
        mutable std::mutex mutex;
        bool active = false;
        std::unique_ptr<char[]> pending;
        size_t pendingSize = 0;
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

private:
    Options options;
    std::unique_ptr<LogChannel> device;
    std::unique_ptr<LogChannel> scope;
    std::unique_ptr<LogChannel> system;
};

}  // namespace vexol
