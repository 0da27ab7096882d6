// The simulated device: construction, status injection and the call log, the
// GPU clock, devices and contexts, streams and events, and the application
// side (launches, copies, memsets, modules). Callbacks, activity buffers, PC
// sampling and SASS metrics live in the sim_*.cpp files.

#include "backends/nvidia/platform/simulated_device.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "backends/nvidia/platform/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Every device's default stream reports this same id, so a record needs its device id as well to
// tell which default stream it came from.
constexpr uint32_t kDefaultStreamId = 7;
// The fixed part of a copy's duration, added by transferNs. It dominates small copies and keeps
// even a copy of 0 bytes from taking no time.
constexpr uint64_t kCopyLatencyNs = 1'500;
constexpr uint64_t kMemsetLatencyNs = 1'000;

// Starts at 1 because the per-thread cache in thread() uses 0 for no device yet. Numbers are not
// reused, so a new device created at the address of a destroyed one does not inherit its thread
// state.
std::atomic<uint64_t> g_nextInstance{1};
// Kept per thread but not per device: if one thread uses two simulated devices, this holds the id
// from whichever made the latest call.
thread_local uint32_t tl_lastCorrelation = 0;

// Handles given to callers are addresses of internal objects. Turning them into integers lets the
// maps be searched with a stale or made-up handle without ever reading through it.
uintptr_t key(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// Managed memory and arrays are not host kinds here. Both therefore fall on the device side when a
// copy's direction and speed are chosen.
bool isHostKind(CUpti_ActivityMemoryKind kind) {
    return kind == CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE || kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
}

// Bytes per nanosecond (= GB/s) of a copy between two memory kinds.
double copyBandwidth(CUpti_ActivityMemoryKind src, CUpti_ActivityMemoryKind dst) {
    const bool srcHost = isHostKind(src);
    const bool dstHost = isHostKind(dst);
    // The order of the tests matters: once this one has passed, at most one side is host memory,
    // which the next branch relies on to pick it.
    if (srcHost && dstHost) return 8.0;
    if (srcHost || dstHost) {
        // The host side alone sets the speed, whatever the device side is. Pinned to device runs
        // at 25 bytes per nanosecond and pageable to device at 12, and managed memory paired with
        // a pinned host buffer also gets 25, not 20.
        const auto host = srcHost ? src : dst;
        return host == CUPTI_ACTIVITY_MEMORY_KIND_PINNED ? 25.0 : 12.0;
    }
    // Reached only when neither side is host memory, so this covers managed with managed, device
    // or array.
    if (src == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED || dst == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED)
        return 20.0;
    return 1500.0;
}

// Derives the CUPTI copy direction from the two memory kinds. Managed memory has no kind of its
// own here and counts as device memory: pageable to managed gives HTOD, and managed to array gives
// DTOA.
CUpti_ActivityMemcpyKind copyKindOf(CUpti_ActivityMemoryKind src, CUpti_ActivityMemoryKind dst) {
    const bool srcHost = isHostKind(src);
    const bool dstHost = isHostKind(dst);
    const bool srcArray = src == CUPTI_ACTIVITY_MEMORY_KIND_ARRAY;
    const bool dstArray = dst == CUPTI_ACTIVITY_MEMORY_KIND_ARRAY;
    if (srcHost && dstHost) return CUPTI_ACTIVITY_MEMCPY_KIND_HTOH;
    if (srcHost) return dstArray ? CUPTI_ACTIVITY_MEMCPY_KIND_HTOA : CUPTI_ACTIVITY_MEMCPY_KIND_HTOD;
    if (dstHost) return srcArray ? CUPTI_ACTIVITY_MEMCPY_KIND_ATOH : CUPTI_ACTIVITY_MEMCPY_KIND_DTOH;
    // Both sides are on the device from here on. The array-to-array case has to come before the
    // two single-array cases, which would otherwise claim it.
    if (srcArray && dstArray) return CUPTI_ACTIVITY_MEMCPY_KIND_ATOA;
    if (srcArray) return CUPTI_ACTIVITY_MEMCPY_KIND_ATOD;
    if (dstArray) return CUPTI_ACTIVITY_MEMCPY_KIND_DTOA;
    return CUPTI_ACTIVITY_MEMCPY_KIND_DTOD;
}

// The memory kinds a cudaMemcpyKind implies when the caller names none.
std::pair<CUpti_ActivityMemoryKind, CUpti_ActivityMemoryKind> defaultKinds(cudaMemcpyKind kind) {
    // Host memory is taken to be pageable unless the caller says otherwise, so a plain
    // host-to-device copy is timed at 12 bytes per nanosecond and not at the pinned 25.
    constexpr auto host = CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE;
    constexpr auto dev = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
    switch (kind) {
        case cudaMemcpyHostToHost: return {host, host};
        case cudaMemcpyHostToDevice: return {host, dev};
        case cudaMemcpyDeviceToHost: return {dev, host};
        case cudaMemcpyDeviceToDevice: return {dev, dev};
        default: return {dev, dev};  // cudaMemcpyDefault: unified addressing, device-side
    }
}

// Duration is latency plus size over speed, with the fraction dropped. 1,200,000 bytes at 12 bytes
// per nanosecond take 100,000 ns, plus 1,500 ns latency makes 101,500 ns. 100 bytes take 8 ns plus
// latency, so 1,508 ns.
uint64_t transferNs(size_t bytes, double bytesPerNs, uint64_t latency) {
    return latency + static_cast<uint64_t>(static_cast<double>(bytes) / bytesPerNs);
}

// Fake but distinct, non-null device/host addresses for parameter blocks.
void* fakeAddress(uint64_t tag) { return reinterpret_cast<void*>(uintptr_t{0x7f0000000000} + tag * 0x1000); }

// The smallest shared-memory carveout (KiB steps of a Hopper SM) that holds
// one block's shared memory.
uint32_t carveoutFor(size_t bytesPerBlock, size_t smPerSm) {
    // Must stay in ascending order, because the first step that is large enough is returned. A
    // block needing 40 KiB passes over 32 and gets 64 KiB, returned as 65,536 bytes; a block
    // needing nothing gets 0.
    static constexpr uint32_t kSteps[] = {0, 8, 16, 32, 64, 100, 132, 164, 196, 228};
    for (uint32_t kib : kSteps) {
        const size_t bytes = size_t{kib} * 1024;
        if (bytes >= bytesPerBlock && bytes <= std::max(smPerSm, bytes)) return uint32_t(bytes);
    }
    // More than the largest step, 228 KiB, falls through to here and is answered with the device's
    // whole shared memory per multiprocessor.
    return uint32_t(smPerSm);
}

}  // namespace

// =========================================================== construction

SimulatedDevice::Impl::Impl(SimulatedDevice* owner, std::vector<SimDeviceProps> devs, SimOptions o)
    : self(owner),
      devices(std::move(devs)),
      opts(o),
      instance(g_nextInstance.fetch_add(1)),
      t0(std::chrono::steady_clock::now()) {
    // Builds one context and one default stream per device, so both lists can be indexed by device
    // ordinal everywhere else. The context objects exist from the start but only count as created
    // once primaryLocked marks them.
    for (size_t d = 0; d < devices.size(); ++d) {
        auto ctx = std::make_unique<Context>();
        ctx->device = int(d);
        // Context ids start at 1: device 0 has context 1 and device 1 has context 2. Activity
        // records carry this number.
        ctx->uid = uint32_t(d + 1);
        contexts.push_back(std::move(ctx));
        auto stream = std::make_unique<Stream>();
        stream->device = int(d);
        stream->id = kDefaultStreamId;
        stream->isDefault = true;
        defaultStreams.push_back(std::move(stream));
    }
    // Activity kinds start switched off. The emit functions test these flags, so work that runs
    // before a kind is enabled leaves no record of that kind.
    for (auto& k : kindEnabled) k.store(false);
}

SimulatedDevice::Impl::~Impl() = default;

// The device list is moved into the implementation, which also gets a pointer back to this object.
// That pointer stays valid because the implementation is owned by the object it points to.
SimulatedDevice::SimulatedDevice(std::vector<SimDeviceProps> devices, SimOptions options)
    : impl_(std::make_unique<Impl>(this, std::move(devices), options)) {}

// The drain runs in the destructor's body, while the implementation is still whole; impl_ itself
// is destroyed only after the body ends.
SimulatedDevice::~SimulatedDevice() { impl_->drainAllAtDestruction(); }

// ============================================= status injection, call log

std::optional<int> SimulatedDevice::Impl::takeInjectionLocked(std::string_view op) {
    // Callers hold logMu, which guards the injection table. An operation without an entry is the
    // normal case and means the call goes ahead as usual.
    auto it = injections.find(op);
    if (it == injections.end()) return std::nullopt;
    auto& inj = it->second;
    // Queued failures come before the lasting status and are used up one call at a time. After
    // failNext(op, 5, 2) and setStatus(op, 7), the calls see 5, 5 and then 7 for as long as the
    // entry stays.
    if (!inj.next.empty()) {
        const int status = inj.next.front().first;
        if (--inj.next.front().second <= 0) inj.next.pop_front();
        return status;
    }
    // Without a queue entry the lasting status decides. An entry whose queue has run out stays in
    // the table, so enter() keeps doing the name look-up until the statuses are cleared.
    return inj.sticky;
}

