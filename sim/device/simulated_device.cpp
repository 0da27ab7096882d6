// The simulated device: construction, status injection and the call log,
// devices and contexts, the runtime's device queries, the driver calls, and
// the scripts and state the tests inspect. The GPU clock, streams and events,
// launches, copies, memsets, modules, callbacks, activity buffers, PC
// sampling and SASS metrics live in the other sim_*.cpp files.

#include "sim/device/simulated_device.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Every device's default stream gets this same id, so the id alone does not tell two devices'
// default streams apart; the stream's device field does.
constexpr uint32_t kDefaultStreamId = 7;

// Numbers the simulated devices of the process. Counting starts at 1 because the per-thread cache
// in thread() uses 0 for "no device yet". The number, unlike an address, is not reused when one
// device is destroyed and another is built in its place.
std::atomic<uint64_t> g_nextInstance{1};
// Both ids belong to the thread, not to a device: with several simulated devices in use, they hold
// whatever the thread's latest application call on any of them left. They read 0 until the first
// such call.
thread_local uint32_t tl_lastCorrelation = 0;
// Equal to tl_lastCorrelation after newCorrelation; nestedIds may then move it to the id that the
// activity record carries.
thread_local uint32_t tl_lastRecordCorrelation = 0;


}  // namespace

// =========================================================== construction

SimulatedDevice::Impl::Impl(SimulatedDevice* owner, std::vector<SimDeviceProps> devs, SimOptions o)
    : self(owner),
      devices(std::move(devs)),
      opts(o),
      instance(g_nextInstance.fetch_add(1)),
      t0(std::chrono::steady_clock::now()) {
    // Position d in contexts and in defaultStreams is the device ordinal, and the other methods
    // index by it without a search. All context objects are built here, and primaryLocked merely
    // marks one as created later, so the list itself keeps its shape and can be walked without a
    // lock.
    for (size_t d = 0; d < devices.size(); ++d) {
        auto ctx = std::make_unique<Context>();
        ctx->device = int(d);
        // Uids start at 1: device 0 has uid 1, device 1 has uid 2.
        ctx->uid = uint32_t(d + 1);
        contexts.push_back(std::move(ctx));
        auto stream = std::make_unique<Stream>();
        stream->device = int(d);
        stream->id = kDefaultStreamId;
        stream->isDefault = true;
        defaultStreams.push_back(std::move(stream));
    }
    for (auto& k : kindEnabled) k.store(false);
}

SimulatedDevice::Impl::~Impl() = default;

SimulatedDevice::SimulatedDevice(std::vector<SimDeviceProps> devices, SimOptions options)
    : impl_(std::make_unique<Impl>(this, std::move(devices), options)) {}

// The drain runs in the destructor's body, while impl_ and everything it owns still exist; the
// members are destroyed after it.
SimulatedDevice::~SimulatedDevice() { impl_->drainAllAtDestruction(); }

// ============================================= status injection, call log

std::optional<int> SimulatedDevice::Impl::takeInjectionLocked(std::string_view op) {
    // The caller holds logMu, because a hit may use up a queued entry as well as read it.
    auto it = injections.find(op);
    if (it == injections.end()) return std::nullopt;
    auto& inj = it->second;
    // Queued failures go before the sticky status. After failNext(op, 5, 2) and failNext(op, 9, 1)
    // the calls get 5, 5 and 9; from the fourth call on they get the sticky status, or nothing if
    // none was set.
    if (!inj.next.empty()) {
        // Copied out first, since pop_front may destroy the pair it is read from.
        const int status = inj.next.front().first;
        if (--inj.next.front().second <= 0) inj.next.pop_front();
        return status;
    }
    // A sticky 0 still counts as an injection, because callers test whether the optional holds a
    // value: with setStatus("cudaSetDevice", 0) the call returns success without selecting a
    // device.
    return inj.sticky;
}

// The empty qualified name makes the longer form skip its first look-up.
std::optional<int> SimulatedDevice::Impl::enter(const char* op) { return enter(op, {}); }

