#include "core/logger/background_compressor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/logger/log_file_io.h"

namespace vexol {
namespace {

bool sameFile(const std::string& path, const struct stat& original) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == original.st_dev &&
           now.st_ino == original.st_ino;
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

void BackgroundCompressor::beginShift() { mutex_.lock(); }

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
    // Opened under the lock, so under the file's current name.
    const std::string path = jobs_.front().path;
    if (jobs_.front().dropped) return;
    const int in = openLogFile(path, O_RDONLY);
    if (in < 0) return;
    struct stat source {};
    std::string temp;
    const int out = ::fstat(in, &source) == 0 ? createTempBeside(path + ".gz", temp) : -1;
    if (out < 0) {
        ::close(in);
        return;
    }
    lock.unlock();
    bool ok = false;
    try {
        ok = inner_->compressStream(in, out) && ::fdatasync(out) == 0;
    } catch (...) {
        // Out of memory: the file stays plain.
    }
    ok = (::close(out) == 0) && ok;
    ::close(in);
    lock.lock();
    // Rotations may have renumbered (or dropped) the file meanwhile; the
    // archive takes the name the same file has now.
    const Job& job = jobs_.front();
    if (ok && !job.dropped && sameFile(job.path, source) &&
        ::rename(temp.c_str(), (job.path + ".gz").c_str()) == 0) {
        ::unlink(job.path.c_str());
    } else {
        ::unlink(temp.c_str());
    }
}

}  // namespace vexol