std::optional<int> SimulatedDevice::Impl::enter(const char* op) { return enter(op, {}); }

// Runs at the start of a simulated call: it logs the name, counts it and fetches any injected
// status. The status is only returned, so the caller must apply it. Since fetching uses up a
// failNext entry, it must be called once per operation.
std::optional<int> SimulatedDevice::Impl::enter(const char* op, std::string_view qualified) {
    std::lock_guard lock(logMu);
    // The log stops growing at maxCallLog, but the counter below goes on. For a long run
    // callCount() is therefore exact while calls() holds only the first entries.
    if (callLog.size() < opts.maxCallLog) callLog.push_back(op);
    // Operation names are literals: their address finds the counter without
    // hashing the text (counter nodes never move), first in a small
    // direct-mapped cache, then in the map behind it.
    auto& cached = counterCache[(reinterpret_cast<uintptr_t>(op) >> 3) % counterCache.size()];
    // A slot is valid only if it holds this very address. Two names that share a slot push each
    // other out, which costs a map look-up but never counts under the wrong name.
    if (cached.first != op) {
        size_t*& counter = countersByName[op];
        // The same text can exist at several addresses, for example in two source files. Each
        // address gets its own entry here, but try_emplace finds the one counter for that text, so
        // they add up together.
        if (counter == nullptr) counter = &callCounts.try_emplace(op, 0).first->second;
        cached = {op, counter};
    }
    ++*cached.second;
    // Nothing injected (the usual case): no look-up by name at all.
    if (injections.empty()) return std::nullopt;
    // The more specific name is asked first. If it yields no status the plain operation name is
    // tried, so an injection on the plain name still covers every qualified variant.
    if (!qualified.empty()) {
        if (auto s = takeInjectionLocked(qualified)) return s;
    }
    return takeInjectionLocked(op);
}

// Sets a status that lasts until it is cleared. Status 0 is an injection too: the simulated
// runtime and driver calls here test whether a value is present, so they would return success
// without doing their work.
void SimulatedDevice::setStatus(std::string_view op, int status) {
    std::lock_guard lock(impl_->logMu);
    impl_->injections[std::string(op)].sticky = status;
}

// Adds a group of failures behind those already queued. failNext(op, 1, 2) followed by
// failNext(op, 3, 1) gives 1, 1, 3. A count of zero or less adds nothing, which keeps the queue
// free of entries that would still fire once.
void SimulatedDevice::failNext(std::string_view op, int status, int times) {
    if (times <= 0) return;
    std::lock_guard lock(impl_->logMu);
    impl_->injections[std::string(op)].next.emplace_back(status, times);
}

// Removes the lasting status and the queued failures of the operation together. An unknown name is
// ignored.
void SimulatedDevice::clearStatus(std::string_view op) {
    std::lock_guard lock(impl_->logMu);
    auto it = impl_->injections.find(op);
    if (it != impl_->injections.end()) impl_->injections.erase(it);
}

void SimulatedDevice::clearAllStatuses() {
    std::lock_guard lock(impl_->logMu);
    impl_->injections.clear();
}

std::vector<std::string> SimulatedDevice::calls() const {
    std::lock_guard lock(impl_->logMu);
    return {impl_->callLog.begin(), impl_->callLog.end()};
}

// Looks up without creating an entry, so asking about an operation that was never called gives 0
// and leaves the table unchanged.
size_t SimulatedDevice::callCount(std::string_view op) const {
    std::lock_guard lock(impl_->logMu);
    auto it = impl_->callCounts.find(op);
    return it == impl_->callCounts.end() ? 0 : it->second;
}

// The counters, the address map and the small cache have to be cleared together: the last two hold
// pointers into callCounts, and an entry left behind would make the next enter() write to a freed
// counter.
void SimulatedDevice::clearCalls() {
    std::lock_guard lock(impl_->logMu);
    impl_->callLog.clear();
    impl_->callCounts.clear();
    impl_->countersByName.clear();
    impl_->counterCache.fill({nullptr, nullptr});
}

// ================================================================= clock

uint64_t SimulatedDevice::Impl::now() const {
    // The base plus the skew is the whole time in manual mode. There the clock stands still until
    // advanceClock or waitUntil moves it.
    uint64_t t = opts.clockBaseNs + skewNs.load(std::memory_order_acquire);
    // In real time the time since construction is added on top, so advanceClock still works and
    // acts as a jump ahead of the real clock.
    if (opts.clock == ClockMode::RealTime) {
        t += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count());
    }
    return t;
}

// Blocks until the GPU clock reaches the given time, or in manual mode moves the clock there at
// once. Callers in this code release mu first, so other threads can go on using the device during
// a real wait.
void SimulatedDevice::Impl::waitUntil(uint64_t gpuTime) {
    if (opts.clock == ClockMode::Manual) {
        // The skew is counted from the base, so the base is taken off first. With base 1,000, a
        // wait for 1,500 needs a skew of 500; a time before the base gives 0 instead of wrapping
        // around.
        const uint64_t target = gpuTime > opts.clockBaseNs ? gpuTime - opts.clockBaseNs : 0;
        uint64_t cur = skewNs.load();
        // Moves the clock forward only. If another thread has already gone past the target the
        // loop ends without a write. With target 500, a skew of 200 becomes 500 and a skew of 700
        // stays. A failed exchange reloads cur and tests again.
        while (cur < target && !skewNs.compare_exchange_weak(cur, target)) {
        }
        return;
    }
    // The clock is read again after each sleep, so the wait ends only when now() has really
    // reached the time, and ends early if advanceClock was called meanwhile and the sleep is over.
    for (uint64_t t = now(); t < gpuTime; t = now())
        std::this_thread::sleep_for(std::chrono::nanoseconds(gpuTime - t));
}

uint64_t SimulatedDevice::gpuNow() const { return impl_->now(); }

// Adds to the skew atomically, so threads that advance the clock at the same time do not lose each
// other's steps. No lock is needed and no scheduled work is touched, as its times are already
// fixed.
void SimulatedDevice::advanceClock(uint64_t ns) { impl_->skewNs.fetch_add(ns); }

// ===================================================== contexts, threads

SimulatedDevice::Impl::ThreadState& SimulatedDevice::Impl::thread() {
    // Most calls come from the device the thread used last; map nodes never
    // move, so that entry is remembered without a look-up.
    struct PerThread {
        // Keyed by instance number and not by address, so each simulated device has its own
        // current device and context stack on each thread.
        std::unordered_map<uint64_t, ThreadState> states;
        uint64_t lastInstance = 0;
        ThreadState* last = nullptr;
    };
    thread_local PerThread t;
    // The null test covers the thread's first call; the number test covers a thread that switches
    // between devices, which then goes through the map.
    if (t.last != nullptr && t.lastInstance == instance) return *t.last;
    t.last = &t.states[instance];
    t.lastInstance = instance;
    return *t.last;
}

// Checks a caller's handle by comparing addresses only, so any value can be passed in. A context
// that exists but has not been created yet is not found either, and the answer is null.
SimulatedDevice::Impl::Context* SimulatedDevice::Impl::findContextLocked(CUcontext ctx) const {
    for (auto& c : contexts)
        if (reinterpret_cast<CUcontext>(c.get()) == ctx && c->created) return c.get();
    return nullptr;
}

// Returns the primary context and marks it as created. The caller holds mu, has checked the device
// index, and must fire the context-created callback itself when the flag comes back true, after
// releasing mu.
CUcontext SimulatedDevice::Impl::primaryLocked(int device, bool* created) {
    auto& c = *contexts[size_t(device)];
    *created = !c.created;
    // The flag goes from false to true here and this code never sets it back, so the creation
    // callback fires once per device, whichever path creates the context first.
    c.created = true;
    return reinterpret_cast<CUcontext>(&c);
}

// Gives the thread's current context and creates the primary one on demand, as the CUDA runtime
// does on first use. Calls that need a context run this before apiCall, so the creation callback
// comes ahead of whatever apiCall reports. It returns null when the thread's device is not valid.
CUcontext SimulatedDevice::Impl::runtimeContext() {
    auto& ts = thread();
    if (!ts.stack.empty()) return ts.stack.back();
    if (!validDevice(ts.device)) return nullptr;
    bool created = false;
    CUcontext ctx;
    {
        std::lock_guard lock(mu);
        ctx = primaryLocked(ts.device, &created);
        // Only the call that creates the context takes this retain. A second thread that finds the
        // context already created pushes it without raising the count.
        if (created) contexts[size_t(ts.device)]->retainCount++;  // the runtime's own retain
    }
    // Pushed before the callback is fired, so a callback that asks for the current context on this
    // thread already finds it.
    ts.stack.push_back(ctx);
    if (created) fireResource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, ctx, nullptr, nullptr);
    return ctx;
}