// Logs and counts the call, then finds out whether a status was injected for it. The API methods
// below call this before anything else and return the status from inside their apiCall body. The
// log and the counter use op alone; the qualified name matters just for the injection.
std::optional<int> SimulatedDevice::Impl::enter(const char* op, std::string_view qualified) {
    // Comes before logMu is taken, so the log's lock is not held during this step.
    if (anyHeld.load(std::memory_order_acquire)) passLibraryLock(op);
    std::lock_guard lock(logMu);
    // The log stops growing at maxCallLog, while the counter below goes on, so callCount can
    // exceed the number of entries that calls() returns.
    if (callLog.size() < opts.maxCallLog) callLog.push_back(op);
    // Operation names are literals: their address finds the counter without
    // hashing the text (counter nodes never move), first in a small
    // direct-mapped cache, then in the map behind it.
    auto& cached = counterCache[(reinterpret_cast<uintptr_t>(op) >> 3) % counterCache.size()];
    // Two literals that fall into the same slot simply replace each other here; the count stays
    // right because the pointer is then fetched again from countersByName.
    if (cached.first != op) {
        // A reference to the map's pointer, so the assignment below also fills the map for the
        // next miss.
        size_t*& counter = countersByName[op];
        // Null means this address is new since the last clearCalls. The same text at two addresses
        // gets two entries in countersByName, but both point to one counter, as callCounts is
        // keyed by the text.
        if (counter == nullptr) counter = &callCounts.try_emplace(op, 0).first->second;
        cached = {op, counter};
    }
    // Counted before the injection is looked up, so calls that are made to fail count too.
    ++*cached.second;
    // Nothing injected (the usual case): no look-up by name at all.
    if (injections.empty()) return std::nullopt;
    if (!qualified.empty()) {
        // A match on the qualified name leaves the plain name's queue untouched. An entry whose
        // queue has run out and that has no sticky status gives nothing, and the plain name is
        // tried next.
        if (auto s = takeInjectionLocked(qualified)) return s;
    }
    return takeInjectionLocked(op);
}

// The status stays until clearStatus or clearAllStatuses, and a second call replaces it. Failures
// already queued by failNext for the same name are kept and still come first.
void SimulatedDevice::setStatus(std::string_view op, int status) {
    std::lock_guard lock(impl_->logMu);
    impl_->injections[std::string(op)].sticky = status;
    // The clearing methods below do not lower this flag again, so when raised it means that
    // something may be injected, not that something is.
    impl_->anyInjection.store(true, std::memory_order_release);
}

void SimulatedDevice::failNext(std::string_view op, int status, int times) {
    // Without this test a count of 0 would still fail one call, because takeInjectionLocked takes
    // the status before it decrements the count.
    if (times <= 0) return;
    std::lock_guard lock(impl_->logMu);
    // Appended, so several failNext calls for one operation play out in the order they were made.
    impl_->injections[std::string(op)].next.emplace_back(status, times);
    impl_->anyInjection.store(true, std::memory_order_release);
}

// Drops both the sticky status and the queued failures of this exact name; a qualified name is an
// entry of its own and has to be cleared separately.
void SimulatedDevice::clearStatus(std::string_view op) {
    std::lock_guard lock(impl_->logMu);
    // Found first and erased by iterator, since a string_view does not convert implicitly to the
    // string key.
    auto it = impl_->injections.find(op);
    if (it != impl_->injections.end()) impl_->injections.erase(it);
}

void SimulatedDevice::clearAllStatuses() {
    std::lock_guard lock(impl_->logMu);
    impl_->injections.clear();
}

// Returns the logged names, oldest first, as strings of their own, so the result outlives a later
// clearCalls.
std::vector<std::string> SimulatedDevice::calls() const {
    std::lock_guard lock(impl_->logMu);
    return {impl_->callLog.begin(), impl_->callLog.end()};
}

// Looks up by text, so the name need not be the literal that enter was given. An operation not
// called since the last clearCalls counts as 0.
size_t SimulatedDevice::callCount(std::string_view op) const {
    std::lock_guard lock(impl_->logMu);
    auto it = impl_->callCounts.find(op);
    return it == impl_->callCounts.end() ? 0 : it->second;
}

void SimulatedDevice::clearCalls() {
    std::lock_guard lock(impl_->logMu);
    impl_->callLog.clear();
    impl_->callCounts.clear();
    // countersByName and counterCache hold pointers into the nodes of callCounts that were just
    // freed. All three must be emptied under the same lock, or the next enter would increment a
    // counter that no longer exists. Injected statuses are not touched.
    impl_->countersByName.clear();
    impl_->counterCache.fill({nullptr, nullptr});
}

// ===================================================== contexts, threads

SimulatedDevice::Impl::ThreadState& SimulatedDevice::Impl::thread() {
    // Most calls come from the device the thread used last; map nodes never
    // move, so that entry is remembered without a look-up.
    struct PerThread {
        // One state for each device instance this thread has used. Entries are not removed when a
        // device is destroyed; they go when the thread ends.
        std::unordered_map<uint64_t, ThreadState> states;
        uint64_t lastInstance = 0;
        ThreadState* last = nullptr;
    };
    thread_local PerThread t;
    // Compares the instance number rather than an address, so a new device at a destroyed one's
    // address does not inherit its context stack.
    if (t.last != nullptr && t.lastInstance == instance) return *t.last;
    // The first use on a thread inserts a fresh state. No lock is needed, as no other thread sees
    // this map.
    t.last = &t.states[instance];
    t.lastInstance = instance;
    return *t.last;
}

