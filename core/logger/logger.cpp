#include "core/logger/logger.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/debug_logger.h"
#include "core/thread_scratch.h"

namespace vexol {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnit = "core/logger/logger";
constexpr int kLineOpenFailed = 62;
constexpr int kLineNotOpened = 83;
constexpr int kLineStreamBad = 88;
constexpr int kLineRotateFailed = 96;

// Lines are gathered here before one write to the file. Large enough that a
// typical kernel record (~1.6 KB) costs a memcpy, not a system call, and
// that the page cache is filled in big steps (a quarter of the kernel's
// cost per byte at 4 KiB writes, a little less again than at 64 KiB).
constexpr size_t kPendingCapacity = 256 * 1024;

}  // namespace

// ---- LogChannel ----------------------------------------------------------

Logger::LogChannel::LogChannel(std::string channelName, Options channelOptions)
    : name(std::move(channelName)), options(std::move(channelOptions)) {
    if (options.compressRotated)
        compressor = std::make_unique<BackgroundCompressor>(std::make_unique<GzipFileCompressor>());
    rotator = std::make_unique<LogFileRotator>(
        LogRotationOptions{options.basePath, name, options.maxFiles, options.compressRotated},
        compressor.get());
    // Must precede the first open to take effect.
    stream.rdbuf()->pubsetbuf(nullptr, 0);
    if (!options.basePath.empty()) {
        active = true;
        pending = std::make_unique<char[]>(kPendingCapacity);
        ensureOpenLocked();  // not shared yet: no lock needed
    }
}

Logger::LogChannel::~LogChannel() { close(); }

void Logger::LogChannel::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active) {
        logLocatedError(kUnit, kLineNotOpened, "Write failed: Channel '", name, "' is not opened");
        return;
    }
    ensureOpenLocked();
    if (!stream.good()) {
        logLocatedError(kUnit, kLineStreamBad, "Write failed: Stream bad for '", name, "'");
        return;
    }
    const uint64_t n = static_cast<uint64_t>(line.size()) + 1;
    if (options.maxBytes != 0 && bytesWritten + n > options.maxBytes) {
        rotateLocked();
        if (!stream.good()) {
            logLocatedError(kUnit, kLineRotateFailed, "Write failed after rotate for '", name,
                            "'");
            return;
        }
    }
    appendLocked(line);
    bytesWritten += n;
    if (options.flushEveryWrite) flushLocked();
}

void Logger::LogChannel::flush() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stream.is_open()) flushLocked();
}

void Logger::LogChannel::close() {
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked();
}

bool Logger::LogChannel::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return active;
}

void Logger::LogChannel::ensureOpenLocked() {
    if (!active || stream.is_open()) return;
    const std::string path = rotator->activePath();
    const fs::path fsPath(path);
    if (fsPath.has_parent_path()) {
        std::error_code ignored;  // a failure shows up as the open failing below
        fs::create_directories(fsPath.parent_path(), ignored);
    }
    stream.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (stream.is_open())
        stream.clear();
    else
        stream.setstate(std::ios::failbit);
    if (!stream.good()) {
        logLocatedError(kUnit, kLineOpenFailed, "Failed to open log file: ", path);
        return;
    }
    // Reopening an existing log continues counting from its size.
    std::error_code ec;
    const uintmax_t size = fs::file_size(fsPath, ec);
    bytesWritten = ec ? 0 : static_cast<uint64_t>(size);
}

void Logger::LogChannel::rotateLocked() {
    if (!active) return;
    if (stream.is_open()) {
        flushLocked();
        stream.close();  // a failed close sets failbit; the reopen below clears it
    }
    // The shift below must see the previous rotation's finished .gz.
    if (compressor) compressor->wait();
    rotator->rotate();
    bytesWritten = 0;
    ensureOpenLocked();
}

void Logger::LogChannel::closeLocked() {
    if (stream.is_open()) {
        flushLocked();
        stream.close();
    }
    // A closed log is complete: its last rotated file is compressed.
    if (compressor) compressor->wait();
    pendingSize = 0;
    active = false;
}

void Logger::LogChannel::flushLocked() {
    drainPendingLocked();
    stream.flush();
}

void Logger::LogChannel::appendLocked(std::string_view line) {
    const size_t n = line.size() + 1;
    if (n > kPendingCapacity - pendingSize) {
        drainPendingLocked();
        if (n > kPendingCapacity) {  // too big to gather: straight through
            stream.write(line.data(), static_cast<std::streamsize>(line.size()));
            pending[0] = '\n';
            pendingSize = 1;
            return;
        }
    }
    char* at = pending.get() + pendingSize;
    std::memcpy(at, line.data(), line.size());
    at[line.size()] = '\n';
    pendingSize += n;
}

void Logger::LogChannel::drainPendingLocked() {
    if (pendingSize == 0) return;
    // On a stream error the block is lost and the error flag stays set; the
    // next write reports it.
    stream.write(pending.get(), static_cast<std::streamsize>(pendingSize));
    pendingSize = 0;
}

// ---- Logger --------------------------------------------------------------

Logger::~Logger() { close(); }

bool Logger::open(const Options& opts) {
    close();
    options = opts;
    if (options.basePath.empty()) return false;
    device = std::make_unique<LogChannel>("device", options);
    scope = std::make_unique<LogChannel>("scope", options);
    system = std::make_unique<LogChannel>("system", options);
    return true;
}

void Logger::close() {
    for (LogChannel* channel : {device.get(), scope.get(), system.get()})
        if (channel != nullptr) channel->close();
    device.reset();
    scope.reset();
    system.reset();
}

namespace {

// Lines are built in a per-thread buffer that keeps its capacity, so a
// record costs no allocation; one that grew it past this is let go.
struct LineBuffer {
    std::string text;
};
constexpr size_t kLineBufferKeep = 256 * 1024;

}  // namespace

void Logger::write(const IJsonSerializable& record) {
    // Nothing to write to: skip the serialisation too.
    if (!device && !scope && !system) return;
    ThreadScratch<LineBuffer>::use([&](LineBuffer& buffer) { write(record, buffer.text); });
}

void Logger::write(const IJsonSerializable& record, std::string& buffer) {
    if (!device && !scope && !system) return;
    buffer.clear();
    record.appendJson(buffer);
    const Channel target = record.channel();
    if (target == Channel::All) {
        for (LogChannel* channel : {device.get(), scope.get(), system.get()})
            if (channel != nullptr) channel->write(buffer);
    } else if (LogChannel* channel = resolveChannel(target)) {
        channel->write(buffer);
    }
    if (buffer.capacity() > kLineBufferKeep) std::string().swap(buffer);
}

void Logger::flush() {
    for (LogChannel* channel : {device.get(), scope.get(), system.get()})
        if (channel != nullptr) channel->flush();
}

Logger::LogChannel* Logger::resolveChannel(Channel channel) const {
    switch (static_cast<int>(channel)) {
        case 0: return device.get();
        case 1: return scope.get();
        case 2: return system.get();
        default: return nullptr;
    }
}

}  // namespace vexol