// The top of the context stack decides, and the thread's own device setting is used only when the
// stack is empty. After pushing a context of device 1 on a thread set to device 0, the answer is
// 1.
int SimulatedDevice::Impl::currentDevice() {
    auto& ts = thread();
    if (!ts.stack.empty()) {
        // No lock: the contexts list never changes after construction, a
        // context's device never changes, and `created` is atomic.
        if (auto* c = findContextLocked(ts.stack.back())) return c->device;
    }
    return ts.device;
}

const char* SimulatedDevice::Impl::intern(std::string_view text) {
    // Callers hold mu.
    auto it = interned.find(text);
    // Each distinct text is stored once, and the returned pointer is handed out in activity
    // records and callbacks. Entries must therefore not be removed while such a pointer may still
    // be read.
    if (it == interned.end()) it = interned.emplace(text).first;
    return it->c_str();
}

// Takes the next id and remembers it for this thread. A runtime call and the driver call nested in
// it share one id, so this runs once per outer call.
uint32_t SimulatedDevice::Impl::newCorrelation() {
    const uint32_t id = nextCorrelation.fetch_add(1);
    tl_lastCorrelation = id;
    return id;
}

uint32_t SimulatedDevice::lastCorrelationId() { return tl_lastCorrelation; }

// Creates the primary context if needed, but neither retains it nor makes it current. Those steps
// belong to setDevice, runtimeContext and devicePrimaryCtxRetain.
CUcontext SimulatedDevice::primaryContext(int device) {
    if (!impl_->validDevice(device)) return nullptr;
    bool created = false;
    CUcontext ctx;
    {
        std::lock_guard lock(impl_->mu);
        ctx = impl_->primaryLocked(device, &created);
    }
    // Fired after the lock's block has ended, so the callback runs without mu held.
    if (created) impl_->fireResource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, ctx, nullptr, nullptr);
    return ctx;
}

// ================================================================ streams

SimulatedDevice::Impl::Stream* SimulatedDevice::Impl::findStreamLocked(cudaStream_t stream,
                                                                       int device) {
    // cudaStreamLegacy (0x1) and cudaStreamPerThread (0x2) act as the
    // device's default stream here.
    if (stream == nullptr || key(stream) == 0x1 || key(stream) == 0x2) {
        // The default stream depends on the device passed in, so callers work out the current
        // device first. An invalid device gives null instead of an index out of range.
        if (!validDevice(device)) return nullptr;
        return defaultStreams[size_t(device)].get();
    }
    // Destroyed or unknown handles give null. The pointer returned is good only while the caller
    // holds mu, because streamDestroy may erase the stream afterwards.
    auto it = streams.find(key(stream));
    return it == streams.end() ? nullptr : it->second.get();
}

// Gives the earliest time at which new work on this stream may start. With the default stream's
// tail at 500 and stream A's at 900, new work on A or on the default stream waits for 900, while a
// fresh stream B waits only for 500.
uint64_t SimulatedDevice::Impl::readyTimeLocked(const Stream& s) const {
    uint64_t ready = s.tail;
    if (s.isDefault) {
        // The legacy default stream waits for every blocking stream of its device.
        for (auto& [k, other] : streams)
            if (other->device == s.device && !other->held) ready = std::max(ready, other->tail);
    } else {
        // Other streams wait for the default stream but not for one another, which is what lets
        // work on two streams overlap in time.
        ready = std::max(ready, defaultStreams[size_t(s.device)]->tail);
    }
    return ready;
}

// Fixes the start and end of one piece of work and returns the function that writes its records.
// The caller holds mu now and must run that function after releasing it. The result is empty when
// the work is parked or has nothing to emit, so it has to be tested first.
std::function<void()> SimulatedDevice::Impl::scheduleLocked(Stream& s, Work work) {
    if (s.held) {
        // The event is marked as parked along with the work, so a query says not ready even though
        // no completion time has been set.
        if (work.event) {
            auto it = events.find(work.event);
            if (it != events.end()) it->second->parked = true;
        }
        s.parked.push_back(std::move(work));
        return {};
    }
    // Work starts when the clock and the streams allow. At time 1,000 with a ready time of 1,200
    // and a duration of 300, it runs from 1,200 to 1,500, and 1,500 becomes the new tail. On an
    // idle stream it would start at 1,000.
    const uint64_t start = std::max(now(), readyTimeLocked(s));
    const uint64_t end = start + work.duration;
    s.tail = end;
    if (work.event) {
        auto it = events.find(work.event);
        // The event may have been destroyed while its mark was parked, and is then skipped.
        if (it != events.end()) {
            it->second->parked = false;
            it->second->time = end;
        }
    }
    if (!work.emit) return {};
    // The work is moved into the returned function, so it no longer depends on the stream, which
    // may be gone by the time it runs.
    return [emit = std::move(work.emit), start, end] { emit(start, end); };
}

// Shows the shape shared by the runtime calls below: enter() takes any injected status, the
// context and device are worked out, a correlation id is drawn, and the body goes to apiCall. An
// injected status is returned inside the body, so a failing call still goes through apiCall like a
// successful one.
cudaError_t SimulatedDevice::streamCreate(cudaStream_t* stream) {
    auto injected = impl_->enter("cudaStreamCreate");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaStreamCreate_v3020_params params{stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreate_v3020,
        "cudaStreamCreate", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!stream) return cudaErrorInvalidValue;
            if (!ctx) return cudaErrorNoDevice;
            std::lock_guard lock(impl_->mu);
            auto s = std::make_unique<Impl::Stream>();
            s->device = device;
            // Ids are drawn under mu and kept apart from the handle, which is the stream object's
            // address.
            s->id = impl_->nextStreamId++;
            *stream = reinterpret_cast<cudaStream_t>(s.get());
            // The key is read from s before the map takes it over: std::move is only a cast here,
            // and the pointer moves inside emplace. The map then owns the stream until
            // streamDestroy.
            impl_->streams.emplace(key(s.get()), std::move(s));
            return cudaSuccess;
        });
}

// Finishes the stream's parked work on paper and then removes it. The default stream is not in the
// map, so passing null or one of the special handles gives an invalid-handle error.
cudaError_t SimulatedDevice::streamDestroy(cudaStream_t stream) {
    auto injected = impl_->enter("cudaStreamDestroy");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    cudaStreamDestroy_v5050_params params{stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamDestroy_v5050,
        "cudaStreamDestroy", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::vector<std::function<void()>> emits;
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->streams.find(key(stream));
                if (it == impl_->streams.end()) return cudaErrorInvalidResourceHandle;
                // Destroying a held stream lets its parked work run first,
                // as CUDA completes pending work of a destroyed stream.
                auto& s = *it->second;
                // Must be cleared before the loop below, or scheduleLocked would park the same
                // work again and it would be lost with the stream.
                s.held = false;
                auto parked = std::move(s.parked);
                for (auto& w : parked)
                    if (auto e = impl_->scheduleLocked(s, std::move(w))) emits.push_back(std::move(e));
                // Keep the tail for the default stream's ordering, then drop.
                auto& def = *impl_->defaultStreams[size_t(s.device)];
                // The other streams also wait for the default stream's tail, so work queued later
                // on this device starts no earlier than the end of the destroyed stream's work.
                def.tail = std::max(def.tail, s.tail);
                impl_->streams.erase(it);
            }
            // Run in submission order and without mu. The stream is already erased at this point,
            // so an emit function may use only what it copied.
            for (auto& e : emits) e();
            return cudaSuccess;
        });
}

// Waits for the work that was scheduled before the call. The end time is read under the lock and
// the wait happens without it, so work added meanwhile by another thread does not extend the wait.
cudaError_t SimulatedDevice::streamSynchronize(cudaStream_t stream) {
    auto injected = impl_->enter("cudaStreamSynchronize");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaStreamSynchronize_v3020_params params{stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020,
        "cudaStreamSynchronize", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            uint64_t until;
            {
                std::lock_guard lock(impl_->mu);
                auto* s = impl_->findStreamLocked(stream, device);
                if (!s) return cudaErrorInvalidResourceHandle;
                if (s->held) return cudaErrorNotReady;  // a held stream never drains
                until = impl_->readyTimeLocked(*s);
            }
            impl_->waitUntil(until);
            return cudaSuccess;
        });
}

// Makes later work on the stream pile up until releaseStream or streamDestroy lets it go. Work
// scheduled earlier keeps the times it already has. Null holds the current device's default
// stream, and an unknown handle is ignored.
void SimulatedDevice::holdStream(cudaStream_t stream) {
    impl_->enter("simHoldStream");
    const int device = impl_->currentDevice();
    std::lock_guard lock(impl_->mu);
    if (auto* s = impl_->findStreamLocked(stream, device)) s->held = true;
}