// Compares addresses and does not look through the handle, so a foreign or made-up handle is just
// not found. A context that primaryLocked has not marked as created is not found either, although
// its object exists.
SimulatedDevice::Impl::Context* SimulatedDevice::Impl::findContextLocked(CUcontext ctx) const {
    for (auto& c : contexts)
        if (reinterpret_cast<CUcontext>(c.get()) == ctx && c->created) return c.get();
    return nullptr;
}

// Needs mu held and a device that validDevice has accepted. Sets *created to true just for the
// call that creates the context; that caller then has to fire the CONTEXT_CREATED callback itself,
// after letting go of mu.
CUcontext SimulatedDevice::Impl::primaryLocked(int device, bool* created) {
    auto& c = *contexts[size_t(device)];
    *created = !c.created;
    // Made while a subscriber's callback runs on this thread: the tool's,
    // not the program's.
    if (*created) contextCreations.push_back({device, insideCallback()});
    c.created = true;
    // The handle is the address of the Context object, which stays put because contexts holds it
    // through a unique_ptr.
    return reinterpret_cast<CUcontext>(&c);
}

// Gives the context a runtime call works in, creating the primary one on first need as the real
// runtime does. A context already on the thread's stack wins, whichever device it belongs to. Null
// means the thread's device does not exist, which callers report as cudaErrorNoDevice.
CUcontext SimulatedDevice::Impl::runtimeContext() {
    auto& ts = thread();
    if (!ts.stack.empty()) return ts.stack.back();
    if (!validDevice(ts.device)) return nullptr;
    bool created = false;
    CUcontext ctx;
    {
        std::lock_guard lock(mu);
        ctx = primaryLocked(ts.device, &created);
        if (created) contexts[size_t(ts.device)]->retainCount++;  // the runtime's own retain
    }
    // Pushed before the callback is fired, so a subscriber that asks for the current context from
    // inside it already finds this one and does not start another creation.
    ts.stack.push_back(ctx);
    // Fired with mu released, since a subscriber may call back into methods here that lock mu.
    if (created) fireResource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, ctx, nullptr, nullptr);
    return ctx;
}

int SimulatedDevice::Impl::currentDevice() {
    auto& ts = thread();
    // The top of the context stack outranks the device set on the thread. After setDevice(0) and a
    // push of device 1's context the answer is 1; after the pop it is 0 again.
    if (!ts.stack.empty()) {
        // No lock: the contexts list never changes after construction, a
        // context's device never changes, and `created` is atomic.
        if (auto* c = findContextLocked(ts.stack.back())) return c->device;
    }
    return ts.device;
}

// Stores each distinct text once and hands out a pointer to that copy, so callers can pass on a C
// string without keeping the original text alive.
const char* SimulatedDevice::Impl::intern(std::string_view text) {
    // Callers hold mu.
    auto it = interned.find(text);
    if (it == interned.end()) it = interned.emplace(text).first;
    return it->c_str();
}

uint32_t SimulatedDevice::Impl::newCorrelation() {
    // One counter serves all threads of the device. Calls a subscriber makes inside its callback
    // use up numbers as well, so the application's ids may have gaps.
    const uint32_t id = nextCorrelation.fetch_add(1);
    // Calls a subscriber makes inside its callback are not the application's.
    if (!insideCallback()) tl_lastCorrelation = tl_lastRecordCorrelation = id;
    return id;
}

// Answers for the calling thread alone; work done on another thread does not show here.
uint32_t SimulatedDevice::lastCorrelationId() { return tl_lastCorrelation; }

uint32_t SimulatedDevice::lastRecordCorrelationId() { return tl_lastRecordCorrelation; }

// Chooses the ids for a driver call made within a runtime call. Say the runtime call has id 10 and
// the counter stands at 11. With a shared correlation both ids are 10. Otherwise the callback id
// is 11, and the record gets 11 if driver callbacks are reported or if the record can name the
// runtime call separately; if neither holds, it gets 10.
SimulatedDevice::Impl::NestedIds SimulatedDevice::Impl::nestedIds(uint32_t runtimeCorr,
                                                                  bool recordHasRuntimeId) {
    NestedIds ids;
    ids.callback =
        opts.cuda.nestedDriverSharesCorrelation ? runtimeCorr : nextCorrelation.fetch_add(1);
    if (opts.cuda.nestedDriverCallbacks) {
        ids.record = ids.callback;
    } else {
        // Unreported: a record that can name the runtime call besides
        // (a copy's runtimeCorrelationId) carries the unseen driver id.
        ids.record = recordHasRuntimeId ? ids.callback : runtimeCorr;
    }
    // Has to follow the runtime call's newCorrelation, which sets both thread ids;
    // tl_lastCorrelation keeps the runtime id.
    if (!insideCallback()) tl_lastRecordCorrelation = ids.record;
    return ids;
}

