#include "backends/nvidia/platform/gpu_platform.h"

#include <atomic>

#include "backends/nvidia/platform/real_platform.h"

namespace vexol::platform {

namespace {
// Null means "the real platform". Read on every GPU call from any thread
// (application threads, CUPTI's completion thread, the collector), so it is
// an atomic pointer rather than a plain global.
std::atomic<GpuPlatform*> g_installedPlatform{nullptr};
}  // namespace

GpuPlatform& realPlatform() {
    // Deliberately never destroyed: CUPTI may still complete buffers on its
    // own thread while static destructors run at process exit.
    static RealPlatform* const instance = new RealPlatform();
    return *instance;
}

GpuPlatform& gpu() {
    GpuPlatform* installed = g_installedPlatform.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : realPlatform();
}

void setPlatform(GpuPlatform* platform) {
    g_installedPlatform.store(platform, std::memory_order_release);
}

}  // namespace vexol::platform