void SimulatedDevice::releaseStream(cudaStream_t stream) {
    impl_->enter("simReleaseStream");
    const int device = impl_->currentDevice();
    std::vector<std::function<void()>> emits;
    {
        std::lock_guard lock(impl_->mu);
        auto* s = impl_->findStreamLocked(stream, device);
        if (!s || !s->held) return;
        // Cleared first so that scheduleLocked gives the work real times. The times count from the
        // release, not from the submission: work parked at 1,000 and released at 5,000 starts at
        // 5,000 or later, one piece after another.
        s->held = false;
        auto parked = std::move(s->parked);
        s->parked.clear();
        for (auto& w : parked)
            if (auto e = impl_->scheduleLocked(*s, std::move(w))) emits.push_back(std::move(e));
    }
    // The records are written after mu is released and in the order of submission.
    for (auto& e : emits) e();
}

// Gives the id that activity records use for this stream, or 0 for an unknown handle. It is not
// counted in the call log and does not create a context.
uint32_t SimulatedDevice::streamId(cudaStream_t stream) const {
    const int device = impl_->currentDevice();
    std::lock_guard lock(impl_->mu);
    auto* s = impl_->findStreamLocked(stream, device);
    return s ? s->id : 0;
}

// Makes the device's primary context current by replacing the top of the stack, where
// ctxPushCurrent would add to it. With an injected failure or a bad index the thread keeps its
// device and context.
cudaError_t SimulatedDevice::setDevice(int device) {
    auto injected = impl_->enter("cudaSetDevice");
    const uint32_t corr = impl_->newCorrelation();
    cudaSetDevice_v3020_params params{device};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaSetDevice_v3020, "cudaSetDevice",
        &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!impl_->validDevice(device)) return cudaErrorInvalidDevice;
            auto& ts = impl_->thread();
            ts.device = device;
            // primaryContext takes mu itself and may fire the creation callback, so it is called
            // before the lock below.
            CUcontext ctx = primaryContext(device);
            {
                std::lock_guard lock(impl_->mu);
                auto& c = *impl_->contexts[size_t(device)];
                // The retain is taken once per device and not once per call: two threads that both
                // select device 0 leave its count at 1.
                if (c.retainCount == 0) c.retainCount = 1;  // the runtime's own retain
            }
            if (ts.stack.empty()) ts.stack.push_back(ctx);
            else ts.stack.back() = ctx;
            return cudaSuccess;
        });
}

// ====================================================== runtime: devices

cudaError_t SimulatedDevice::getDeviceCount(int* count) {
    auto injected = impl_->enter("cudaGetDeviceCount");
    const uint32_t corr = impl_->newCorrelation();
    cudaGetDeviceCount_v3020_params params{count};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceCount_v3020,
        "cudaGetDeviceCount", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            // The pointer is checked before the injected status because the failure path writes
            // through it as well.
            if (!count) return cudaErrorInvalidValue;
            if (injected) {
                *count = 0;
                return cudaError_t(*injected);
            }
            *count = int(impl_->devices.size());
            // An empty device list gives a count of 0 together with an error, so a machine without
            // a GPU can be simulated by passing no devices.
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
            const auto& d = impl_->devices[size_t(device)];
            // Clears the whole structure first, so properties not filled in below read as 0
            // instead of holding what the caller had there.
            std::memset(prop, 0, sizeof(*prop));
            // Cuts a name that is too long for the field and always ends it with a null byte.
            std::snprintf(prop->name, sizeof(prop->name), "%s", d.name.c_str());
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
            // Three quarters of the L2 cache. Dividing first keeps the product small: 52,428,800
            // bytes give 13,107,200 and then 39,321,600.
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
            prop->deviceNumaId = -1;
            prop->hostNumaId = -1;
            return cudaSuccess;
        });
}

// Answers from the thread's state without creating a context, so a thread that has done nothing
// yet still gets its default device.
cudaError_t SimulatedDevice::getDevice(int* device) {
    auto injected = impl_->enter("cudaGetDevice");
    const uint32_t corr = impl_->newCorrelation();
    cudaGetDevice_v3020_params params{device};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaGetDevice_v3020, "cudaGetDevice",
        &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!device) return cudaErrorInvalidValue;
            if (impl_->devices.empty()) return cudaErrorNoDevice;
            *device = impl_->currentDevice();
            return cudaSuccess;
        });
}

void SimulatedDevice::registerKernel(const SimKernel& kernel) {
    std::lock_guard lock(impl_->mu);
    // The kernel's address is the key and a copy of it the value, as a later occupancy question
    // arrives with that address only. Registering the same address again replaces the copy.
    impl_->kernels[&kernel] = kernel;
}

cudaError_t SimulatedDevice::occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                       const void* func,
                                                                       int blockSize,
                                                                       size_t dynamicSMemSize) {
    // Works out how many blocks fit on one multiprocessor as the smallest of four limits: the
    // block cap, warps, registers and shared memory. The kernel must be known from registerKernel
    // or from an earlier launch; an unknown address gives an invalid-function error.
    auto injected = impl_->enter("cudaOccupancyMaxActiveBlocksPerMultiprocessor");
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050_params params{numBlocks, func, blockSize,
                                                                      dynamicSMemSize};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API,
        CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050,
        "cudaOccupancyMaxActiveBlocksPerMultiprocessor", &params, nullptr, nullptr, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!numBlocks) return cudaErrorInvalidValue;
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            // Only the figures the calculation needs (the name is not copied).
            struct {
                int staticSharedBytes;
                int registersPerThread;
            } k;
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->kernels.find(func);
                if (it == impl_->kernels.end()) return cudaErrorInvalidDeviceFunction;
                k = {it->second.staticSharedBytes, it->second.registersPerThread};
            }
            if (blockSize <= 0) return cudaErrorInvalidValue;
            const auto& d = impl_->devices[size_t(device)];
            *numBlocks = 0;
            // A negative static size counts as 0, since it would become a huge number once
            // converted to size_t.
            const size_t smemPerBlock = size_t(std::max(0, k.staticSharedBytes)) + dynamicSMemSize;
            // A block that can never fit is an answer and not an error: the call succeeds with the
            // 0 blocks written just above.
            if (blockSize > d.maxThreadsPerBlock || smemPerBlock > d.sharedMemPerBlockOptin)
                return cudaSuccess;
            // Quotients of non-negative figures that fit in 32 bits (all real
            // ones) are taken in 32 bits: this runs on every traced launch.
            auto quot = [](long a, long b) -> long {
                if (a >= 0 && b > 0 && a <= INT32_MAX && b <= INT32_MAX)
                    return long(uint32_t(a) / uint32_t(b));
                return a / b;
            };
            const int warp = d.warpSize > 0 ? d.warpSize : 32;
            // Rounds up, as a partly filled warp takes a whole one: with warps of 32, 33 threads
            // need 2 and 256 threads need 8.
            const int warpsPerBlock = (blockSize + warp - 1) / warp;
            long limit = d.maxBlocksPerMultiProcessor;
            // Warps per multiprocessor over warps per block. 2,048 threads make 64 warps, and at 8
            // warps per block that allows 8 blocks.
            limit = std::min<long>(limit, quot(quot(d.maxThreadsPerMultiProcessor, warp), warpsPerBlock));
            // A kernel without a known register count skips this limit. With 40 registers per
            // thread a warp needs 1,280, already a multiple of 256; with 10 it needs 320, rounded
            // up to 512.
            if (k.registersPerThread > 0) {
                // Registers are allocated per warp in units of 256.
                const long regsPerWarp = ((long(k.registersPerThread) * warp + 255) / 256) * 256;
                if (regsPerWarp * warpsPerBlock > d.regsPerBlock) return cudaSuccess;
                // With 65,536 registers and 1,280 per warp, 51 warps fit, and 51 over 8 warps per
                // block gives 6. That is lower than the 8 blocks the warp limit allowed, so
                // registers decide.
                limit = std::min(limit, quot(quot(d.regsPerMultiprocessor, regsPerWarp), warpsPerBlock));
            }
            // The reserve is added to each block's share here but not in the size check above.
            // 4,096 bytes plus a reserve of 1,024 make 5,120, and 233,472 bytes per multiprocessor
            // then hold 45 blocks. The zero test avoids a division by zero.
            const size_t smemWithReserve = smemPerBlock + d.reservedSharedMemPerBlock;
            if (smemWithReserve > 0) {
                const size_t perSm = d.sharedMemPerMultiprocessor;
                limit = std::min<long>(limit, perSm <= UINT32_MAX && smemWithReserve <= UINT32_MAX
                                                  ? long(uint32_t(perSm) / uint32_t(smemWithReserve))
                                                  : long(perSm / smemWithReserve));
            }
            *numBlocks = int(std::max(0L, limit));
            return cudaSuccess;
        });
}

// Keeps no record of allocations, so any pointer is accepted. What it does leave behind is the
// context, the log entry and the callbacks' view of the call.
cudaError_t SimulatedDevice::free(void* devPtr) {
    auto injected = impl_->enter("cudaFree");
    CUcontext ctx = impl_->runtimeContext();  // cudaFree(nullptr) creates the primary context
    const uint32_t corr = impl_->newCorrelation();
    cudaFree_v3020_params params{devPtr};
    return impl_->apiCall<cudaError_t>(CUPTI_CB_DOMAIN_RUNTIME_API,
                                       CUPTI_RUNTIME_TRACE_CBID_cudaFree_v3020, "cudaFree",
                                       &params, nullptr, ctx, corr, [&]() -> cudaError_t {
                                           if (injected) return cudaError_t(*injected);
                                           if (!ctx) return cudaErrorNoDevice;
                                           return cudaSuccess;
                                       });
}

