#include "core/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/debug_logger.h"
#include "core/logger/log_file_io.h"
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

namespace {

// Back-off between attempts to write after a failure: short at first (a
// brief hiccup), never longer than a second (space freed is used soon).
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLongestRetry{1000};

}  // namespace

Logger::LogChannel::LogChannel(std::string channelName, Options channelOptions)
    : name(std::move(channelName)), options(std::move(channelOptions)) {
    if (options.compressRotated)
        compressor = std::make_unique<BackgroundCompressor>(std::make_unique<GzipFileCompressor>());
    rotator = std::make_unique<LogFileRotator>(
        LogRotationOptions{options.basePath, name, options.maxFiles, options.compressRotated},
        compressor.get());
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
    if (fd < 0) logLocatedError(kUnit, kLineStreamBad, "Write failed: Stream bad for '", name, "'");
    const uint64_t n = static_cast<uint64_t>(line.size()) + 1;
    if (fd >= 0 && options.maxBytes != 0 && bytesWritten + n > options.maxBytes) {
        rotateLocked();
        if (fd < 0)
            logLocatedError(kUnit, kLineRotateFailed, "Write failed after rotate for '", name, "'");
    }
    // Without a file the line is still gathered: it keeps its place and is
    // written once the file can be opened, unless the buffer fills first.
    appendLocked(line);
    if (options.flushEveryWrite) drainPendingLocked(false);
}

void Logger::LogChannel::flush() {
    std::lock_guard<std::mutex> lock(mutex);
    if (active) drainPendingLocked(false);
}

void Logger::LogChannel::close() {
    std::lock_guard<std::mutex> lock(mutex);
    closeLocked();
}

bool Logger::LogChannel::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return active;
}

bool Logger::LogChannel::takeWriteLoss(WriteLoss& out, bool includeOngoing) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool starting = failing && !announced;
    const bool ongoing = failing && includeOngoing && lostBytes != 0;
    if (!lossToReport && !starting && !ongoing) return false;
    out.channel = name;
    out.bytes = std::exchange(lostBytes, 0);
    out.lines = std::exchange(lostLines, 0);
    out.recovered = !failing;
    const Clock::time_point end = failing ? Clock::now() : recoveredAt;
    out.failedForMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - failingSince).count();
    out.reason = std::string(failWhat) + " " + rotator->activePath() + ": " +
                 (failError == ELOOP ? std::string("a symbolic link, refused")
                                     : std::error_code(failError, std::generic_category()).message());
    announced = failing;
    lossToReport = false;
    return true;
}

void Logger::LogChannel::ensureOpenLocked() {
    if (!active || fd >= 0) return;
    if (failing && Clock::now() < nextRetry) return;
    const std::string path = rotator->activePath();
    const fs::path fsPath(path);
    if (fsPath.has_parent_path()) {
        std::error_code ignored;  // a failure shows up as the open failing below
        fs::create_directories(fsPath.parent_path(), ignored);
    }
    // Readable too, for the look at its last byte below.
    const int opened = openLogFile(path, O_RDWR | O_CREAT | O_APPEND);
    if (opened < 0) {
        const int error = errno;
        logLocatedError(kUnit, kLineOpenFailed, "Failed to open log file: ", path);
        failLocked(error, "cannot open log file");
        return;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory, a device or a pipe at our name is not our file.
        ::close(opened);
        logLocatedError(kUnit, kLineOpenFailed, "Failed to open log file: ", path);
        failLocked(EINVAL, "not a regular file:");
        return;
    }
    fd = opened;
    fileDevice = static_cast<uint64_t>(st.st_dev);
    fileInode = static_cast<uint64_t>(st.st_ino);
    // Reopening an existing log continues counting from its size.
    fileBytes = static_cast<uint64_t>(st.st_size);
    bytesWritten = fileBytes + pendingSize;
    // A file whose last line was cut (a killed writer, a full disk) must not
    // have our first line glued onto that fragment.
    char last = '\n';
    if (fileBytes != 0 && ::pread(fd, &last, 1, static_cast<off_t>(fileBytes - 1)) == 1 && last != '\n') {
        if (pendingSize < kPendingCapacity) {
            std::memmove(pending.get() + 1, pending.get(), pendingSize);
            pending[0] = '\n';
            ++pendingSize;
            ++bytesWritten;
        }
    }
}

bool Logger::LogChannel::descriptorStillOursLocked() const {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == fileDevice &&
           static_cast<uint64_t>(st.st_ino) == fileInode;
}

