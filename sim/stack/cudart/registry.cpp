#include "sim/stack/cudart/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/stack/cudart/profiler_model.h"
#include "sim/stack/process_device.h"

namespace vexol::sim::cudart {

// Starts at 2 microseconds, adds 1 ns per 128 threads and stops at 100 ms. For example, 1024
// blocks of 256 threads are 262144 threads, which gives 2000 + 2048 = 4048 ns.
uint64_t modelDurationNs(dim3 grid, dim3 block) {
    const uint64_t threads = uint64_t(grid.x) * grid.y * grid.z * block.x * block.y * block.z;
    return std::clamp<uint64_t>(2'000 + threads / 128, 2'000, 100'000'000);
}

Registry& Registry::instance() {
    // Never destroyed: __cudaUnregisterFatBinary runs from atexit handlers.
    static Registry* const registry = new Registry;
    return *registry;
}

// The caller holds mu_. A handle is the address of the module's own handleSlot, which stays put
// when modules_ grows because each module is allocated separately.
Module* Registry::findLocked(void** handle) {
    for (auto& m : modules_)
        if (&m->handleSlot == handle) return m.get();
    return nullptr;
}

void** Registry::registerFatBinary(const void* fatCubin) {
    auto module = std::make_unique<Module>();
    const std::string_view image = fatBinaryImage(fatCubin);
    module->architectures = imageArchitectures(image);
    if (auto cubin = firstCubin(image)) {
        module->image.assign(cubin->data(), cubin->size());
        module->resources = readKernelResources(*cubin);
    } else {
        module->image.assign(image.data(), image.size());
    }
    std::lock_guard lock(mu_);
    modules_.push_back(std::move(module));
    return &modules_.back()->handleSlot;
}

void Registry::unregisterFatBinary(void** handle) {
    std::unique_lock lock(mu_);
    Module* m = findLocked(handle);
    // A module that was never loaded, or is already unloaded, needs no device call. The entry
    // stays in modules_, so the module pointers held by kernels and variables remain valid.
    if (m == nullptr || !m->loaded) return;
    m->loaded = false;
    const SimModule sim = m->sim;
    lock.unlock();
    processDevice().unloadModule(sim);
}

void Registry::registerFunction(void** handle, const void* hostFun, const char* deviceName) {
    if (hostFun == nullptr || deviceName == nullptr) return;
    std::lock_guard lock(mu_);
    // The first registration of a stub stays: its handle may be held already.
    if (byHost_.count(hostFun) != 0) return;
    // An unknown handle gives null; the kernel is still registered, with default resources, and
    // looking it up loads nothing.
    Module* m = findLocked(handle);
    auto k = std::make_unique<Kernel>();
    k->hostFun = hostFun;
    k->module = m;
    k->sim.name = deviceName;
    k->sim.registersPerThread = kDefaultRegistersPerThread;
    k->sim.staticSharedBytes = 0;
    k->sim.localBytesPerThread = 0;
    if (m != nullptr) {
        auto it = m->resources.find(std::string_view(deviceName));
        if (it != m->resources.end()) {
            const KernelResources& r = it->second;
            k->sim.registersPerThread = r.registersPerThread.value_or(kDefaultRegistersPerThread);
            k->sim.staticSharedBytes = r.staticSharedBytes.value_or(0);
            k->sim.localBytesPerThread = r.localBytesPerThread.value_or(0);
        }
    }
    Kernel* raw = k.get();
    byHost_[hostFun] = std::move(k);
    // The device knows the kernel by its SimKernel's address (what launch
    // callbacks carry as the host function), its cudaKernel_t and its
    // CUfunction; each of them names the kernel here too.
    auto& device = processDevice();
    raw->handle = device.kernelHandle(raw->sim);
    raw->function = device.functionHandle(raw->sim);
    // The address of sim is a lasting key because the Kernel is heap-allocated and owned by
    // byHost_.
    byHandle_[&raw->sim] = raw;
    byHandle_[raw->handle] = raw;
    byHandle_[raw->function] = raw;
}

Kernel* Registry::adoptKernel(std::unique_ptr<Kernel> kernel) {
    Kernel* raw = kernel.get();
    auto& device = processDevice();
    raw->handle = device.kernelHandle(raw->sim);
    raw->function = device.functionHandle(raw->sim);
    std::lock_guard lock(mu_);
    byHandle_[&raw->sim] = raw;
    byHandle_[raw->handle] = raw;
    byHandle_[raw->function] = raw;
    adopted_.push_back(std::move(kernel));
    return raw;
}

Variable* Registry::registerVar(void** handle, char* hostVar, const char* deviceName, size_t size,
                                bool constant) {
    if (hostVar == nullptr) return nullptr;
    auto v = std::make_unique<Variable>();
    v->name = deviceName ? deviceName : "";
    v->size = size;
    v->constant = constant;
    // At least one byte, so a zero-size variable still has its own address as a key in
    // varsByAddress_.
    v->storage = std::make_unique<char[]>(std::max<size_t>(size, 1));
    std::memset(v->storage.get(), 0, std::max<size_t>(size, 1));
    std::lock_guard lock(mu_);
    // Registering the same host variable again returns the first entry and drops the new storage.
    if (auto it = varsByHost_.find(hostVar); it != varsByHost_.end()) return it->second.get();
    v->module = findLocked(handle);
    Variable* raw = v.get();
    varsByAddress_[v->storage.get()] = raw;
    varsByHost_[hostVar] = std::move(v);
    // Copies to and from the variable see device memory.
    processDevice().addAllocation({raw->storage.get(), size, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, 0});
    return raw;
}

// Called with mu_ held and returns with it held, but releases it in between, so callers must not
// rely on iterators kept across the call.
void Registry::loadLocked(Module& module, std::unique_lock<std::mutex>& lock) {
    if (module.loaded) return;
    // Set before the lock is released, so a lookup from the callback or another thread does not
    // start a second load.
    module.loaded = true;
    std::vector<uint8_t> bytes(module.image.begin(), module.image.end());
    // The load fires the subscriber's resource callback: never under mu_.
    lock.unlock();
    const SimModule sim = processDevice().loadModule(std::move(bytes));
    modelModuleLoaded(module.image, module.resources);
    lock.lock();
    module.sim = sim;
}

void Registry::loadAll() {
    std::unique_lock lock(mu_);
    // Indexing with a fresh size check copes with a registration that grows modules_ while
    // loadLocked has the lock released.
    for (size_t i = 0; i < modules_.size(); ++i) loadLocked(*modules_[i], lock);
}

// Accepts the host stub first, then any of the three device-side keys set at registration; an
// unknown address gives null.
Kernel* Registry::kernel(const void* func) {
    if (func == nullptr) return nullptr;
    std::unique_lock lock(mu_);
    Kernel* k = nullptr;
    if (auto it = byHost_.find(func); it != byHost_.end()) {
        k = it->second.get();
    } else if (auto h = byHandle_.find(func); h != byHandle_.end()) {
        k = h->second;
    }
    if (k != nullptr && k->module != nullptr) loadLocked(*k->module, lock);
    return k;
}

// Matches the host variable's address or the exact start of its storage; a pointer into the middle
// is not found.
Variable* Registry::variable(const void* symbol) {
    if (symbol == nullptr) return nullptr;
    std::unique_lock lock(mu_);
    Variable* v = nullptr;
    if (auto it = varsByHost_.find(symbol); it != varsByHost_.end()) {
        v = it->second.get();
    } else if (auto a = varsByAddress_.find(symbol); a != varsByAddress_.end()) {
        v = a->second;
    }
    if (v != nullptr && v->module != nullptr) loadLocked(*v->module, lock);
    return v;
}

}  // namespace vexol::sim::cudart