// Marks the primary context as created and returns its handle, but neither makes it current nor
// adds a retain. Callers must not hold mu, which is locked here and released before the callback.
CUcontext SimulatedDevice::primaryContext(int device) {
    if (!impl_->validDevice(device)) return nullptr;
    bool created = false;
    CUcontext ctx;
    {
        std::lock_guard lock(impl_->mu);
        ctx = impl_->primaryLocked(device, &created);
    }
    if (created) impl_->fireResource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, ctx, nullptr, nullptr);
    return ctx;
}

cudaError_t SimulatedDevice::setDevice(int device) {
    // The API methods here share one order: enter, then the correlation id, then apiCall around
    // the body. The injected status is fetched up front but returned from the body, so an injected
    // failure passes through apiCall like a real result.
    auto injected = impl_->enter("cudaSetDevice");
    const uint32_t corr = impl_->newCorrelation();
    cudaSetDevice_v3020_params params{device};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaSetDevice_v3020, "cudaSetDevice",
        &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!impl_->validDevice(device)) return cudaErrorInvalidDevice;
            auto& ts = impl_->thread();
            // Changed after the checks, so a failed call leaves the thread's earlier choice in
            // place.
            ts.device = device;
            // Called before mu is taken below, because it locks mu itself and may fire a callback.
            CUcontext ctx = primaryContext(device);
            {
                std::lock_guard lock(impl_->mu);
                auto& c = *impl_->contexts[size_t(device)];
                // Repeated calls do not add retains: the count goes from 0 to 1 once, and a count
                // that is already above 0 is left alone.
                if (c.retainCount == 0) c.retainCount = 1;  // the runtime's own retain
            }
            // Replaces the current context instead of stacking another on it: a stack of A, B
            // becomes A and the new device's context, so a later pop still returns to A.
            if (ts.stack.empty()) ts.stack.push_back(ctx);
            else ts.stack.back() = ctx;
            return cudaSuccess;
        });
}

// One entry for each context created, in order, with a flag for those made from inside a
// subscriber's callback.
std::vector<SimulatedDevice::ContextCreation> SimulatedDevice::contextCreations() const {
    std::lock_guard lock(impl_->mu);
    return impl_->contextCreations;
}

// Answers from the options given at construction and, unlike the API calls, leaves no trace in the
// call log.
bool SimulatedDevice::driverInitialized() { return impl_->opts.driverInitialized; }

// ====================================================== runtime: devices

cudaError_t SimulatedDevice::getDeviceCount(int* count) {
    auto injected = impl_->enter("cudaGetDeviceCount");
    const uint32_t corr = impl_->newCorrelation();
    cudaGetDeviceCount_v3020_params params{count};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020,
        "cudaGetDeviceCount", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            // Tested before the injected status, in contrast to the other calls, because the
            // failing path writes through the pointer too.
            if (!count) return cudaErrorInvalidValue;
            if (injected) {
                *count = 0;
                return cudaError_t(*injected);
            }
            *count = int(impl_->devices.size());
            // With no devices the count is still written, as 0, along with the error.
            return impl_->devices.empty() ? cudaErrorNoDevice : cudaSuccess;
        });
}

