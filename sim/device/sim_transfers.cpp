// Copies and memsets on the simulated device: their callbacks, their time on
// the stream's timeline (from the link's bandwidth) and their records.

#include "sim/device/simulated_device.h"

#include <algorithm>
#include <cstring>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Fixed part of a copy's time, added by transferNs before the bytes count. It gives even a copy of
// 0 bytes a computed length of 1500 ns, so its span is not empty; noteWorkLocked drops spans whose
// end is not after their start.
constexpr uint64_t kCopyLatencyNs = 1'500;
constexpr uint64_t kMemsetLatencyNs = 1'000;


// Only pageable and pinned memory count as host. Managed, array and any other kind are treated as
// the device side, and copyBandwidth and copyKindOf both build on that split.
bool isHostKind(CUpti_ActivityMemoryKind kind) {
    return kind == CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE || kind == CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
}

// Bytes per nanosecond (= GB/s) of a copy between two memory kinds.
double copyBandwidth(CUpti_ActivityMemoryKind src, CUpti_ActivityMemoryKind dst) {
    const bool srcHost = isHostKind(src);
    const bool dstHost = isHostKind(dst);
    if (srcHost && dstHost) return 8.0;
    // Exactly one side is host from here on, and that side alone sets the rate: pinned 25,
    // otherwise 12. This test comes before the managed one, so pageable to managed runs at 12, not
    // 20. For 12,000 bytes from pageable memory, transferNs adds 1000 ns to the latency, 2500 ns
    // in all.
    if (srcHost || dstHost) {
        const auto host = srcHost ? src : dst;
        return host == CUPTI_ACTIVITY_MEMORY_KIND_PINNED ? 25.0 : 12.0;
    }
    // Neither side is host here, so managed memory paired with device, array or managed memory
    // gets this rate, and other pairs, arrays included, fall through to the on-device rate.
    if (src == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED || dst == CUPTI_ACTIVITY_MEMORY_KIND_MANAGED)
        return 20.0;
    return 1500.0;
}

// Sorts by host first and array second; a side that is neither counts as device. Pinned to array
// gives HTOA, managed to pageable gives DTOH, managed to device gives DTOD. The order matters:
// each return relies on the earlier ones having ruled out their cases, so the plain srcHost test
// already means that the destination is not host.
CUpti_ActivityMemcpyKind copyKindOf(CUpti_ActivityMemoryKind src, CUpti_ActivityMemoryKind dst) {
    const bool srcHost = isHostKind(src);
    const bool dstHost = isHostKind(dst);
    const bool srcArray = src == CUPTI_ACTIVITY_MEMORY_KIND_ARRAY;
    const bool dstArray = dst == CUPTI_ACTIVITY_MEMORY_KIND_ARRAY;
    if (srcHost && dstHost) return CUPTI_ACTIVITY_MEMCPY_KIND_HTOH;
    if (srcHost) return dstArray ? CUPTI_ACTIVITY_MEMCPY_KIND_HTOA : CUPTI_ACTIVITY_MEMCPY_KIND_HTOD;
    if (dstHost) return srcArray ? CUPTI_ACTIVITY_MEMCPY_KIND_ATOH : CUPTI_ACTIVITY_MEMCPY_KIND_DTOH;
    if (srcArray && dstArray) return CUPTI_ACTIVITY_MEMCPY_KIND_ATOA;
    if (srcArray) return CUPTI_ACTIVITY_MEMCPY_KIND_ATOD;
    if (dstArray) return CUPTI_ACTIVITY_MEMCPY_KIND_DTOA;
    return CUPTI_ACTIVITY_MEMCPY_KIND_DTOD;
}

