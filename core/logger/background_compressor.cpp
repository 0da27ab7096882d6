#include "core/logger/background_compressor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/logger/log_file_io.h"

namespace vexol {
namespace {

bool sameFile(const std::string& path, const FileIdentity& original) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && static_cast<uint64_t>(now.st_dev) == original.device &&
           static_cast<uint64_t>(now.st_ino) == original.inode;
}

// A hidden name beside path that a new session's repair removes (see
// LogFileRotator::leftBehind) should this process die before it does.
std::string hiddenBeside(const std::string& path) {
    const std::filesystem::path p(path);
    std::string name = ".";
    name += p.filename().string();
    name += kTempMarker;
    name += "removed";
    return (p.parent_path() / name).string();
}

}  // namespace

BackgroundCompressor::BackgroundCompressor(std::unique_ptr<IFileCompressor> inner)
    : inner_(std::move(inner)) {}

BackgroundCompressor::~BackgroundCompressor() {
    wait();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool BackgroundCompressor::compressStream(int in, int out) {
    return inner_ && inner_->compressStream(in, out);
}

bool BackgroundCompressor::compress(const std::string& path) {
    if (!inner_) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.size() >= kMaxWaiting) {
            ++leftPlain_;
            return false;
        }
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run_(); });
            } catch (...) {
                // No thread to be had: compressed here, as it always could be.
                return IFileCompressor::compress(path);
            }
        }
        jobs_.push_back(Job{path, false});
    }
    changed_.notify_all();
    return true;
}

void BackgroundCompressor::beginShift() {
    mutex_.lock();
    ++shifts_;
}

void BackgroundCompressor::endShift(const Renamer& newName) {
    for (Job& job : jobs_) {
        if (job.dropped) continue;
        std::optional<std::string> moved = newName(job.path);
        if (moved)
            job.path = std::move(*moved);
        else
            job.dropped = true;
    }
    mutex_.unlock();
}

void BackgroundCompressor::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty(); });
}

uint64_t BackgroundCompressor::takeLeftPlain() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(leftPlain_, 0);
}

uint64_t BackgroundCompressor::takeFailed(std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ != 0)
        reason = lastFailure_ != 0 ? std::error_code(lastFailure_, std::generic_category()).message()
                                   : std::string("the compressed copy could not be written");
    return std::exchange(failed_, 0);
}

void BackgroundCompressor::countFailedLocked_(int error) {
    ++failed_;
    lastFailure_ = error;
}

void BackgroundCompressor::run_() {
    // Compression can always wait; the application's threads (and the
    // collector) cannot. A failure leaves the normal priority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        compressFront_(lock);
        jobs_.pop_front();
        changed_.notify_all();
    }
}

void BackgroundCompressor::compressFront_(std::unique_lock<std::mutex>& lock) {
    // Every slow file-system call is made without the lock, which a rotation
    // takes to renumber the queue: this thread runs at the lowest priority,
    // and a busy host may keep it off the CPU for long in the middle of any
    // call, while the writer waited for the lock.
    int in = -1;
    std::string path;
    for (;;) {
        if (jobs_.front().dropped) return;
        path = jobs_.front().path;
        const uint64_t shifts = shifts_;
        lock.unlock();
        in = openLogFile(path, O_RDONLY);
        const int openError = errno;
        lock.lock();
        if (in < 0 && shifts == shifts_ && openError != ENOENT) countFailedLocked_(openError);
        if (shifts == shifts_) break;  // still the file's name: the right file was opened
        if (in >= 0) ::close(in);      // renumbered meanwhile: open it under its new name
    }
    if (in < 0) return;
    lock.unlock();
    // Descriptors are closed only while still ours (see FileIdentity).
    FileIdentity source, archive;
    std::string temp;
    const int out = identityOf(in, source) ? createTempBeside(path + ".gz", temp) : -1;
    int error = out < 0 ? errno : 0;
    bool ok = false;
    if (out >= 0 && identityOf(out, archive)) {
        errno = 0;
        try {
            ok = inner_->compressStream(in, out) && stillRefersTo(out, archive) && ::fdatasync(out) == 0;
        } catch (...) {
            // Out of memory: the file stays plain.
            errno = ENOMEM;
        }
        if (!ok) error = errno;
        if (!closeIfStill(out, archive) && ok) {
            ok = false;
            error = errno;
        }
    }
    (void)closeIfStill(in, source);
    std::string doomed;
    lock.lock();
    // A file dropped or renumbered away meanwhile is no failure.
    if (!ok && !jobs_.front().dropped) countFailedLocked_(error);
    if (out < 0) return;
    // Rotations may have renumbered (or dropped) the file meanwhile; the
    // archive takes the name the same file has now. The plain file leaves
    // under a hidden name (two renames under the lock) and is removed after
    // it: removing a large file can take a while.
    const Job& job = jobs_.front();
    const bool current = ok && !job.dropped && sameFile(job.path, source);
    const bool placed = current && ::rename(temp.c_str(), (job.path + ".gz").c_str()) == 0;
    if (current && !placed) countFailedLocked_(errno);
    if (placed) {
        doomed = hiddenBeside(job.path);
        if (::rename(job.path.c_str(), doomed.c_str()) != 0) {
            ::unlink(job.path.c_str());
            doomed.clear();
        }
    }
    lock.unlock();
    if (!placed) ::unlink(temp.c_str());
    if (!doomed.empty()) ::unlink(doomed.c_str());
    lock.lock();
}

}  // namespace vexol