cudaError_t SimulatedDevice::getDeviceProperties(cudaDeviceProp* prop, int device) {
    auto injected = impl_->enter("cudaGetDeviceProperties");
    const uint32_t corr = impl_->newCorrelation();
    cudaGetDeviceProperties_v12000_params params{prop, device};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceProperties_v12000,
        "cudaGetDeviceProperties", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!prop) return cudaErrorInvalidValue;
            if (!impl_->validDevice(device)) return cudaErrorInvalidDevice;
            // Indexed after validDevice has accepted the number. Fields filled from d vary with
            // the device's description; those filled with literals are the same for each simulated
            // device.
            const auto& d = impl_->devices[size_t(device)];
            // Fields not assigned below then read as 0 instead of whatever the caller's memory
            // held.
            std::memset(prop, 0, sizeof(*prop));
            // A name longer than the field is cut off and still ends in a null character.
            std::snprintf(prop->name, sizeof(prop->name), "%s", d.name.c_str());
            // Copies as many bytes as the CUDA field has, so the device description's uuid must be
            // at least that long.
            std::memcpy(prop->uuid.bytes, d.uuid.data(), sizeof(prop->uuid.bytes));
            prop->totalGlobalMem = d.totalGlobalMem;
            prop->sharedMemPerBlock = d.sharedMemPerBlock;
            prop->regsPerBlock = d.regsPerBlock;
            prop->warpSize = d.warpSize;
            prop->memPitch = size_t{2147483647};
            prop->maxThreadsPerBlock = d.maxThreadsPerBlock;
            prop->maxThreadsDim[0] = 1024;
            prop->maxThreadsDim[1] = 1024;
            prop->maxThreadsDim[2] = 64;
            prop->maxGridSize[0] = 2147483647;
            prop->maxGridSize[1] = 65535;
            prop->maxGridSize[2] = 65535;
            prop->totalConstMem = d.totalConstMem;
            prop->major = d.major;
            prop->minor = d.minor;
            prop->textureAlignment = 512;
            prop->texturePitchAlignment = 32;
            prop->multiProcessorCount = d.multiProcessorCount;
            prop->canMapHostMemory = 1;
            prop->surfaceAlignment = 512;
            prop->concurrentKernels = 1;
            prop->ECCEnabled = 1;
            prop->pciBusID = d.pciBusID;
            prop->asyncEngineCount = 3;
            prop->unifiedAddressing = 1;
            prop->memoryBusWidth = 5120;
            prop->l2CacheSize = d.l2CacheSize;
            // Three quarters of the L2 cache. Dividing first keeps the intermediate value from
            // exceeding the cache size, at the price of the remainder: 52428800 gives 39321600,
            // while 10 would give 6.
            prop->persistingL2CacheMaxSize = d.l2CacheSize / 4 * 3;
            prop->maxThreadsPerMultiProcessor = d.maxThreadsPerMultiProcessor;
            prop->streamPrioritiesSupported = 1;
            prop->globalL1CacheSupported = 1;
            prop->localL1CacheSupported = 1;
            prop->sharedMemPerMultiprocessor = d.sharedMemPerMultiprocessor;
            prop->regsPerMultiprocessor = d.regsPerMultiprocessor;
            prop->managedMemory = 1;
            prop->concurrentManagedAccess = 1;
            prop->computePreemptionSupported = 1;
            prop->canUseHostPointerForRegisteredMem = 1;
            prop->cooperativeLaunch = 1;
            prop->sharedMemPerBlockOptin = d.sharedMemPerBlockOptin;
            prop->maxBlocksPerMultiProcessor = d.maxBlocksPerMultiProcessor;
            prop->accessPolicyMaxWindowSize = 134213632;
            prop->reservedSharedMemPerBlock = d.reservedSharedMemPerBlock;
            prop->hostRegisterSupported = 1;
            prop->sparseCudaArraySupported = 1;
            prop->memoryPoolsSupported = 1;
            prop->gpuDirectRDMASupported = 1;
            prop->deferredMappingCudaArraySupported = 1;
            prop->ipcEventSupported = 1;
            prop->clusterLaunch = 1;
            prop->unifiedFunctionPointers = 1;
            // -1 says there is no NUMA node; the 0 left by the memset would name node 0.
            prop->deviceNumaId = -1;
            prop->hostNumaId = -1;
            // An H100's texture and surface limits.
            prop->maxTexture1D = 131072;
            prop->maxTexture1DMipmap = 32768;
            prop->maxTexture2D[0] = 131072;
            prop->maxTexture2D[1] = 65536;
            prop->maxTexture2DMipmap[0] = prop->maxTexture2DMipmap[1] = 32768;
            prop->maxTexture2DLinear[0] = 131072;
            prop->maxTexture2DLinear[1] = 65000;
            // The third value is the largest pitch in bytes, not an extent.
            prop->maxTexture2DLinear[2] = 2097120;
            prop->maxTexture2DGather[0] = prop->maxTexture2DGather[1] = 32768;
            prop->maxTexture3D[0] = prop->maxTexture3D[1] = prop->maxTexture3D[2] = 16384;
            // The alternate 3D limits halve width and height and double the depth.
            prop->maxTexture3DAlt[0] = prop->maxTexture3DAlt[1] = 8192;
            prop->maxTexture3DAlt[2] = 32768;
            prop->maxTextureCubemap = 32768;
            // In the layered limits the last element is the number of layers and those before it
            // are the extent.
            prop->maxTexture1DLayered[0] = 32768;
            prop->maxTexture1DLayered[1] = 2048;
            prop->maxTexture2DLayered[0] = prop->maxTexture2DLayered[1] = 32768;
            prop->maxTexture2DLayered[2] = 2048;
            prop->maxTextureCubemapLayered[0] = 32768;
            prop->maxTextureCubemapLayered[1] = 2046;
            prop->maxSurface1D = 32768;
            prop->maxSurface2D[0] = 131072;
            prop->maxSurface2D[1] = 65536;
            prop->maxSurface3D[0] = prop->maxSurface3D[1] = prop->maxSurface3D[2] = 16384;
            prop->maxSurface1DLayered[0] = 32768;
            prop->maxSurface1DLayered[1] = 2048;
            prop->maxSurface2DLayered[0] = prop->maxSurface2DLayered[1] = 32768;
            prop->maxSurface2DLayered[2] = 2048;
            prop->maxSurfaceCubemap = 32768;
            prop->maxSurfaceCubemapLayered[0] = 32768;
            prop->maxSurfaceCubemapLayered[1] = 2046;
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::getDevice(int* device) {
    auto injected = impl_->enter("cudaGetDevice");
    const uint32_t corr = impl_->newCorrelation();
    cudaGetDevice_v3020_params params{device};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDevice_v3020, "cudaGetDevice",
        &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!device) return cudaErrorInvalidValue;
            // Needed because currentDevice falls back to the thread's stored number, which would
            // name a device that does not exist. No context is created by asking.
            if (impl_->devices.empty()) return cudaErrorNoDevice;
            *device = impl_->currentDevice();
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::free(void* devPtr) {
    auto injected = impl_->enter("cudaFree");
    CUcontext ctx = impl_->runtimeContext();  // cudaFree(nullptr) creates the primary context
    // Taken after runtimeContext, so a CONTEXT_CREATED callback caused by this call runs before
    // the call has its own id.
    const uint32_t corr = impl_->newCorrelation();
    cudaFree_v3020_params params{devPtr};
    return impl_->apiCall<cudaError_t>(CUPTI_CB_DOMAIN_RUNTIME_API,
                                       CUPTI_RUNTIME_TRACE_CBID_cudaFree_v3020, "cudaFree",
                                       &params, nullptr, ctx, corr, [&]() -> cudaError_t {
                                           // An injected failure still leaves the context created
                                           // above, as that happens outside the body.
                                           if (injected) return cudaError_t(*injected);
                                           if (!ctx) return cudaErrorNoDevice;
                                           // The pointer is not checked against any allocation; it
                                           // reaches subscribers through params and otherwise has
                                           // no effect.
                                           return cudaSuccess;
                                       });
}