cudaError_t SimulatedDevice::deviceSynchronize() {
    auto injected = impl_->enter("cudaDeviceSynchronize");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    // The function takes no arguments, so there is no parameter block to pass.
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaDeviceSynchronize_v3020,
        "cudaDeviceSynchronize", nullptr, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx) return cudaErrorNoDevice;
            uint64_t until = 0;
            {
                // Work parked on held streams is not waited for: the host
                // would hang on a real device; here the call returns.
                std::lock_guard lock(impl_->mu);
                // Starts from the default stream and takes the latest tail among the device's
                // other streams. Streams of other devices are left out. A held stream still
                // contributes the tail of the work it had scheduled before the hold.
                until = impl_->defaultStreams[size_t(device)]->tail;
                for (auto& [k, s] : impl_->streams)
                    if (s->device == device) until = std::max(until, s->tail);
            }
            impl_->waitUntil(until);
            return cudaSuccess;
        });
}

// ================================================================ events

cudaError_t SimulatedDevice::eventCreate(cudaEvent_t* event) {
    auto injected = impl_->enter("cudaEventCreate");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    cudaEventCreate_v3020_params params{event};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventCreate_v3020,
        "cudaEventCreate", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!event) return cudaErrorInvalidValue;
            if (!ctx) return cudaErrorNoDevice;
            std::lock_guard lock(impl_->mu);
            auto e = std::make_unique<Impl::Event>();
            *event = reinterpret_cast<cudaEvent_t>(e.get());
            // The map owns the event from here on. The handle written to the caller is the
            // object's address, which does not change when the owning pointer moves.
            impl_->events.emplace(key(e.get()), std::move(e));
            return cudaSuccess;
        });
}

// Puts a mark on the stream as a piece of work that carries only the event key. scheduleLocked
// then stores the mark's end as the event's time, or marks the event as parked if the stream is
// held.
cudaError_t SimulatedDevice::eventRecord(cudaEvent_t event, cudaStream_t stream) {
    auto injected = impl_->enter("cudaEventRecord");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaEventRecord_v3020_params params{event, stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventRecord_v3020,
        "cudaEventRecord", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            auto it = impl_->events.find(key(event));
            if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            auto* s = impl_->findStreamLocked(stream, device);
            if (!s) return cudaErrorInvalidResourceHandle;
            // Set even when the stream is held, so a later query tells a mark that is waiting from
            // an event that was never recorded.
            it->second->recorded = true;
            Impl::Work mark;
            mark.event = key(event);
            // The returned function is dropped because the mark has no emit part and so nothing to
            // write. Recording the same event again replaces its earlier time.
            impl_->scheduleLocked(*s, std::move(mark));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventQuery(cudaEvent_t event) {
    auto injected = impl_->enter("cudaEventQuery");
    const uint32_t corr = impl_->newCorrelation();
    cudaEventQuery_v3020_params params{event};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventQuery_v3020,
        "cudaEventQuery", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            auto it = impl_->events.find(key(event));
            if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            const auto& e = *it->second;
            // An event that was never recorded counts as complete, which matches CUDA.
            if (!e.recorded) return cudaSuccess;
            // Parked is tested first because the stored time then means nothing for the new mark.
            // An event whose time equals the clock is complete.
            if (e.parked || impl_->now() < e.time) return cudaErrorNotReady;
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    auto injected = impl_->enter("cudaEventElapsedTime");
    const uint32_t corr = impl_->newCorrelation();
    cudaEventElapsedTime_v12080_params params{ms, start, end};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventElapsedTime_v12080,
        "cudaEventElapsedTime", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ms) return cudaErrorInvalidValue;
            std::lock_guard lock(impl_->mu);
            auto a = impl_->events.find(key(start));
            auto b = impl_->events.find(key(end));
            if (a == impl_->events.end() || b == impl_->events.end())
                return cudaErrorInvalidResourceHandle;
            const auto& ea = *a->second;
            const auto& eb = *b->second;
            // Here an event that was never recorded is an error, where eventQuery treats it as
            // complete: without a time there is nothing to subtract.
            if (!ea.recorded || !eb.recorded) return cudaErrorInvalidResourceHandle;
            const uint64_t t = impl_->now();
            if (ea.parked || eb.parked || t < ea.time || t < eb.time) return cudaErrorNotReady;
            *ms = float((double(eb.time) - double(ea.time)) / 1e6);
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventDestroy(cudaEvent_t event) {
    auto injected = impl_->enter("cudaEventDestroy");
    const uint32_t corr = impl_->newCorrelation();
    cudaEventDestroy_v3020_params params{event};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventDestroy_v3020,
        "cudaEventDestroy", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            auto it = impl_->events.find(key(event));
            if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            // Work still parked on a held stream may name this event. scheduleLocked looks the key
            // up again when the work is released and copes with finding nothing.
            impl_->events.erase(it);
            return cudaSuccess;
        });
}

// Counts events created and not yet destroyed, which lets a caller check that everything it
// created was given back.
size_t SimulatedDevice::liveEvents() const {
    std::lock_guard lock(impl_->mu);
    return impl_->events.size();
}

// ================================================================ driver

CUresult SimulatedDevice::ctxGetCurrent(CUcontext* ctx) {
    // Reports the top of the thread's stack. An empty stack gives a null context with success, and
    // asking does not create a context.
    auto injected = impl_->enter("cuCtxGetCurrent");
    const uint32_t corr = impl_->newCorrelation();
    cuCtxGetCurrent_params params{ctx};
    return impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API,
                                    CUPTI_DRIVER_TRACE_CBID_cuCtxGetCurrent, "cuCtxGetCurrent",
                                    &params, nullptr, nullptr, corr, [&]() -> CUresult {
                                        if (injected) return CUresult(*injected);
                                        if (!ctx) return CUDA_ERROR_INVALID_VALUE;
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
            // Unlike the runtime's getDevice, this needs a current context and does not fall back
            // to the thread's device setting.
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
            if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
            if (!impl_->validDevice(dev)) return CUDA_ERROR_INVALID_DEVICE;
            // Writes at most len bytes including the final null byte: with len 5, a longer name is
            // cut to 4 characters, and the call still succeeds.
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
                                        if (!impl_->validDevice(ordinal))
                                            return CUDA_ERROR_INVALID_DEVICE;
                                        *device = ordinal;
                                        return CUDA_SUCCESS;
                                    });
}

// Creates the primary context if needed and adds one retain each time it succeeds, to be matched
// by devicePrimaryCtxRelease. The context is not made current; that takes ctxPushCurrent.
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
                // Creation and retain happen under one lock, so no release from another thread can
                // fall between them. The callback follows after the lock is gone.
                std::lock_guard lock(impl_->mu);
                *ctx = impl_->primaryLocked(dev, &created);
                impl_->contexts[size_t(dev)]->retainCount++;
            }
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
                // The lock covers only the check of the handle. The stack belongs to the calling
                // thread, so the push below needs none.
                std::lock_guard lock(impl_->mu);
                if (!impl_->findContextLocked(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
            }
            impl_->thread().stack.push_back(ctx);
            return CUDA_SUCCESS;
        });
}

// Gives one retain back and reports an invalid context once the count has reached 0. The context
// stays marked as created, and stacks that hold it are not changed.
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
            if (c.retainCount <= 0) return CUDA_ERROR_INVALID_CONTEXT;
            // The context object stays: handles held elsewhere remain comparable.
            c.retainCount--;
            return CUDA_SUCCESS;
        });
}

// Takes the top context off the thread's stack and reports it if the caller wants it. Popping does
// not release the context: its retain count is untouched.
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
                                        if (ctx) *ctx = ts.stack.back();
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
            if (!ctx) {
                // A null context removes the top entry, so whatever lay below it becomes current
                // again. On an empty stack this does nothing and still succeeds.
                if (!ts.stack.empty()) ts.stack.pop_back();
                return CUDA_SUCCESS;
            }
            {
                std::lock_guard lock(impl_->mu);
                if (!impl_->findContextLocked(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
            }
            // Replaces the top entry, so the depth of the stack stays the same and a caller's
            // later pop still matches its push.
            if (ts.stack.empty()) ts.stack.push_back(ctx);
            else ts.stack.back() = ctx;
            return CUDA_SUCCESS;
        });
}

// ======================================================== kernel launch

