#pragma once
// Compresses rotated files on a thread of its own, at the lowest scheduling
// priority, so the writer whose line triggered a rotation hands the rotated
// file over and goes on writing at once, and a busy host runs its own work
// first. Nothing ever waits for it but close().
//
// Files wait in a queue of at most kMaxWaiting (the one being compressed
// included). A rotation that finds the queue full leaves its file plain
// (readers take plain rotated files as they are) and counts it, so the log
// can say so. While files wait, rotations renumber them (beginShift /
// endShift): a compression finishes under the file's current name, and one
// whose file was dropped meanwhile is thrown away.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/logger/file_compressor.h"

namespace vexol {

class BackgroundCompressor final : public IFileCompressor {
public:
    static constexpr size_t kMaxWaiting = 4;

    explicit BackgroundCompressor(std::unique_ptr<IFileCompressor> inner);
    ~BackgroundCompressor() override;
    BackgroundCompressor(const BackgroundCompressor&) = delete;
    BackgroundCompressor& operator=(const BackgroundCompressor&) = delete;

    // Queues path and returns true at once. False when the queue is full
    // (the file stays plain and is counted) or there is no inner compressor.
    // When no thread can be started it compresses here.
    bool compress(const std::string& path) override;
    bool compressStream(int in, int out) override;
    void beginShift() override;
    void endShift(const Renamer& newName) override;

    // Returns once every queued file is done.
    void wait();
    // Files left plain because the queue was full, since the last call.
    uint64_t takeLeftPlain();
    // Files left plain because compressing them failed (no descriptor to be
    // had, a full disk), since the last call; reason: the last failure's.
    uint64_t takeFailed(std::string& reason);

private:
    struct Job {
        std::string path;  // the file's current name
        bool dropped = false;
    };
    void run_();
    void compressFront_(std::unique_lock<std::mutex>& lock);
    void countFailedLocked_(int error);

    std::unique_ptr<IFileCompressor> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    uint64_t leftPlain_ = 0;
    uint64_t failed_ = 0;
    int lastFailure_ = 0;  // errno of the last failure (0: unknown)
    uint64_t shifts_ = 0;  // renumberings so far (beginShift)
    std::thread worker_;
};

}  // namespace vexol