cudaError_t SimulatedDevice::deviceSynchronize() {
    auto injected = impl_->enter("cudaDeviceSynchronize");
    CUcontext ctx = impl_->runtimeContext();
    // Read after runtimeContext, so it is the device of the context that was current or has just
    // been made current.
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSynchronize_v3020,
        "cudaDeviceSynchronize", nullptr, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            // Also guards the index below: without devices, device names no default stream.
            if (!ctx) return cudaErrorNoDevice;
            uint64_t until = 0;
            {
                // Work parked on held streams is not waited for: the host
                // would hang on a real device; here the call returns.
                std::lock_guard lock(impl_->mu);
                // Takes the latest tail among the device's streams. With a default tail of 500,
                // others at 300 and 900, and one at 1200 on another device, the wait is until 900.
                until = impl_->defaultStreams[size_t(device)]->tail;
                for (auto& [k, s] : impl_->streams)
                    if (s->device == device) until = std::max(until, s->tail);
            }
            // Waits with mu released, so other threads can go on submitting. Work they add after
            // the tails were read is not waited for.
            impl_->waitUntil(until);
            return cudaSuccess;
        });
}

// ================================================================ driver

CUresult SimulatedDevice::ctxGetCurrent(CUcontext* ctx) {
    auto injected = impl_->enter("cuCtxGetCurrent");
    const uint32_t corr = impl_->newCorrelation();
    cuCtxGetCurrent_params params{ctx};
    return impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API,
                                    CUPTI_DRIVER_TRACE_CBID_cuCtxGetCurrent, "cuCtxGetCurrent",
                                    &params, nullptr, nullptr, corr, [&]() -> CUresult {
                                        if (injected) return CUresult(*injected);
                                        if (!ctx) return CUDA_ERROR_INVALID_VALUE;
                                        // An empty stack is reported as a null context with
                                        // success, and no context is created for the question.
                                        auto& ts = impl_->thread();
                                        *ctx = ts.stack.empty() ? nullptr : ts.stack.back();
                                        return CUDA_SUCCESS;
                                    });
}