cudaError_t SimulatedDevice::launchKernel(const SimKernel& kernel, dim3 grid, dim3 block,
                                          size_t dynSmem, cudaStream_t stream) {
    // A launch is a runtime call with a driver call nested in it. The outer part checks sizes, the
    // inner one schedules the work and builds its record. Both use the same correlation id, which
    // ties the two calls to the record. The launch returns without waiting for the kernel.
    auto injected = impl_->enter("cudaLaunchKernel");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    const char* symbol;
    {
        std::lock_guard lock(impl_->mu);
        // A launched kernel is remembered by its address, so a later occupancy question about it
        // succeeds without registerKernel. An entry that already exists is kept and compared
        // below.
        auto [it, fresh] = impl_->kernels.try_emplace(&kernel, kernel);
        auto& known = it->second;
        if (!fresh && (known.name != kernel.name || known.registersPerThread != kernel.registersPerThread ||
                       known.staticSharedBytes != kernel.staticSharedBytes ||
                       known.localBytesPerThread != kernel.localBytesPerThread))
            known = kernel;  // another kernel now lives at this address
        // The name is copied into the device's own store because records may be read long after
        // the caller's kernel object is gone.
        symbol = impl_->intern(kernel.name);
    }
    void* noArgs[1] = {nullptr};
    cudaLaunchKernel_v7000_params rtParams{&kernel, grid, block, noArgs, dynSmem, stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000,
        "cudaLaunchKernel", &rtParams, symbol, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx || !impl_->validDevice(device)) return cudaErrorNoDevice;
            const auto& d = impl_->devices[size_t(device)];
            // Multiplied in 64 bits: a block of 65,536 by 65,536 by 1 would wrap to 0 in 32 bits.
            // A zero in any dimension makes the product 0 and is refused, as is an empty grid.
            const uint64_t threads = uint64_t(block.x) * block.y * block.z;
            if (threads == 0 || threads > uint64_t(d.maxThreadsPerBlock) || grid.x == 0 ||
                grid.y == 0 || grid.z == 0)
                return cudaErrorInvalidConfiguration;
            // Tests one block's static and dynamic shared memory against the opt-in limit. The
            // occupancy call answers the same situation with 0 blocks, while a launch fails.
            if (size_t(std::max(0, kernel.staticSharedBytes)) + dynSmem > d.sharedMemPerBlockOptin)
                return cudaErrorInvalidValue;

            // Taken only after the runtime's checks have passed, so a launch refused earlier
            // neither logs a driver call nor uses up a failure queued for it.
            auto driverInjected = impl_->enter("cuLaunchKernel");
            cuLaunchKernel_params drvParams{reinterpret_cast<CUfunction>(const_cast<SimKernel*>(&kernel)),
                                            grid.x,
                                            grid.y,
                                            grid.z,
                                            block.x,
                                            block.y,
                                            block.z,
                                            unsigned(dynSmem),
                                            reinterpret_cast<CUstream>(stream),
                                            noArgs,
                                            nullptr};
            const CUresult drv = impl_->apiCall<CUresult>(
                CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, "cuLaunchKernel",
                &drvParams, symbol, ctx, corr, [&]() -> CUresult {
                    if (driverInjected) return CUresult(*driverInjected);
                    std::function<void()> emit;
                    {
                        // Held while the stream is looked up, the record filled and the work
                        // scheduled, so the stream cannot be destroyed in between.
                        std::lock_guard lock(impl_->mu);
                        auto* s = impl_->findStreamLocked(stream, device);
                        if (!s) return CUDA_ERROR_INVALID_HANDLE;
                        CUpti_ActivityKernel10 rec{};
                        rec.cacheConfig.config.requested = 0;
                        rec.cacheConfig.config.executed = 0;
                        rec.sharedMemoryConfig = 1;
                        rec.registersPerThread = uint16_t(std::max(0, kernel.registersPerThread));
                        rec.partitionedGlobalCacheRequested =
                            CUPTI_ACTIVITY_PARTITIONED_GLOBAL_CACHE_CONFIG_NOT_SUPPORTED;
                        rec.partitionedGlobalCacheExecuted =
                            CUPTI_ACTIVITY_PARTITIONED_GLOBAL_CACHE_CONFIG_NOT_SUPPORTED;
                        rec.deviceId = uint32_t(device);
                        rec.contextId = impl_->contexts[size_t(device)]->uid;
                        rec.streamId = s->id;
                        rec.gridX = int32_t(grid.x);
                        rec.gridY = int32_t(grid.y);
                        rec.gridZ = int32_t(grid.z);
                        rec.blockX = int32_t(block.x);
                        rec.blockY = int32_t(block.y);
                        rec.blockZ = int32_t(block.z);
                        rec.staticSharedMemory = kernel.staticSharedBytes;
                        rec.dynamicSharedMemory = int32_t(dynSmem);
                        rec.localMemoryPerThread = uint32_t(std::max(0, kernel.localBytesPerThread));
                        // Multiplied in 64 bits and capped for the older 32-bit field. 1,024 bytes
                        // for 2,048 threads on 132 multiprocessors make 276,824,064 and fit;
                        // 32,768 bytes make 8,858,370,048, so the old field shows 4,294,967,295
                        // and the second field the true value.
                        const uint64_t localTotal = uint64_t(rec.localMemoryPerThread) *
                                                    uint64_t(std::max(0, d.maxThreadsPerMultiProcessor)) *
                                                    uint64_t(std::max(0, d.multiProcessorCount));
                        rec.localMemoryTotal = uint32_t(std::min<uint64_t>(localTotal, UINT32_MAX));
                        rec.localMemoryTotal_v2 = localTotal;
                        rec.correlationId = corr;
                        rec.gridId = impl_->nextGridId++;
                        rec.name = symbol;
                        rec.queued = CUPTI_TIMESTAMP_UNKNOWN;
                        rec.submitted = CUPTI_TIMESTAMP_UNKNOWN;
                        rec.launchType = CUPTI_ACTIVITY_LAUNCH_TYPE_REGULAR;
                        // The reserve counts towards the step chosen: 4,096 bytes of static memory
                        // plus a reserve of 1,024 need 5,120, which gives the 8 KiB step, 8,192
                        // bytes.
                        rec.sharedMemoryExecuted = carveoutFor(
                            size_t(std::max(0, kernel.staticSharedBytes)) + dynSmem +
                                d.reservedSharedMemPerBlock,
                            d.sharedMemPerMultiprocessor);
                        rec.shmemLimitConfig = CUPTI_FUNC_SHMEM_LIMIT_DEFAULT;
                        rec.channelID = 1;
                        rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
                        Impl* impl = impl_.get();
                        Impl::Work work;
                        work.duration = kernel.durationNs;
                        // The record is captured by copy because the work may sit on a held stream
                        // until long after this call has returned. It is mutable so that the times
                        // and the kind can be filled in at the end. The enabled kinds are read
                        // when it runs, so they are those at release, not at launch.
                        work.emit = [impl, rec](uint64_t start, uint64_t end) mutable {
                            if (impl->kindOn(CUPTI_ACTIVITY_KIND_PC_SAMPLING))
                                impl->emitPcActivityRecords(rec.correlationId, start);
                            // One record per launch: kind 3 serialises kernels
                            // and wins over 10 when both are enabled.
                            if (impl->kindOn(CUPTI_ACTIVITY_KIND_KERNEL))
                                rec.kind = CUPTI_ACTIVITY_KIND_KERNEL;
                            else if (impl->kindOn(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
                                rec.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
                            else
                                return;
                            rec.start = start;
                            rec.end = end;
                            rec.completed = end;
                            impl->writeRecord(&rec, sizeof(rec));
                        };
                        emit = impl_->scheduleLocked(*s, std::move(work));
                    }
                    // Runs after mu is released. It is empty when the stream is held, and
                    // releaseStream or streamDestroy then writes the record.
                    if (emit) emit();
                    return CUDA_SUCCESS;
                });
            // Translates the driver's answer for the runtime's caller. A bad stream keeps its
            // meaning, while any other driver failure, such as an injected one, becomes a launch
            // failure.
            if (drv == CUDA_ERROR_INVALID_HANDLE) return cudaErrorInvalidResourceHandle;
            return drv == CUDA_SUCCESS ? cudaSuccess : cudaErrorLaunchFailure;
        });
}

// ================================================================ copies

cudaError_t SimulatedDevice::memcpy(size_t bytes, cudaMemcpyKind kind) {
    // Short form for a blocking copy on the default stream; the remaining fields keep their
    // defaults. The full version below does the work for all copies.
    SimMemcpy copy;
    copy.bytes = bytes;
    copy.kind = kind;
    return memcpy(copy);
}

cudaError_t SimulatedDevice::memcpyAsync(size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
    SimMemcpy copy;
    copy.bytes = bytes;
    copy.kind = kind;
    copy.async = true;
    copy.stream = stream;
    return memcpy(copy);
}