void Logger::LogChannel::forgetDescriptorLocked() {
    // Closed only while it is still ours: a number the program reused for a
    // file of its own is left alone.
    if (descriptorStillOursLocked()) ::close(fd);
    fd = -1;
}

void Logger::LogChannel::failLocked(int error, const char* what) {
    const Clock::time_point now = Clock::now();
    if (!failing) {
        failing = true;
        announced = false;
        failingSince = now;
        backoff = kFirstRetry;
        failError = error;
        failWhat = what;
        printLogFileError(rotator->activePath(), what, error);
    } else {
        backoff = std::min(backoff * 2, kLongestRetry);
    }
    nextRetry = now + backoff;
}

void Logger::LogChannel::recoverLocked() {
    if (!failing) return;
    failing = false;
    recoveredAt = Clock::now();
    lossToReport = true;
}

void Logger::LogChannel::countLostLocked(uint64_t bytes) {
    lostBytes += bytes;
    ++lostLines;
}

bool Logger::LogChannel::writeBlockLocked(const char* data, size_t size) {
    if (fd >= 0 && !descriptorStillOursLocked()) {
        // The program closed our descriptor (or reused its number): our
        // file is reopened by its path, never written through that number.
        fd = -1;
    }
    if (fd < 0) ensureOpenLocked();
    if (fd < 0) return false;
    size_t written = 0;
    if (writeAll(fd, data, size, &written)) {
        fileBytes += size;
        recoverLocked();
        return true;
    }
    const int error = errno;
    // Half a block would leave half a line: cut the file back to its last
    // whole line. Should even that fail, the next attempt starts on a new
    // line (see ensureOpenLocked) once the file is reopened.
    if (written != 0 && ::ftruncate(fd, static_cast<off_t>(fileBytes)) != 0) forgetDescriptorLocked();
    failLocked(error, "cannot write log file");
    return false;
}

bool Logger::LogChannel::drainPendingLocked(bool ignoreBackoff) {
    if (pendingSize == 0) return true;
    if (failing && !ignoreBackoff && Clock::now() < nextRetry) return false;
    if (!writeBlockLocked(pending.get(), pendingSize)) return false;
    pendingSize = 0;
    return true;
}

void Logger::LogChannel::appendLocked(std::string_view line) {
    const size_t n = line.size() + 1;
    if (n > kPendingCapacity - pendingSize) {
        if (!drainPendingLocked(false)) {
            // The file takes nothing right now and the gathered lines fill
            // the buffer: this line is lost, and counted.
            countLostLocked(n);
            return;
        }
        if (n > kPendingCapacity) {  // too big to gather: written on its own
            std::string whole;
            whole.reserve(n);
            whole.append(line).push_back('\n');
            if (!writeBlockLocked(whole.data(), whole.size())) {
                countLostLocked(n);
                return;
            }
            bytesWritten += n;
            return;
        }
    }
    char* at = pending.get() + pendingSize;
    std::memcpy(at, line.data(), line.size());
    at[line.size()] = '\n';
    pendingSize += n;
    bytesWritten += n;
}

void Logger::LogChannel::rotateLocked() {
    if (!active) return;
    // A file that takes no data cannot be rotated either; the lines stay
    // gathered and the rotation is tried again with the next line.
    if (!drainPendingLocked(false)) return;
    forgetDescriptorLocked();
    // The shift below must see the previous rotation's finished .gz.
    if (compressor) compressor->wait();
    rotator->rotate();
    bytesWritten = 0;
    ensureOpenLocked();
}

void Logger::LogChannel::closeLocked() {
    if (active && pendingSize != 0) {
        if (fd < 0) {
            nextRetry = Clock::time_point{};
            ensureOpenLocked();
        }
        // The last chance: no back-off.
        if (!drainPendingLocked(true)) {
            lostBytes += pendingSize;
            printLogFileError(rotator->activePath(), "log lines lost at close:", failError);
        }
    }
    forgetDescriptorLocked();
    pendingSize = 0;
    active = false;
    // A closed log is complete: its last rotated file is compressed.
    if (compressor) compressor->wait();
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

std::vector<Logger::WriteLoss> Logger::takeWriteLosses(bool includeOngoing) {
    std::vector<WriteLoss> losses;
    for (LogChannel* channel : {device.get(), scope.get(), system.get()}) {
        WriteLoss loss;
        if (channel != nullptr && channel->takeWriteLoss(loss, includeOngoing)) losses.push_back(std::move(loss));
    }
    return losses;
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