CUresult SimulatedDevice::ctxGetDevice(CUdevice* device) {
    auto injected = impl_->enter("cuCtxGetDevice");
    const uint32_t corr = impl_->newCorrelation();
    cuCtxGetDevice_params params{device};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuCtxGetDevice, "cuCtxGetDevice",
        &params, nullptr, nullptr, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            if (!device) return CUDA_ERROR_INVALID_VALUE;
            auto& ts = impl_->thread();
            // Unlike cudaGetDevice, the driver call does not fall back to the device set on the
            // thread; without a current context it fails.
            if (ts.stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
            std::lock_guard lock(impl_->mu);
            auto* c = impl_->findContextLocked(ts.stack.back());
            if (!c) return CUDA_ERROR_INVALID_CONTEXT;
            *device = c->device;
            return CUDA_SUCCESS;
        });
}

CUresult SimulatedDevice::deviceGetName(char* name, int len, CUdevice dev) {
    auto injected = impl_->enter("cuDeviceGetName");
    const uint32_t corr = impl_->newCorrelation();
    cuDeviceGetName_params params{name, len, dev};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuDeviceGetName, "cuDeviceGetName",
        &params, nullptr, nullptr, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            // A negative length must be refused here, since the cast to size_t below would turn it
            // into a huge buffer size.
            if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
            if (!impl_->validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
            // Cuts the name to fit: a length of 8 keeps at most seven characters and the
            // terminator.
            std::snprintf(name, size_t(len), "%s", impl_->devices[size_t(dev)].name.c_str());
            return CUDA_SUCCESS;
        });
}

CUresult SimulatedDevice::deviceGet(CUdevice* device, int ordinal) {
    auto injected = impl_->enter("cuDeviceGet");
    const uint32_t corr = impl_->newCorrelation();
    cuDeviceGet_params params{device, ordinal};
    return impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuDeviceGet,
                                    "cuDeviceGet", &params, nullptr, nullptr, corr,
                                    [&]() -> CUresult {
                                        if (injected) return CUresult(*injected);
                                        if (!device) return CUDA_ERROR_INVALID_VALUE;
                                        // The handle handed out is the ordinal itself, which is
                                        // why the other driver calls can check a CUdevice with
                                        // validDevice and index devices by it.
                                        if (!impl_->validDevice(ordinal))
                                            return CUDA_ERROR_INVALID_DEVICE;
                                        *device = ordinal;
                                        return CUDA_SUCCESS;
                                    });
}

CUresult SimulatedDevice::devicePrimaryCtxRetain(CUcontext* ctx, CUdevice dev) {
    auto injected = impl_->enter("cuDevicePrimaryCtxRetain");
    const uint32_t corr = impl_->newCorrelation();
    cuDevicePrimaryCtxRetain_params params{ctx, dev};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxRetain,
        "cuDevicePrimaryCtxRetain", &params, nullptr, nullptr, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            if (!ctx) return CUDA_ERROR_INVALID_VALUE;
            if (!impl_->validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
            bool created = false;
            {
                std::lock_guard lock(impl_->mu);
                *ctx = impl_->primaryLocked(dev, &created);
                // Each successful retain counts, whether or not it created the context. The
                // context is not made current; that takes a push or a set.
                impl_->contexts[size_t(dev)]->retainCount++;
            }
            // The caller's handle is already filled in and mu released when subscribers hear of
            // the new context.
            if (created)
                impl_->fireResource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, *ctx, nullptr, nullptr);
            return CUDA_SUCCESS;
        });
}

CUresult SimulatedDevice::ctxPushCurrent(CUcontext ctx) {
    auto injected = impl_->enter("cuCtxPushCurrent_v2");
    const uint32_t corr = impl_->newCorrelation();
    cuCtxPushCurrent_v2_params params{ctx};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuCtxPushCurrent_v2,
        "cuCtxPushCurrent_v2", &params, nullptr, nullptr, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            if (!ctx) return CUDA_ERROR_INVALID_VALUE;
            {
                std::lock_guard lock(impl_->mu);
                // Accepts just contexts that have been created. The check comes before the push,
                // so a refused handle leaves the stack as it was.
                if (!impl_->findContextLocked(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
            }
            // The stack belongs to this thread, so mu is no longer needed. The same context may be
            // pushed twice and then takes two pops.
            impl_->thread().stack.push_back(ctx);
            return CUDA_SUCCESS;
        });
}

CUresult SimulatedDevice::devicePrimaryCtxRelease(CUdevice dev) {
    auto injected = impl_->enter("cuDevicePrimaryCtxRelease_v2");
    const uint32_t corr = impl_->newCorrelation();
    cuDevicePrimaryCtxRelease_v2_params params{dev};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuDevicePrimaryCtxRelease_v2,
        "cuDevicePrimaryCtxRelease_v2", &params, nullptr, nullptr, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            if (!impl_->validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
            std::lock_guard lock(impl_->mu);
            auto& c = *impl_->contexts[size_t(dev)];
            // Keeps the count from going below 0: a release without a matching retain fails. At 0
            // the context still counts as created, so it can be pushed, and a later retain does
            // not announce it again.
            if (c.retainCount <= 0) return CUDA_ERROR_INVALID_CONTEXT;
            // The context object stays: handles held elsewhere remain comparable.
            c.retainCount--;
            return CUDA_SUCCESS;
        });
}

