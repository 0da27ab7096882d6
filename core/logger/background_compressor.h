#pragma once
// Runs another compressor on a thread of its own, at the lowest scheduling
// priority, so the writer whose line triggered a rotation hands the rotated
// file over and goes on writing, and a busy host runs its own work first.
//
// At most one compression is in flight: compress() first waits for the one
// before (which only happens when rotations come faster than gzip keeps up,
// and then holding the writer back is the only bounded choice). wait() must
// run before the rotated files are shifted, so the shift sees the finished
// .gz; the destructor waits as well, so a closed log is a complete one.

#include <memory>
#include <string>
#include <thread>

#include "core/logger/file_compressor.h"

namespace vexol {

class BackgroundCompressor final : public IFileCompressor {
public:
    explicit BackgroundCompressor(std::unique_ptr<IFileCompressor> inner);
    ~BackgroundCompressor() override;
    BackgroundCompressor(const BackgroundCompressor&) = delete;
    BackgroundCompressor& operator=(const BackgroundCompressor&) = delete;

    // Starts compressing path and returns true at once; the outcome is the
    // inner compressor's (a failure leaves the plain file, as it would
    // synchronously). When no thread can be started it compresses here and
    // returns the inner result.
    bool compress(const std::string& path) override;

    // Returns once no compression is in flight. Not for concurrent use with
    // compress(): both run under the owning channel's lock.
    void wait();

private:
    std::unique_ptr<IFileCompressor> inner_;
    std::thread worker_;
};

}  // namespace vexol