// The memory kinds a cudaMemcpyKind implies when the caller names none.
std::pair<CUpti_ActivityMemoryKind, CUpti_ActivityMemoryKind> defaultKinds(cudaMemcpyKind kind) {
    // Host memory is taken as pageable unless the caller says otherwise, so a plain host-to-device
    // copy is timed at 12 bytes per ns. A caller who wants the pinned rate must set srcKind or
    // dstKind in SimMemcpy.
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

// What a copy keeps busy: the PCIe link one way, device memory, or nothing
// of the device at all (host to host).
WorkEngine engineOf(CUpti_ActivityMemcpyKind kind) {
    using Engine = WorkEngine;
    // noteWorkLocked uses the result to choose between a transfer list and the memory spans. Kinds
    // without a case of their own, such as DTOD, ATOA or PTOP, count as device memory work and add
    // no PCIe bytes.
    switch (kind) {
        case CUPTI_ACTIVITY_MEMCPY_KIND_HTOD:
        case CUPTI_ACTIVITY_MEMCPY_KIND_HTOA: return Engine::HostToDevice;
        case CUPTI_ACTIVITY_MEMCPY_KIND_DTOH:
        case CUPTI_ACTIVITY_MEMCPY_KIND_ATOH: return Engine::DeviceToHost;
        case CUPTI_ACTIVITY_MEMCPY_KIND_HTOH: return Engine::None;
        default: return Engine::Memory;
    }
}

// The fraction of a nanosecond is cut off: 100 bytes at 12 per ns take 8 ns, plus the latency.
// bytesPerNs must be greater than zero, because it is the divisor and the quotient is converted to
// an integer.
uint64_t transferNs(size_t bytes, double bytesPerNs, uint64_t latency) {
    return latency + static_cast<uint64_t>(static_cast<double>(bytes) / bytesPerNs);
}

// Fake but distinct, non-null device/host addresses for parameter blocks.
void* fakeAddress(uint64_t tag) { return reinterpret_cast<void*>(uintptr_t{0x7f0000000000} + tag * 0x1000); }

}  // namespace

// A copy's or memset's work on a stream and the record it writes (graph ids
// 0 outside graphs). Shared by direct calls and graph nodes.
SimulatedDevice::Impl::Work SimulatedDevice::Impl::copyWorkLocked(
    int device, const Stream& s, CUpti_ActivityMemoryKind src, CUpti_ActivityMemoryKind dst,
    CUpti_ActivityMemcpyKind copyKind, size_t bytes, bool async, uint64_t durationNs, uint32_t corr,
    uint32_t runtimeCorr, uint32_t graphId, uint64_t graphNodeId) {
    // All fields except start and end are filled in now, while the caller holds mu and the stream
    // and context can be read. The times are known only once the work is scheduled, so emit adds
    // them. Fields not set below stay zero.
    CUpti_ActivityMemcpy6 rec{};
    rec.kind = CUPTI_ACTIVITY_KIND_MEMCPY;
    rec.copyKind = uint8_t(copyKind);
    rec.srcKind = uint8_t(src);
    rec.dstKind = uint8_t(dst);
    rec.flags = uint8_t(async ? CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC : 0);
    rec.bytes = bytes;
    rec.deviceId = uint32_t(device);
    // The index is not checked here, so the caller must pass a valid device whose entry in
    // contexts is set.
    rec.contextId = contexts[size_t(device)]->uid;
    rec.streamId = s.id;
    rec.correlationId = corr;
    // The record carries two ids: corr is the record's own, which may be that of a nested driver
    // call, and this one is that of the runtime call around it. memcpy passes 0 here for a driver
    // API call, which has no runtime call around it.
    rec.runtimeCorrelationId = runtimeCorr;
    rec.channelID = 2;
    rec.channelType = CUPTI_CHANNEL_TYPE_ASYNC_MEMCPY;
    rec.copyCount = 1;
    rec.graphId = graphId;
    rec.graphNodeId = graphNodeId;
    Impl* impl = this;
    Work work;
    // A duration of 0 means "work it out from the bytes". memcpy has already done so and passes a
    // nonzero value, which is taken as it stands.
    work.duration = durationNs ? durationNs : transferNs(bytes, copyBandwidth(src, dst), kCopyLatencyNs);
    // The engine follows copyKind, while the computed duration follows src and dst. A caller who
    // overrides copyKind therefore moves the copy to another engine in the telemetry without
    // changing how long it takes.
    work.engine = engineOf(copyKind);
    work.bytes = bytes;
    // The closure keeps its own copy of the record, because the local one is gone by the time it
    // runs; it is mutable so that the times can be written into that copy. The activity kind is
    // tested here, at emit time, so what counts is whether it is enabled when the record is due,
    // not when the copy was placed. impl is a raw pointer and must outlive the work.
    work.emit = [impl, rec](uint64_t start, uint64_t end) mutable {
        if (!impl->kindOn(CUPTI_ACTIVITY_KIND_MEMCPY)) return;
        rec.start = start;
        rec.end = end;
        impl->writeRecord(&rec, sizeof(rec), end);
    };
    return work;
}