CUresult SimulatedDevice::ctxPopCurrent(CUcontext* ctx) {
    auto injected = impl_->enter("cuCtxPopCurrent_v2");
    const uint32_t corr = impl_->newCorrelation();
    cuCtxPopCurrent_v2_params params{ctx};
    return impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API,
                                    CUPTI_DRIVER_TRACE_CBID_cuCtxPopCurrent_v2,
                                    "cuCtxPopCurrent_v2", &params, nullptr, nullptr, corr,
                                    [&]() -> CUresult {
                                        if (injected) return CUresult(*injected);
                                        auto& ts = impl_->thread();
                                        if (ts.stack.empty()) return CUDA_ERROR_INVALID_CONTEXT;
                                        // The caller may pass null if it does not want the popped
                                        // handle.
                                        if (ctx) *ctx = ts.stack.back();
                                        // The thread's stored device is unchanged, so once the
                                        // stack is empty currentDevice answers with that one.
                                        ts.stack.pop_back();
                                        return CUDA_SUCCESS;
                                    });
}

CUresult SimulatedDevice::ctxSetCurrent(CUcontext ctx) {
    auto injected = impl_->enter("cuCtxSetCurrent");
    const uint32_t corr = impl_->newCorrelation();
    cuCtxSetCurrent_params params{ctx};
    return impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuCtxSetCurrent, "cuCtxSetCurrent",
        &params, nullptr, nullptr, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            auto& ts = impl_->thread();
            // Null takes the current context off the stack, so the one beneath, if there is one,
            // becomes current. On an empty stack this succeeds and does nothing.
            if (!ctx) {
                if (!ts.stack.empty()) ts.stack.pop_back();
                return CUDA_SUCCESS;
            }
            {
                std::lock_guard lock(impl_->mu);
                if (!impl_->findContextLocked(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
            }
            // Swaps the top entry, so the depth of the stack grows just when it was empty.
            if (ts.stack.empty()) ts.stack.push_back(ctx);
            else ts.stack.back() = ctx;
            return CUDA_SUCCESS;
        });
}

// ======================================================= scripts, state

void SimulatedDevice::setPcSamplingScript(SimPcSamplingScript script) {
    std::lock_guard lock(impl_->mu);
    impl_->pc = std::move(script);
}

void SimulatedDevice::setSassScript(SimSassScript script) {
    std::lock_guard lock(impl_->mu);
    // Copied before the move on the next line, which would leave script.records empty. Records
    // still pending from an earlier script or from queueSassRecords are discarded.
    impl_->sassPending.assign(script.records.begin(), script.records.end());
    impl_->sass = std::move(script);
}

// Adds to what is pending and leaves the current script as it is, unlike setSassScript, which
// replaces both.
void SimulatedDevice::queueSassRecords(std::vector<SimSassRecord> records) {
    std::lock_guard lock(impl_->mu);
    for (auto& r : records) impl_->sassPending.push_back(std::move(r));
}

void SimulatedDevice::addSourceLine(SimSourceLine line) {
    std::lock_guard lock(impl_->mu);
    impl_->sourceLines.push_back(std::move(line));
}

void SimulatedDevice::setSourceMissStatus(CUptiResult status) {
    std::lock_guard lock(impl_->mu);
    impl_->sourceMissStatus = status;
}

// Returns a copy made under the lock, so a later change of the configuration does not alter what a
// test holds.
std::vector<CUpti_PCSamplingConfigurationInfo> SimulatedDevice::pcSamplingConfig() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pcConfig;
}

bool SimulatedDevice::pcSamplingEnabled() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pcEnabled;
}

bool SimulatedDevice::pcSamplingRunning() const {
    std::lock_guard lock(impl_->mu);
    return impl_->pcRunning;
}

bool SimulatedDevice::sassMetricsEnabled() const {
    std::lock_guard lock(impl_->mu);
    return impl_->sassEnabled;
}

std::vector<CUpti_SassMetrics_Config> SimulatedDevice::sassConfig(uint32_t deviceIndex) const {
    std::lock_guard lock(impl_->mu);
    // Uses find rather than the subscript operator, so asking about a device that was not
    // configured gives an empty list and adds no entry.
    auto it = impl_->sassConfigs.find(deviceIndex);
    return it == impl_->sassConfigs.end() ? std::vector<CUpti_SassMetrics_Config>{} : it->second;
}

}  // namespace vexol::sim