// Carries out a copy of any kind: it settles the memory kinds and duration, then schedules one
// piece of work and, for a blocking copy, waits for it. If nestDriverCall is set, the scheduling
// happens inside a nested driver call with the same correlation id.
cudaError_t SimulatedDevice::memcpy(const SimMemcpy& copy) {
    const char* fn = copy.async ? "cudaMemcpyAsync" : "cudaMemcpy";
    auto injected = impl_->enter(fn);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();

    auto [defSrc, defDst] = defaultKinds(copy.kind);
    // Each value the caller gives replaces only its own default, so naming just the source as
    // pinned changes the speed but leaves the destination as the copy kind implies. The direction
    // is derived after both are settled.
    const auto src = copy.srcKind.value_or(defSrc);
    const auto dst = copy.dstKind.value_or(defDst);
    const auto copyKind = copy.copyKind.value_or(copyKindOf(src, dst));
    // A duration of 0 means none was given, and it is then worked out from the size and the two
    // memory kinds.
    const uint64_t duration =
        copy.durationNs ? copy.durationNs : transferNs(copy.bytes, copyBandwidth(src, dst), kCopyLatencyNs);
    // Even tags for destinations and odd ones for sources keep the two apart: id 5 gives tags 10
    // and 11, so the addresses end in a000 and b000. No memory is read or written at them.
    void* dstPtr = fakeAddress(2 * corr);
    void* srcPtr = fakeAddress(2 * corr + 1);

    cudaMemcpy_v3020_params syncParams{dstPtr, srcPtr, copy.bytes, copy.kind};
    cudaMemcpyAsync_v3020_params asyncParams{dstPtr, srcPtr, copy.bytes, copy.kind, copy.stream};
    // Both parameter blocks are built and the one that matches the function is passed on. They
    // live on this stack frame, so the pointer is good only for the length of the call.
    const void* params = copy.async ? static_cast<const void*>(&asyncParams) : &syncParams;
    const CUpti_CallbackId cbid = copy.async ? CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020
                                             : CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020;

    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, cbid, fn, params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx) return cudaErrorNoDevice;
            // Kept as a lambda so that the plain path and the nested driver path schedule the copy
            // in exactly the same way.
            auto enqueue = [&]() -> cudaError_t {
                std::function<void()> emit;
                uint64_t waitFor = 0;
                {
                    std::lock_guard lock(impl_->mu);
                    auto* s = impl_->findStreamLocked(copy.stream, device);
                    if (!s) return cudaErrorInvalidResourceHandle;
                    CUpti_ActivityMemcpy6 rec{};
                    rec.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
                    rec.copyKind = uint8_t(copyKind);
                    rec.srcKind = uint8_t(src);
                    rec.dstKind = uint8_t(dst);
                    rec.flags = uint8_t(copy.async ? CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC : 0);
                    rec.bytes = copy.bytes;
                    rec.deviceId = uint32_t(device);
                    rec.contextId = impl_->contexts[size_t(device)]->uid;
                    rec.streamId = s->id;
                    rec.correlationId = corr;
                    rec.runtimeCorrelationId = corr;
                    rec.channelID = 2;
                    rec.channelType = CUPTI_CHANNEL_TYPE_ASYNC_MEMCPY;
                    rec.copyCount = 1;
                    Impl* impl = impl_.get();
                    Impl::Work work;
                    work.duration = duration;
                    work.emit = [impl, rec](uint64_t start, uint64_t end) mutable {
                        if (!impl->kindOn(CUPTI_ACTIVITY_KIND_MEMCPY)) return;
                        rec.start = start;
                        rec.end = end;
                        impl->writeRecord(&rec, sizeof(rec));
                    };
                    emit = impl_->scheduleLocked(*s, std::move(work));
                    // The tail is now this copy's own end time. It is read under the lock, before
                    // other work can extend it. A held stream gives 0, which means no wait, as the
                    // copy would otherwise block with nobody to release it.
                    waitFor = s->held ? 0 : s->tail;
                }
                // The record is written before the wait, so it is there when a blocking copy
                // returns. Its times are computed, so it does not matter that the clock has not
                // reached them yet.
                if (emit) emit();
                if (!copy.async && waitFor) impl_->waitUntil(waitFor);
                return cudaSuccess;
            };
            if (!copy.nestDriverCall) return enqueue();
            auto drvInjected = impl_->enter(copy.async ? "cuMemcpyAsync" : "cuMemcpy");
            cuMemcpy_params dSync{CUdeviceptr(dstPtr), CUdeviceptr(srcPtr), copy.bytes};
            cuMemcpyAsync_params dAsync{CUdeviceptr(dstPtr), CUdeviceptr(srcPtr), copy.bytes,
                                        reinterpret_cast<CUstream>(copy.stream)};
            // Carries the runtime status out of the nested body, since the driver's own return
            // value is too coarse: every failure to enqueue becomes an invalid handle there.
            cudaError_t result = cudaSuccess;
            impl_->apiCall<CUresult>(
                CUPTI_CB_DOMAIN_DRIVER_API,
                copy.async ? CUPTI_DRIVER_TRACE_CBID_cuMemcpyAsync : CUPTI_DRIVER_TRACE_CBID_cuMemcpy,
                copy.async ? "cuMemcpyAsync" : "cuMemcpy",
                copy.async ? static_cast<const void*>(&dAsync) : &dSync, nullptr, ctx, corr,
                [&]() -> CUresult {
                    // An injected driver failure means nothing is scheduled and no record is
                    // written. The runtime call then reports an unknown error, whatever the
                    // injected code was.
                    if (drvInjected) {
                        result = cudaErrorUnknown;
                        return CUresult(*drvInjected);
                    }
                    result = enqueue();
                    return result == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
                });
            return result;
        });
}