// Counterpart of copyWorkLocked for memsets, with the same rules: call it with mu held and a valid
// device, and emit fills in the times later.
SimulatedDevice::Impl::Work SimulatedDevice::Impl::memsetWorkLocked(int device, const Stream& s,
                                                                    const SimMemset& set,
                                                                    uint32_t corr, uint32_t graphId,
                                                                    uint64_t graphNodeId) {
    CUpti_ActivityMemset4 rec{};
    rec.kind = CUPTI_ACTIVITY_KIND_MEMSET;
    // The int is converted as a whole, so a value of -1 is recorded as 0xFFFFFFFF, although the
    // nested driver call's parameters hold only its low byte, 0xFF.
    rec.value = uint32_t(set.value);
    rec.bytes = set.bytes;
    rec.deviceId = uint32_t(device);
    rec.contextId = contexts[size_t(device)]->uid;
    rec.streamId = s.id;
    rec.correlationId = corr;
    rec.flags = uint16_t(set.async ? CUPTI_ACTIVITY_FLAG_MEMSET_ASYNC : 0);
    rec.memoryKind = uint16_t(set.memoryKind);
    rec.channelID = 1;
    rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
    rec.graphId = graphId;
    rec.graphNodeId = graphNodeId;
    Impl* impl = this;
    Work work;
    // As for copies, 0 asks for a computed time: 4,000,000 bytes at 2000 per ns take 2000 ns, plus
    // 1000 ns of latency, 3000 ns in all.
    work.duration = set.durationNs ? set.durationNs : transferNs(set.bytes, 2000.0, kMemsetLatencyNs);
    // work.bytes stays 0, because noteWorkLocked reads it only for the two PCIe engines.
    work.engine = WorkEngine::Memory;
    work.emit = [impl, rec](uint64_t start, uint64_t end) mutable {
        if (!impl->kindOn(CUPTI_ACTIVITY_KIND_MEMSET)) return;
        rec.start = start;
        rec.end = end;
        impl->writeRecord(&rec, sizeof(rec), end);
    };
    return work;
}

// Runs `work` as the driver call inside a runtime call. The driver callback's result is a CUresult
// while the runtime caller needs a cudaError_t, so the body returns the first and leaves the
// second in `result`. `work` receives the correlation id to put in its record; the callback is
// given ids.callback, which is kept separately.
cudaError_t SimulatedDevice::Impl::nestedDriverCall(
    const char* function, CUpti_CallbackId cbid, const void* params, CUcontext ctx,
    uint32_t runtimeCorr, bool recordHasRuntimeId,
    const std::function<cudaError_t(uint32_t recordCorr)>& work) {
    // This is asked under the driver function's name, apart from the runtime function's own enter,
    // and also when nested callbacks are off. An error injected for cuMemcpy therefore fails
    // cudaMemcpy in either mode.
    auto injected = enter(function);
    const NestedIds ids = nestedIds(runtimeCorr, recordHasRuntimeId);
    cudaError_t result = cudaSuccess;
    auto body = [&]() -> CUresult {
        // With an injected error the work is not run, so nothing is put on the stream. The driver
        // side reports the injected code, the runtime side cudaErrorUnknown.
        if (injected) {
            result = cudaErrorUnknown;
            return CUresult(*injected);
        }
        result = work(ids.record);
        // Any failure of the work becomes an invalid handle on the driver side. The enqueue
        // lambdas passed in below fail only when the stream is not found, which matches.
        return result == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
    };
    // The setting decides only whether the call goes through apiCall with its callback id and
    // parameters. The body must run in both branches, since it is what places the copy or memset.
    if (opts.cuda.nestedDriverCallbacks) {
        apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API, cbid, function, params, nullptr, ctx, ids.callback,
                          body);
    } else {
        body();
    }
    return result;
}

// ================================================================ copies

cudaError_t SimulatedDevice::memcpy(size_t bytes, cudaMemcpyKind kind) {
    SimMemcpy copy;
    copy.bytes = bytes;
    copy.kind = kind;
    return memcpy(copy);
}

// Differs from the plain overload in the async flag and the stream: memcpy(const SimMemcpy&) then
// places the copy and returns without waiting for its end.
cudaError_t SimulatedDevice::memcpyAsync(size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
    SimMemcpy copy;
    copy.bytes = bytes;
    copy.kind = kind;
    copy.async = true;
    copy.stream = stream;
    return memcpy(copy);
}

