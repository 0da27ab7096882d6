#include "core/logger/logger.h"

#include <fcntl.h>
#include <sys/file.h>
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

Logger::LogChannel::LogChannel(std::string channelName, Options channelOptions, bool ownsFileSet)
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
        if (ownsFileSet && compressor) {
            // Rotated files a killed process left plain are complete: they
            // are compressed now (in the background), never overwritten.
            for (const std::string& path : rotator->leftBehind()) compressor->compress(path);
            (void)compressor->takeLeftPlain();  // repairs beyond the queue wait for a later session
        }
    }
}

Logger::LogChannel::~LogChannel() { close(); }

void Logger::LogChannel::write(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active) {
        logLocatedError(kUnit, kLineNotOpened, "Write failed: Channel '", name, "' is not opened");
        return;
    }
    const uint64_t n = static_cast<uint64_t>(line.size()) + 1;
    if (settledFailing) {
        // Counted, not gathered: nothing is held at close that was not.
        if (precounted != 0)
            --precounted;
        else
            countLostLocked(n);
        return;
    }
    ensureOpenLocked();
    if (fd < 0) logLocatedError(kUnit, kLineStreamBad, "Write failed: Stream bad for '", name, "'");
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

uint64_t Logger::LogChannel::takeLeftUncompressed() {
    return compressor ? compressor->takeLeftPlain() : 0;
}

uint64_t Logger::LogChannel::takeCompressionFailures(std::string& reason) {
    return compressor ? compressor->takeFailed(reason) : 0;
}

bool Logger::LogChannel::takeRotatedOut(RotatedOut& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (rotatedOut.files == 0) return false;
    out = std::exchange(rotatedOut, RotatedOut{});
    out.channel = name;
    out.keep = std::max<uint64_t>(options.maxFiles, 1);
    return true;
}

void Logger::LogChannel::tend() {
    std::lock_guard<std::mutex> lock(mutex);
    if (active && fd >= 0) checkFileLocked();
}

bool Logger::LogChannel::takeRemoval(FileRemoval& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (removal.times == 0) return false;
    out = std::exchange(removal, FileRemoval{});
    out.channel = name;
    out.path = rotator->activePath();
    out.recreated = fd >= 0;
    return true;
}

void Logger::LogChannel::settle(std::string_view closingLine) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active || settledFailing) return;
    writeOrCountHeldLocked();
    if (!failing) return;
    settledFailing = true;
    precounted = 1;
    countLostLocked(closingLine.size() + 1);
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
    if (!openedOnce && fsPath.has_parent_path()) {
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
    openedOnce = true;
    fileLines = 0;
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

Logger::LogChannel::FileState Logger::LogChannel::fileStateLocked() const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != fileDevice ||
        static_cast<uint64_t>(st.st_ino) != fileInode)
        return FileState::NotOurs;
    return st.st_nlink == 0 ? FileState::Removed : FileState::Ours;
}

void Logger::LogChannel::checkFileLocked() {
    switch (fileStateLocked()) {
        case FileState::Ours: return;
        case FileState::NotOurs:
            // The program closed our descriptor (or reused its number): our
            // file is reopened by its path, never written through that number.
            fd = -1;
            return;
        case FileState::Removed: noticeRemovedLocked(); return;
    }
}

void Logger::LogChannel::noticeRemovedLocked() {
    // Whatever goes into a removed file is gone: a new one is opened at once.
    ++removal.times;
    removal.lines += fileLines;
    removal.bytes += fileBytes;
    ::close(fd);
    fd = -1;
    const std::string path = rotator->activePath();
    nextRetry = Clock::time_point{};
    ensureOpenLocked();
    printLogProblem("log file " + path + " was removed while in use; " +
                    (fd >= 0 ? "it is written anew" : "its directory is gone: lines are counted as lost until it is back"));
}