// Copies between two devices on a stream of the current device. The device and context in the
// record are the current ones, and the two ends of the copy are named separately where the record
// type has room for them.
cudaError_t SimulatedDevice::memcpyPeer(size_t bytes, int dstDevice, int srcDevice, bool async,
                                        cudaStream_t stream) {
    const char* fn = async ? "cudaMemcpyPeerAsync" : "cudaMemcpyPeer";
    auto injected = impl_->enter(fn);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    void* dstPtr = fakeAddress(2 * corr);
    void* srcPtr = fakeAddress(2 * corr + 1);
    cudaMemcpyPeer_v4000_params syncParams{dstPtr, dstDevice, srcPtr, srcDevice, bytes};
    cudaMemcpyPeerAsync_v4000_params asyncParams{dstPtr, dstDevice, srcPtr, srcDevice, bytes, stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API,
        async ? CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyPeerAsync_v4000
              : CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyPeer_v4000,
        fn, async ? static_cast<const void*>(&asyncParams) : &syncParams, nullptr, ctx, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx) return cudaErrorNoDevice;
            if (!impl_->validDevice(dstDevice) || !impl_->validDevice(srcDevice))
                return cudaErrorInvalidDevice;
            std::function<void()> emit;
            uint64_t waitFor = 0;
            {
                std::lock_guard lock(impl_->mu);
                auto* s = impl_->findStreamLocked(stream, device);
                if (!s) return cudaErrorInvalidResourceHandle;
                // The ids are copied out as plain numbers because the stream may be gone when the
                // record is written: streamDestroy erases it before running the emit functions.
                const uint32_t streamId = s->id;
                const uint32_t srcCtx = impl_->contexts[size_t(srcDevice)]->uid;
                const uint32_t dstCtx = impl_->contexts[size_t(dstDevice)]->uid;
                const uint32_t ctxId = impl_->contexts[size_t(device)]->uid;
                const uint8_t flags = uint8_t(async ? CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC : 0);
                Impl* impl = impl_.get();
                Impl::Work work;
                // A copy within one device runs ten times as fast as one between two. 1,500,000
                // bytes between devices take 10,000 ns plus 1,500 ns latency, so 11,500 ns; within
                // one device they take 2,500 ns.
                work.duration = transferNs(bytes, srcDevice == dstDevice ? 1500.0 : 150.0,
                                           kCopyLatencyNs);
                work.emit = [=](uint64_t start, uint64_t end) {
                    // One record per copy at most: the peer kind is preferred, and the plain copy
                    // kind is used only when the peer kind is off. The plain record has no fields
                    // set for the two devices, only the peer-to-peer copy kind.
                    if (impl->kindOn(CUPTI_ACTIVITY_KIND_MEMCPY2)) {
                        CUpti_ActivityMemcpyPtoP4 rec{};
                        rec.kind = CUPTI_ACTIVITY_KIND_MEMCPY2;
                        rec.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
                        rec.srcKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
                        rec.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
                        rec.flags = flags;
                        rec.bytes = bytes;
                        rec.start = start;
                        rec.end = end;
                        rec.deviceId = uint32_t(device);
                        rec.contextId = ctxId;
                        rec.streamId = streamId;
                        rec.srcDeviceId = uint32_t(srcDevice);
                        rec.srcContextId = srcCtx;
                        rec.dstDeviceId = uint32_t(dstDevice);
                        rec.dstContextId = dstCtx;
                        rec.correlationId = corr;
                        rec.channelID = 2;
                        rec.channelType = CUPTI_CHANNEL_TYPE_ASYNC_MEMCPY;
                        impl->writeRecord(&rec, sizeof(rec));
                    } else if (impl->kindOn(CUPTI_ACTIVITY_KIND_MEMCPY)) {
                        CUpti_ActivityMemcpy6 rec{};
                        rec.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
                        rec.copyKind = CUPTI_ACTIVITY_MEMCPY_KIND_PTOP;
                        rec.srcKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
                        rec.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_DEVICE;
                        rec.flags = flags;
                        rec.bytes = bytes;
                        rec.start = start;
                        rec.end = end;
                        rec.deviceId = uint32_t(device);
                        rec.contextId = ctxId;
                        rec.streamId = streamId;
                        rec.correlationId = corr;
                        rec.runtimeCorrelationId = corr;
                        rec.channelID = 2;
                        rec.channelType = CUPTI_CHANNEL_TYPE_ASYNC_MEMCPY;
                        rec.copyCount = 1;
                        impl->writeRecord(&rec, sizeof(rec));
                    }
                };
                emit = impl_->scheduleLocked(*s, std::move(work));
                // As in memcpy, this is the end of the work just scheduled, or 0 on a held stream
                // so that a blocking copy does not wait.
                waitFor = s->held ? 0 : s->tail;
            }
            if (emit) emit();
            if (!async && waitFor) impl_->waitUntil(waitFor);
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::memset(size_t bytes, int value) {
    SimMemset set;
    set.bytes = bytes;
    set.value = value;
    return memset(set);
}

// Follows the same path as memcpy without a nested driver call: schedule under the lock, write the
// record outside it, and wait if the call is blocking.
cudaError_t SimulatedDevice::memset(const SimMemset& set) {
    const char* fn = set.async ? "cudaMemsetAsync" : "cudaMemset";
    auto injected = impl_->enter(fn);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    void* ptr = fakeAddress(2 * corr);
    cudaMemset_v3020_params syncParams{ptr, set.value, set.bytes};
    cudaMemsetAsync_v3020_params asyncParams{ptr, set.value, set.bytes, set.stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API,
        set.async ? CUPTI_RUNTIME_TRACE_CBID_cudaMemsetAsync_v3020
                  : CUPTI_RUNTIME_TRACE_CBID_cudaMemset_v3020,
        fn, set.async ? static_cast<const void*>(&asyncParams) : &syncParams, nullptr, ctx, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx) return cudaErrorNoDevice;
            std::function<void()> emit;
            uint64_t waitFor = 0;
            {
                std::lock_guard lock(impl_->mu);
                auto* s = impl_->findStreamLocked(set.stream, device);
                if (!s) return cudaErrorInvalidResourceHandle;
                CUpti_ActivityMemset4 rec{};
                rec.kind = CUPTI_ACTIVITY_KIND_MEMSET;
                rec.value = uint32_t(set.value);
                rec.bytes = set.bytes;
                rec.deviceId = uint32_t(device);
                rec.contextId = impl_->contexts[size_t(device)]->uid;
                rec.streamId = s->id;
                rec.correlationId = corr;
                rec.flags = uint16_t(set.async ? CUPTI_ACTIVITY_FLAG_MEMSET_ASYNC : 0);
                rec.memoryKind = uint16_t(set.memoryKind);
                rec.channelID = 1;
                rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
                Impl* impl = impl_.get();
                Impl::Work work;
                // A duration of 0 asks for the computed one. 4,000,000 bytes at 2,000 per
                // nanosecond take 2,000 ns, plus 1,000 ns latency makes 3,000 ns.
                work.duration =
                    set.durationNs ? set.durationNs : transferNs(set.bytes, 2000.0, kMemsetLatencyNs);
                work.emit = [impl, rec](uint64_t start, uint64_t end) mutable {
                    if (!impl->kindOn(CUPTI_ACTIVITY_KIND_MEMSET)) return;
                    rec.start = start;
                    rec.end = end;
                    impl->writeRecord(&rec, sizeof(rec));
                };
                emit = impl_->scheduleLocked(*s, std::move(work));
                waitFor = s->held ? 0 : s->tail;
            }
            if (emit) emit();
            // A set on a held stream has waitFor 0 and returns at once, its record being written
            // on release.
            if (!set.async && waitFor) impl_->waitUntil(waitFor);
            return cudaSuccess;
        });
}

// =============================================================== modules

SimModule SimulatedDevice::loadModule(std::vector<uint8_t> cubin) {
    auto injected = impl_->enter("cuModuleLoadData");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    SimModule result;
    CUmodule handle = nullptr;
    // Stays valid after the bytes move into the module: moving a vector hands its buffer over, so
    // the address in params still points at the image after the body has run.
    const uint8_t* image = cubin.data();
    cuModuleLoadData_params params{&handle, image};
    CUpti_ModuleResourceData resource{};
    // The body fills handle, result and resource through references. On failure all three stay
    // empty, so the caller gets a default SimModule and no load callback is fired.
    const CUresult status = impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuModuleLoadData, "cuModuleLoadData",
        &params, nullptr, ctx, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            if (!ctx) return CUDA_ERROR_NO_DEVICE;
            if (cubin.empty()) return CUDA_ERROR_INVALID_IMAGE;
            std::lock_guard lock(impl_->mu);
            auto m = std::make_unique<Impl::Module>();
            m->id = impl_->nextModuleId++;
            // Computed before the next line moves the bytes away, as cubin must not be read after
            // that.
            m->crc = cubinCrc(cubin.data(), cubin.size());
            m->bytes = std::move(cubin);
            m->ctx = ctx;
            handle = reinterpret_cast<CUmodule>(m.get());
            result = SimModule{handle, m->id, m->crc};
            resource.moduleId = m->id;
            resource.cubinSize = m->bytes.size();
            resource.pCubin = reinterpret_cast<const char*>(m->bytes.data());
            impl_->modules.emplace(key(m.get()), std::move(m));
            return CUDA_SUCCESS;
        });
    // The module's bytes live in the module record until unloadModule, and
    // unloading runs on the application's thread, so the pointer is stable
    // for the duration of the callback.
    if (status == CUDA_SUCCESS)
        impl_->fireResource(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, nullptr, &resource);
    return result;
}

// Fires the module-profiled callback for a loaded module. The details are copied under mu and the
// callback runs without it; a handle that is unknown or already unloaded is ignored after being
// logged.
void SimulatedDevice::moduleProfiled(const SimModule& module) {
    impl_->enter("simModuleProfiled");
    CUpti_ModuleResourceData resource{};
    CUcontext ctx = nullptr;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->modules.find(key(module.handle));
        if (it == impl_->modules.end()) return;
        resource.moduleId = it->second->id;
        resource.cubinSize = it->second->bytes.size();
        resource.pCubin = reinterpret_cast<const char*>(it->second->bytes.data());
        ctx = it->second->ctx;
    }
    impl_->fireResource(CUPTI_CBID_RESOURCE_MODULE_PROFILED, ctx, nullptr, &resource);
}

void SimulatedDevice::unloadModule(const SimModule& module) {
    auto injected = impl_->enter("cuModuleUnload");
    const uint32_t corr = impl_->newCorrelation();
    cuModuleUnload_params params{module.handle};
    CUcontext ctx = nullptr;
    // Declared out here so that the module outlives both the lock and apiCall. The unload callback
    // gets a pointer into its bytes, and they are freed only when this function returns.
    std::unique_ptr<Impl::Module> doomed;
    {
        // This first look-up only finds the context that apiCall is given. An unknown handle
        // leaves it null and is reported by the body.
        std::lock_guard lock(impl_->mu);
        auto it = impl_->modules.find(key(module.handle));
        if (it != impl_->modules.end()) ctx = it->second->ctx;
    }
    impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuModuleUnload, "cuModuleUnload",
        &params, nullptr, ctx, corr, [&]() -> CUresult {
            if (injected) return CUresult(*injected);
            CUpti_ModuleResourceData resource{};
            {
                std::lock_guard lock(impl_->mu);
                // Looked up again because the lock was released in between and another thread may
                // have unloaded the module.
                auto it = impl_->modules.find(key(module.handle));
                if (it == impl_->modules.end()) return CUDA_ERROR_INVALID_HANDLE;
                resource.moduleId = it->second->id;
                resource.cubinSize = it->second->bytes.size();
                resource.pCubin = reinterpret_cast<const char*>(it->second->bytes.data());
                // Ownership leaves the map before the entry is erased. When the callback below
                // runs, the module can no longer be found by its handle, but its bytes are still
                // readable.
                doomed = std::move(it->second);
                impl_->modules.erase(it);
            }
            impl_->fireResource(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, ctx, nullptr, &resource);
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
    // The records are copied to the pending list before the script is moved on the next line.
    // Records still pending from an earlier script are dropped by the assignment.
    impl_->sassPending.assign(script.records.begin(), script.records.end());
    impl_->sass = std::move(script);
}

// Adds to the end of the pending list and leaves the script alone, so these records come after
// those already waiting.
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

// Returns a copy taken under mu, so the caller can look through it while other threads change the
// configuration.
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
    auto it = impl_->sassConfigs.find(deviceIndex);
    // A device without a configuration gives an empty list, and looking does not add an entry for
    // it.
    return it == impl_->sassConfigs.end() ? std::vector<CUpti_SassMetrics_Config>{} : it->second;
}

}  // namespace vexol::sim