// The full form, which the two short overloads call. Ids, kinds, duration and parameter blocks are
// prepared first; the body given to apiCall then does the work, either directly or through
// nestedDriverCall.
cudaError_t SimulatedDevice::memcpy(const SimMemcpy& copy) {
    const char* fn = copy.function ? copy.function : copy.async ? "cudaMemcpyAsync" : "cudaMemcpy";
    auto injected = impl_->enter(fn);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();

    // Each side can be overridden separately, and copyKind is derived from the result unless it is
    // given too. With cudaMemcpyHostToDevice and srcKind pinned, the pair is pinned to device, the
    // kind HTOD and the rate 25, so 1,000,000 bytes take 40,000 + 1500 = 41,500 ns.
    auto [defSrc, defDst] = defaultKinds(copy.kind);
    const auto src = copy.srcKind.value_or(defSrc);
    const auto dst = copy.dstKind.value_or(defDst);
    const auto copyKind = copy.copyKind.value_or(copyKindOf(src, dst));
    const uint64_t duration =
        copy.durationNs ? copy.durationNs : transferNs(copy.bytes, copyBandwidth(src, dst), kCopyLatencyNs);
    // Missing addresses are made from the correlation id, with even tags for destinations and odd
    // ones for sources, so the two differ within a call and between calls. Id 5 gives tags 10 and
    // 11: 0x7f000000a000 and 0x7f000000b000.
    void* dstPtr = copy.dst ? copy.dst : fakeAddress(2 * corr);
    void* srcPtr = copy.src ? const_cast<void*>(copy.src) : fakeAddress(2 * corr + 1);

    // Both blocks live on this stack frame and `params` points into one of them, so they must stay
    // in scope until apiCall has returned.
    cudaMemcpy_v3020_params syncParams{dstPtr, srcPtr, copy.bytes, copy.kind};
    cudaMemcpyAsync_v3020_params asyncParams{dstPtr, srcPtr, copy.bytes, copy.kind, copy.stream};
    const void* params = copy.async ? static_cast<const void*>(&asyncParams) : &syncParams;
    CUpti_CallbackId cbid = copy.async ? CUPTI_RUNTIME_TRACE_CBID_cudaMemcpyAsync_v3020
                                       : CUPTI_RUNTIME_TRACE_CBID_cudaMemcpy_v3020;
    // A caller who names the function must supply its callback id and parameter block as well,
    // since both replace the ones chosen above, even if they are left unset.
    if (copy.function) {
        cbid = copy.cbid;
        params = copy.params;
    }

    // A driver API call uses the context on top of the thread's stack. An empty stack leaves ctx
    // null, which the body turns into cudaErrorNoDevice.
    if (copy.driverApi) ctx = impl_->thread().stack.empty() ? nullptr : impl_->thread().stack.back();
    return impl_->apiCall<cudaError_t>(
        copy.driverApi ? CUPTI_CB_DOMAIN_DRIVER_API : CUPTI_CB_DOMAIN_RUNTIME_API, cbid, fn, params,
        nullptr, ctx, corr, [&]() -> cudaError_t {
            // Errors are returned from inside the body so that they become the result of the
            // traced call. An injected error takes precedence over a missing context.
            if (injected) return cudaError_t(*injected);
            if (!ctx) return cudaErrorNoDevice;
            // Places the copy under mu, then writes the record and waits with mu released. emit
            // must run outside the lock, and a wait under it would block other threads that use
            // the device.
            auto enqueue = [&](uint32_t recordCorr) -> cudaError_t {
                std::function<void()> emit;
                uint64_t waitFor = 0;
                {
                    std::lock_guard lock(impl_->mu);
                    auto* s = impl_->findStreamLocked(copy.stream, device);
                    if (!s) return cudaErrorInvalidResourceHandle;
                    Impl::Work work = impl_->copyWorkLocked(device, *s, src, dst, copyKind, copy.bytes,
                                                            copy.async, duration, recordCorr,
                                                            copy.driverApi ? 0 : corr, 0, 0);
                    emit = impl_->scheduleLocked(*s, std::move(work));
                    // Read under the lock, before another thread can add work and move the tail.
                    // On a held stream the copy is parked and the tail does not include it, so 0
                    // skips the wait and even a synchronous copy returns at once.
                    waitFor = s->held ? 0 : s->tail;
                }
                // The function can be empty, and calling an empty std::function throws, hence the
                // test.
                if (emit) emit();
                if (!copy.async && waitFor) impl_->waitUntil(waitFor);
                return cudaSuccess;
            };
            // A call that is itself a driver API call has no further driver call inside it, so the
            // copy is placed directly and its record carries the call's own id.
            if (!copy.nestDriverCall || copy.driverApi) return enqueue(corr);
            cuMemcpy_params dSync{CUdeviceptr(dstPtr), CUdeviceptr(srcPtr), copy.bytes};
            cuMemcpyAsync_params dAsync{CUdeviceptr(dstPtr), CUdeviceptr(srcPtr), copy.bytes,
                                        reinterpret_cast<CUstream>(copy.stream)};
            // `true` says that the record has a field for the runtime id, as CUpti_ActivityMemcpy6
            // does. The peer copy and the memset pass false.
            return impl_->nestedDriverCall(
                copy.async ? "cuMemcpyAsync" : "cuMemcpy",
                copy.async ? CUPTI_DRIVER_TRACE_CBID_cuMemcpyAsync : CUPTI_DRIVER_TRACE_CBID_cuMemcpy,
                copy.async ? static_cast<const void*>(&dAsync) : &dSync, ctx, corr, true, enqueue);
        });
}

