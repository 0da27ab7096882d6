#include "core/logger/background_compressor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace vexol {

BackgroundCompressor::BackgroundCompressor(std::unique_ptr<IFileCompressor> inner)
    : inner_(std::move(inner)) {}

BackgroundCompressor::~BackgroundCompressor() { wait(); }

bool BackgroundCompressor::compress(const std::string& path) {
    wait();
    if (!inner_) return false;
    try {
        worker_ = std::thread([compressor = inner_.get(), path] {
            // Compression can always wait; the application's threads (and
            // the collector) cannot. A failure leaves the normal priority.
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
            try {
                (void)compressor->compress(path);
            } catch (...) {
                // Out of memory: the rotated file stays uncompressed.
            }
        });
        return true;
    } catch (...) {
        return inner_->compress(path);
    }
}

void BackgroundCompressor::wait() {
    if (worker_.joinable()) worker_.join();
}

}  // namespace vexol