void Logger::LogChannel::forgetDescriptorLocked() {
    // Closed only while it is still ours: a number the program reused for a
    // file of its own is left alone.
    if (fileStateLocked() != FileState::NotOurs) ::close(fd);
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

bool Logger::LogChannel::writeBlockLocked(const char* data, size_t size, size_t* kept) {
    if (kept != nullptr) *kept = 0;
    if (fd >= 0) checkFileLocked();
    if (fd < 0) ensureOpenLocked();
    if (fd < 0) return false;
    size_t written = 0;
    if (writeAll(fd, data, size, &written)) {
        fileBytes += size;
        recoverLocked();
        return true;
    }
    const int error = errno;
    // The whole lines that fit stay (a file-size limit or a nearly full disk
    // takes part of a block); half a line would not: the file is cut back to
    // its last whole line. Should even that fail, the next attempt starts on
    // a new line (see ensureOpenLocked) once the file is reopened.
    if (written != 0) {
        const void* lastNewline = ::memrchr(data, '\n', written);
        const size_t whole = lastNewline != nullptr ? static_cast<const char*>(lastNewline) - data + 1 : 0;
        if (whole != written && ::ftruncate(fd, static_cast<off_t>(fileBytes + whole)) != 0)
            forgetDescriptorLocked();
        fileBytes += whole;
        if (kept != nullptr) *kept = whole;
    }
    failLocked(error, "cannot write log file");
    return false;
}

bool Logger::LogChannel::drainPendingLocked(bool ignoreBackoff) {
    if (pendingSize == 0) return true;
    if (failing && !ignoreBackoff && Clock::now() < nextRetry) return false;
    size_t kept = 0;
    if (!writeBlockLocked(pending.get(), pendingSize, &kept)) {
        if (kept != 0) {
            const uint64_t lines = std::min<uint64_t>(pendingLines, std::count(pending.get(), pending.get() + kept, '\n'));
            fileLines += lines;
            pendingLines -= lines;
            std::memmove(pending.get(), pending.get() + kept, pendingSize - kept);
            pendingSize -= kept;
        }
        return false;
    }
    fileLines += pendingLines;
    pendingSize = 0;
    pendingLines = 0;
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
            ++fileLines;
            return;
        }
    }
    char* at = pending.get() + pendingSize;
    std::memcpy(at, line.data(), line.size());
    at[line.size()] = '\n';
    pendingSize += n;
    ++pendingLines;
    bytesWritten += n;
}

void Logger::LogChannel::rotateLocked() {
    if (!active) return;
    // A file that takes no data cannot be rotated either; the lines stay
    // gathered and the rotation is tried again with the next line.
    if (!drainPendingLocked(false)) return;
    forgetDescriptorLocked();
    // The rotation below deletes the oldest rotated file once maxFiles are
    // kept; when that file is one of this session's, its lines are lost.
    rotatedFileLines.push_front(fileLines);
    if (rotatedFileLines.size() > std::max<uint64_t>(options.maxFiles, 1)) {
        if (const uint64_t lines = rotatedFileLines.back(); lines != 0) {
            ++rotatedOut.files;
            rotatedOut.lines += lines;
        }
        rotatedFileLines.pop_back();
    }
    // Never waits for compression: the compressor follows the renumbering.
    rotator->rotate();
    bytesWritten = 0;
    ensureOpenLocked();
}

void Logger::LogChannel::writeOrCountHeldLocked() {
    if (pendingSize == 0) return;
    if (fd < 0) {
        nextRetry = Clock::time_point{};
        ensureOpenLocked();
    }
    // The last chance: no back-off.
    if (drainPendingLocked(true)) return;
    lostBytes += pendingSize;
    lostLines += pendingLines;
    pendingSize = 0;
    pendingLines = 0;
}

void Logger::LogChannel::closeLocked() {
    if (active) writeOrCountHeldLocked();
    if (active && lostLines != 0) {
        // Lost after the log's last report: only this line can say so.
        printLogFileError(rotator->activePath(),
                          (std::to_string(lostLines) + " log lines lost at close, not counted in the log:").c_str(),
                          failError);
    }
    forgetDescriptorLocked();
    pendingSize = 0;
    pendingLines = 0;
    active = false;
    // A closed log is complete: its last rotated file is compressed.
    if (compressor) compressor->wait();
}

// ---- Logger --------------------------------------------------------------

Logger::~Logger() { close(); }

namespace {

// path made absolute against the working directory of this moment (as given
// when that cannot be had).
std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.string();
}

// Why a channel's file cannot be at path (something else is there), or empty.
std::string notAFileAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a named pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    return "cannot log to " + path + ": it is " + what + ", not a file; the session is not opened";
}

}  // namespace

bool Logger::open(const Options& opts) {
    close();
    options = opts;
    divertedFrom_.clear();
    if (options.basePath.empty()) return false;
    const bool owned = lockFileSet_();
    Options resolved = options;
    resolved.basePath = absolutePath(options.basePath);
    for (const char* channel : {"device", "scope", "system"}) {
        const std::string problem = notAFileAt(LogFileRotator({resolved.basePath, channel, 1, false}, nullptr).activePath());
        if (problem.empty()) continue;
        printLogProblem(problem);
        unlockFileSet_();
        return false;
    }
    device = std::make_unique<LogChannel>("device", resolved, owned);
    scope = std::make_unique<LogChannel>("scope", resolved, owned);
    system = std::make_unique<LogChannel>("system", resolved, owned);
    return true;
}

