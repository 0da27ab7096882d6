// First-call initialisation and last errors of the simulated runtime.

#include "sim/stack/cudart/runtime.h"

#include "sim/stack/cudart/registry.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>
#include <thread>

namespace vexol::sim::cudart {
namespace {

thread_local cudaError_t tl_lastError = cudaSuccess;

enum class InitState { NotStarted, Running, Done };

struct Init {
    std::mutex mu;
    std::condition_variable cv;
    InitState state = InitState::NotStarted;
    std::thread::id owner;
    std::atomic<bool> done{false};  // the launch path's check, without the lock
};

Init& init() {
    static Init* const state = new Init;  // used from atexit handlers: never destroyed
    return *state;
}

void runInjection() {
    const char* path = std::getenv("CUDA_INJECTION64_PATH");
    if (path == nullptr || *path == '\0') return;
    // The library stays loaded for the life of the process, as the driver
    // keeps it.
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) return;
    using Entry = int (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "InitializeInjection"));
    if (entry != nullptr) (void)entry();
}

}  // namespace

bool initialiseOnce() {
    Init& s = init();
    if (s.done.load(std::memory_order_acquire)) return true;
    {
        std::unique_lock lock(s.mu);
        if (s.state == InitState::Done) return true;
        if (s.state == InitState::Running) {
            // The injected library calling back into the runtime from inside
            // the driver's initialisation, which nothing promises to serve.
            if (s.owner == std::this_thread::get_id()) return lenientInitialisation();
            s.cv.wait(lock, [&s] { return s.state == InitState::Done; });
            return true;
        }
        s.state = InitState::Running;
        s.owner = std::this_thread::get_id();
    }
    (void)processDevice();  // the device exists before the tool subscribes
    // The driver library is loaded before it initialises, as the runtime
    // loads it; it answers "not initialised" until initialisation is over.
    (void)dlopen("libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
    setCudaInitialising(true);
    runInjection();
    setCudaInitialising(false);
    // CUDA_MODULE_LOADING=EAGER: every module registered so far is loaded
    // at initialisation (after the tool could subscribe to the loads).
    if (const char* mode = std::getenv("CUDA_MODULE_LOADING"); mode && std::strcmp(mode, "EAGER") == 0)
        Registry::instance().loadAll();
    {
        std::lock_guard lock(s.mu);
        s.state = InitState::Done;
        s.done.store(true, std::memory_order_release);
    }
    s.cv.notify_all();
    return true;
}

namespace {

struct PropertyCache {
    std::once_flag once;
    std::vector<cudaDeviceProp> props;
};

PropertyCache& propertyCache() {
    static PropertyCache* const cache = new PropertyCache;
    std::call_once(cache->once, [] {
        int count = 0;
        if (processDevice().getDeviceCount(&count) != cudaSuccess) return;
        cache->props.resize(size_t(std::max(count, 0)));
        for (int d = 0; d < count; ++d) (void)processDevice().getDeviceProperties(&cache->props[size_t(d)], d);
    });
    return *cache;
}

}  // namespace

const cudaDeviceProp* properties(int device) {
    auto& cache = propertyCache();
    if (device < 0 || size_t(device) >= cache.props.size()) return nullptr;
    return &cache.props[size_t(device)];
}

int deviceCount() { return int(propertyCache().props.size()); }

int currentDevice() { return processDevice().threadDevice(); }

cudaError_t record(cudaError_t status) {
    if (status != cudaSuccess && status != cudaErrorNotReady) tl_lastError = status;
    return status;
}

cudaError_t takeLastError() {
    const cudaError_t e = tl_lastError;
    tl_lastError = cudaSuccess;
    return e;
}

cudaError_t peekLastError() { return tl_lastError; }

}  // namespace vexol::sim::cudart