// The work goes on a stream of the current device, which need be neither source nor destination;
// the record names all three devices when the peer kind is enabled.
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
            // Must come before enqueue and the driver parameters, since both index contexts with
            // these two numbers. With two devices, -1 and 2 are refused here.
            if (!impl_->validDevice(dstDevice) || !impl_->validDevice(srcDevice))
                return cudaErrorInvalidDevice;
            // Keeps the runtime call's id under another name, because the parameter of enqueue
            // hides the outer corr. Inside the lambda, corr is the id for the record.
            const uint32_t runtimeCorr = corr;
            auto enqueue = [&](uint32_t corr) -> cudaError_t {
            std::function<void()> emit;
            uint64_t waitFor = 0;
            {
                std::lock_guard lock(impl_->mu);
                auto* s = impl_->findStreamLocked(stream, device);
                if (!s) return cudaErrorInvalidResourceHandle;
                // The stream and context ids are copied out while mu is held, because emit runs
                // without it and, on a held stream, possibly much later.
                const uint32_t streamId = s->id;
                const uint32_t srcCtx = impl_->contexts[size_t(srcDevice)]->uid;
                const uint32_t dstCtx = impl_->contexts[size_t(dstDevice)]->uid;
                const uint32_t ctxId = impl_->contexts[size_t(device)]->uid;
                const uint8_t flags = uint8_t(async ? CUPTI_ACTIVITY_FLAG_MEMCPY_ASYNC : 0);
                Impl* impl = impl_.get();
                Impl::Work work;
                // 1,500,000 bytes take 10,000 ns between two devices and 1000 ns within one, plus
                // 1500 ns of latency each time.
                work.duration = transferNs(bytes, srcDevice == dstDevice ? 1500.0 : 150.0,
                                           kCopyLatencyNs);
                // Counted as memory time of the current device, so a peer copy does not show up in
                // the PCIe byte counts of busyTime.
                work.engine = WorkEngine::Memory;
                // Captures by value, since the locals are gone when this runs. The local impl is
                // used instead of impl_ so that the closure does not hold the SimulatedDevice's
                // `this`.
                work.emit = [=](uint64_t start, uint64_t end) {
                    // A peer copy writes at most one record. With both kinds enabled only the
                    // MEMCPY2 one is written; with just MEMCPY enabled the copy appears there as
                    // PTOP, without the source and destination devices but with the runtime id.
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
                        impl->writeRecord(&rec, sizeof(rec), end);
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
                        rec.runtimeCorrelationId = runtimeCorr;
                        rec.channelID = 2;
                        rec.channelType = CUPTI_CHANNEL_TYPE_ASYNC_MEMCPY;
                        rec.copyCount = 1;
                        impl->writeRecord(&rec, sizeof(rec), end);
                    }
                };
                emit = impl_->scheduleLocked(*s, std::move(work));
                waitFor = s->held ? 0 : s->tail;
            }
            if (emit) emit();
            if (!async && waitFor) impl_->waitUntil(waitFor);
            return cudaSuccess;
            };
            // The devices' primary contexts, by handle only (none is created here).
            auto* dstCtx = reinterpret_cast<CUcontext>(impl_->contexts[size_t(dstDevice)].get());
            auto* srcCtx = reinterpret_cast<CUcontext>(impl_->contexts[size_t(srcDevice)].get());
            cuMemcpyPeer_params dSync{CUdeviceptr(dstPtr), dstCtx, CUdeviceptr(srcPtr), srcCtx, bytes};
            cuMemcpyPeerAsync_params dAsync{CUdeviceptr(dstPtr), dstCtx, CUdeviceptr(srcPtr), srcCtx, bytes,
                                            reinterpret_cast<CUstream>(stream)};
            return impl_->nestedDriverCall(
                async ? "cuMemcpyPeerAsync" : "cuMemcpyPeer",
                async ? CUPTI_DRIVER_TRACE_CBID_cuMemcpyPeerAsync : CUPTI_DRIVER_TRACE_CBID_cuMemcpyPeer,
                async ? static_cast<const void*>(&dAsync) : &dSync, ctx, runtimeCorr, false, enqueue);
        });
}