void Logger::close() {
    for (LogChannel* channel : {device.get(), scope.get(), system.get()})
        if (channel != nullptr) channel->close();
    device.reset();
    scope.reset();
    system.reset();
    unlockFileSet_();
}

namespace {

// Takes the file set's lock at prefix + ".lock": the descriptor, or -1 with
// errno (EWOULDBLOCK: another process holds it).
int lockAt(const std::string& prefix) {
    const fs::path lockPath(prefix + ".lock");
    if (lockPath.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(lockPath.parent_path(), ignored);
    }
    const int fd = openLogFile(lockPath.string(), O_RDWR | O_CREAT);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

bool Logger::lockFileSet_() {
    const std::string prefix = LogFileRotator({options.basePath, "", 1, false}, nullptr).basePrefix();
    lockPrefix_ = absolutePath(prefix);
    lockFd_ = lockAt(lockPrefix_);
    if (lockFd_ >= 0) return rememberLock_();
    // No lock to be had (a directory we cannot write): the channels report
    // their own failures; nothing is repaired on a guess.
    if (errno != EWOULDBLOCK) return false;
    const std::string pid = std::to_string(::getpid());
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string diverted = prefix + "-" + pid;
        if (attempt > 1) {
            diverted += '-';
            diverted += std::to_string(attempt);
        }
        lockPrefix_ = absolutePath(diverted);
        lockFd_ = lockAt(lockPrefix_);
        if (lockFd_ >= 0 || errno != EWOULDBLOCK) {
            divertedFrom_ = options.basePath;
            options.basePath = diverted;
            printLogProblem("log file set " + prefix + " is in use by another process; writing to " +
                            diverted + " instead");
            return lockFd_ >= 0 && rememberLock_();
        }
    }
    return false;
}

bool Logger::rememberLock_() { return identityOf(lockFd_, lockFile_); }

bool Logger::lockStillOurs_() const { return stillRefersTo(lockFd_, lockFile_); }

void Logger::unlockFileSet_() {
    if (lockFd_ < 0) return;
    // Closing releases the lock.
    (void)closeIfStill(lockFd_, lockFile_);
    lockFd_ = -1;
}

void Logger::tend() {
    for (LogChannel* channel : {device.get(), scope.get(), system.get()})
        if (channel != nullptr) channel->tend();
    if (lockFd_ < 0 || lockStillOurs_()) return;
    // The program closed the lock's descriptor, which released the lock: it
    // is taken again, so another process still cannot write this file set.
    lockFd_ = lockAt(lockPrefix_);
    if (lockFd_ >= 0 && rememberLock_()) return;
    if (lockFd_ < 0 && errno == EWOULDBLOCK)
        printLogProblem("the lock of log file set " + lockPrefix_ +
                        " was released when the program closed its descriptor, and another process took it");
    lockFd_ = -1;
}

void Logger::settle(const IJsonSerializable& closingRecord) {
    if (!device && !scope && !system) return;
    std::string line;
    closingRecord.appendJson(line);
    for (LogChannel* channel : {device.get(), scope.get(), system.get()})
        if (channel != nullptr) channel->settle(line);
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

uint64_t Logger::takeCompressionFailures(std::string& reason) {
    uint64_t n = 0;
    for (LogChannel* channel : {device.get(), scope.get(), system.get()}) {
        std::string why;
        const uint64_t failed = channel != nullptr ? channel->takeCompressionFailures(why) : 0;
        if (failed == 0) continue;
        n += failed;
        reason = why;
    }
    return n;
}

std::vector<Logger::FileRemoval> Logger::takeRemovals() {
    std::vector<FileRemoval> removals;
    for (LogChannel* channel : {device.get(), scope.get(), system.get()}) {
        FileRemoval removal;
        if (channel != nullptr && channel->takeRemoval(removal)) removals.push_back(std::move(removal));
    }
    return removals;
}

std::vector<Logger::RotatedOut> Logger::takeRotatedOut() {
    std::vector<RotatedOut> out;
    for (LogChannel* channel : {device.get(), scope.get(), system.get()}) {
        RotatedOut one;
        if (channel != nullptr && channel->takeRotatedOut(one)) out.push_back(std::move(one));
    }
    return out;
}

uint64_t Logger::takeLeftUncompressed() {
    uint64_t n = 0;
    for (LogChannel* channel : {device.get(), scope.get(), system.get()})
        if (channel != nullptr) n += channel->takeLeftUncompressed();
    return n;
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