cudaError_t SimulatedDevice::memset(size_t bytes, int value) {
    SimMemset set;
    set.bytes = bytes;
    set.value = value;
    return memset(set);
}

cudaError_t SimulatedDevice::memset(const SimMemset& set) {
    const char* fn = set.function ? set.function : set.async ? "cudaMemsetAsync" : "cudaMemset";
    auto injected = impl_->enter(fn);
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    void* ptr = set.ptr ? set.ptr : fakeAddress(2 * corr);
    cudaMemset_v3020_params syncParams{ptr, set.value, set.bytes};
    cudaMemsetAsync_v3020_params asyncParams{ptr, set.value, set.bytes, set.stream};
    // Unlike memcpy, which has a separate driverApi flag, naming a function is enough here to make
    // this a driver API call; cbid and params are then taken from the caller.
    const bool driverApi = set.function != nullptr;
    if (driverApi) ctx = impl_->thread().stack.empty() ? nullptr : impl_->thread().stack.back();
    return impl_->apiCall<cudaError_t>(
        driverApi ? CUPTI_CB_DOMAIN_DRIVER_API : CUPTI_CB_DOMAIN_RUNTIME_API,
        driverApi    ? set.cbid
        : set.async  ? CUpti_CallbackId(CUPTI_RUNTIME_TRACE_CBID_cudaMemsetAsync_v3020)
                     : CUpti_CallbackId(CUPTI_RUNTIME_TRACE_CBID_cudaMemset_v3020),
        fn, driverApi ? set.params : set.async ? static_cast<const void*>(&asyncParams) : &syncParams,
        nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx) return cudaErrorNoDevice;
            auto enqueue = [&](uint32_t recordCorr) -> cudaError_t {
                std::function<void()> emit;
                uint64_t waitFor = 0;
                {
                    std::lock_guard lock(impl_->mu);
                    auto* s = impl_->findStreamLocked(set.stream, device);
                    if (!s) return cudaErrorInvalidResourceHandle;
                    Impl::Work work = impl_->memsetWorkLocked(device, *s, set, recordCorr, 0, 0);
                    emit = impl_->scheduleLocked(*s, std::move(work));
                    // As in memcpy, a memset parked on a held stream is not waited for, whether it
                    // is synchronous or not.
                    waitFor = s->held ? 0 : s->tail;
                }
                if (emit) emit();
                if (!set.async && waitFor) impl_->waitUntil(waitFor);
                return cudaSuccess;
            };
            if (driverApi) return enqueue(corr);
            // The D8 calls set single bytes, so only the low 8 bits of the value are passed: 0x1FF
            // becomes 0xFF.
            cuMemsetD8_v2_params dSync{CUdeviceptr(ptr), static_cast<unsigned char>(set.value), set.bytes};
            cuMemsetD8Async_params dAsync{CUdeviceptr(ptr), static_cast<unsigned char>(set.value), set.bytes,
                                          reinterpret_cast<CUstream>(set.stream)};
            return impl_->nestedDriverCall(
                set.async ? "cuMemsetD8Async" : "cuMemsetD8_v2",
                set.async ? CUPTI_DRIVER_TRACE_CBID_cuMemsetD8Async : CUPTI_DRIVER_TRACE_CBID_cuMemsetD8_v2,
                set.async ? static_cast<const void*>(&dAsync) : &dSync, ctx, corr, false, enqueue);
        });
}

}  // namespace vexol::sim
