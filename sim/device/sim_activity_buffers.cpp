// The simulated device's activity API: enabled kinds, buffers from the
// registered request function, completion of full buffers on a worker thread
// and of everything pending on the flushing thread, and the record walk.

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Writer and walk both step by this alignment; if they differed, the walk would look for records
// in the wrong place.
constexpr size_t kAlign = 8;

// Rounds up by adding 7 and clearing the low three bits: 13 becomes 16, and 16 stays 16. The mask
// works only for a power of two.
size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Offset of the first 8-byte aligned address of a buffer.
size_t firstOffset(const uint8_t* buffer) {
    // The address is aligned, not the offset, since a client may hand over a buffer at any
    // address: one ending in 0x3 starts its records at offset 5.
    const auto addr = reinterpret_cast<uintptr_t>(buffer);
    return size_t(alignUp(addr) - addr);
}

// A completion running on this thread: a flush issued from inside it must
// not wait for itself.
thread_local int tl_completing = 0;

}  // namespace

size_t SimCuptiSide::recordSize(CUpti_ActivityKind kind) {
    switch (kind) {
        case CUPTI_ACTIVITY_KIND_MEMCPY: return sizeof(CUpti_ActivityMemcpy6);
        case CUPTI_ACTIVITY_KIND_MEMSET: return sizeof(CUpti_ActivityMemset4);
        case CUPTI_ACTIVITY_KIND_KERNEL:
        case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL: return sizeof(CUpti_ActivityKernel10);
        case CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR: return sizeof(CUpti_ActivitySourceLocator);
        case CUPTI_ACTIVITY_KIND_MEMCPY2: return sizeof(CUpti_ActivityMemcpyPtoP4);
        case CUPTI_ACTIVITY_KIND_PC_SAMPLING: return sizeof(CUpti_ActivityPCSampling3);
        default: return 0;
    }
}

void SimulatedDevice::Impl::writeRecord(const void* record, size_t size, uint64_t readyAt) {
    std::lock_guard lock(bufMu);
    const uint64_t present = now();
    releaseFinishedLocked(present);
    if (readyAt <= present || !requestFn) {
        writeRecordLocked(record, size);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    unfinished.emplace(readyAt, std::vector<uint8_t>(bytes, bytes + size));
    // The worker delivers it when its work ends: woken only if it would
    // look later than a batch after that.
    startWorkerLocked();
    if (readyAt + kWorkerBatchNs < workerWakeAt) bufCv.notify_all();
}

// Moves records due by `until` into buffers, earliest end first. The caller holds bufMu;
// UINT64_MAX releases everything.
void SimulatedDevice::Impl::releaseFinishedLocked(uint64_t until) {
    while (!unfinished.empty() && unfinished.begin()->first <= until) {
        auto node = unfinished.extract(unfinished.begin());
        writeRecordLocked(node.mapped().data(), node.mapped().size());
    }
}

void SimCuptiSide::clockMoved() {
    { std::lock_guard lock(bufMu); }
    bufCv.notify_all();
}

void SimulatedDevice::Impl::writeRecordLocked(const void* record, size_t size) {
    const size_t need = alignUp(size);
    if (!requestFn) {
        ++recordsDropped;
        ++droppedSinceQuery;
        return;
    }
    auto full = [&](const Buffer& b) {
        // A maxRecords of 0 means no limit on the count. By size, a 64-byte buffer with 40 used is
        // full for a 32-byte record, as 72 exceeds 64.
        return b.used + need > b.size || (b.maxRecords && b.records >= b.maxRecords);
    };
    if (current.data && full(current)) {
        // Full: hand it to the worker, as CUPTI completes full buffers on its
        // own thread.
        current.seq = nextBufferSeq++;
        fullQueue.push_back(current);
        current = {};
        startWorkerLocked();
        bufCv.notify_all();
    }
    if (!current.data) {
        uint8_t* data = nullptr;
        size_t bytes = 0;
        size_t maxRecords = 0;
        // The callback runs with bufMu held, and it is asked for a buffer only when a record is
        // there to be stored.
        requestFn(&data, &bytes, &maxRecords);
        ++buffersRequested;
        if (!data) {
            ++recordsDropped;
        ++droppedSinceQuery;
            return;
        }
        current.data = data;
        current.size = bytes;
        // Clamped so that a buffer smaller than its alignment gap does not report more used bytes
        // than it has.
        current.used = std::min(firstOffset(data), bytes);
        current.records = 0;
        current.maxRecords = maxRecords;
        if (full(current)) {
            // Too small for even this record: give it back empty, drop the record.
            current.seq = nextBufferSeq++;
            fullQueue.push_back(current);
            current = {};
            startWorkerLocked();
            bufCv.notify_all();
            ++recordsDropped;
        ++droppedSinceQuery;
            return;
        }
    }
    std::memcpy(current.data + current.used, record, size);
    // The padding is cleared so that the client does not get leftover bytes between records.
    if (need > size) std::memset(current.data + current.used + size, 0, need - size);
    current.used += need;
    ++current.records;
    ++recordsWritten;
}

// Starts the thread on first need and at most once; the caller holds bufMu. After stopWorker is
// set it does nothing, so teardown cannot bring up a new thread.
void SimulatedDevice::Impl::startWorkerLocked() {
    if (worker.joinable() || stopWorker) return;
    worker = std::thread([this] { workerLoop(); });
}

void SimulatedDevice::Impl::workerLoop() {
    std::unique_lock lock(bufMu);
    for (;;) {
        // Records whose work ended go into buffers as CUPTI's own thread
        // would put them; full buffers are completed here.
        releaseFinishedLocked(now());
        auto ready = [&] {
            if (stopWorker || !fullQueue.empty()) return true;
            return !unfinished.empty() && unfinished.begin()->first <= now();
        };
        if (!ready()) {
            if (unfinished.empty() || opts.clock == ClockMode::Manual) {
                // A manual clock moves only through clockMoved().
                workerWakeAt = 0;  // every record wakes it
                if (unfinished.empty() && opts.clock != ClockMode::Manual) workerWakeAt = UINT64_MAX - kWorkerBatchNs;
                bufCv.wait(lock);
            } else {
                const uint64_t present = now();
                const uint64_t next = unfinished.begin()->first;
                // Records ending within a batch of the first go together.
                const uint64_t wait = (next > present ? next - present : 0) + kWorkerBatchNs;
                workerWakeAt = present + wait;
                bufCv.wait_for(lock, std::chrono::nanoseconds(wait));
            }
            workerWakeAt = 0;  // awake: a record written now is seen
            continue;
        }
        if (fullQueue.empty()) {
            if (stopWorker) return;  // stopping with nothing left
            continue;
        }
        Buffer b = fullQueue.front();
        fullQueue.pop_front();
        completing.insert(b.seq);
        lock.unlock();
        completeBuffer(b, true);
        lock.lock();
        completing.erase(b.seq);
        ++buffersCompleted;
        ++buffersCompletedOnWorker;
        bufCv.notify_all();
    }
}

void SimCuptiSide::completeBuffer(const Buffer& b, bool /*onWorker*/) {
    CUpti_BuffersCallbackCompleteFunc fn;
    {
        std::lock_guard lock(bufMu);
        fn = completeFn;
    }
    if (!fn) return;  // nobody to hand it to (buffers were requested, so fn was set)
    ++tl_completing;
    fn(nullptr, 0, b.data, b.size, b.used);
    --tl_completing;
}

void SimulatedDevice::Impl::drainAllAtDestruction() {
    {
        std::lock_guard lock(bufMu);
        stopWorker = true;
    }
    bufCv.notify_all();
    // Joined before the remaining buffers are collected, so no completion is still running on the
    // worker when the rest are handed back.
    if (worker.joinable()) worker.join();
    // Whatever is left goes back to its owner so no buffer leaks.
    std::vector<Buffer> rest;
    {
        std::lock_guard lock(bufMu);
        // Forces out records whose work has not ended. This may fill more buffers, but with
        // stopWorker set no thread starts, so they stay in fullQueue for the next line to collect.
        releaseFinishedLocked(UINT64_MAX);
        rest.assign(fullQueue.begin(), fullQueue.end());
        fullQueue.clear();
        // Unlike a flush, this hands back a buffer that holds no records too, since its owner
        // would otherwise not get it again.
        if (current.data) rest.push_back(current);
        current = {};
    }
    for (auto& b : rest) completeBuffer(b, false);
}

CUptiResult SimulatedDevice::activityRegisterCallbacks(CUpti_BuffersCallbackRequestFunc requested,
                                                       CUpti_BuffersCallbackCompleteFunc completed) {
    if (auto s = impl_->enter("cuptiActivityRegisterCallbacks")) return CUptiResult(*s);
    // Both are required, so a buffer obtained through one callback has the other to go back to.
    if (!requested || !completed) return CUPTI_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(impl_->bufMu);
    impl_->requestFn = requested;
    impl_->completeFn = completed;
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::activityEnable(CUpti_ActivityKind kind) {
    if (auto s = impl_->enter("cuptiActivityEnable", "cuptiActivityEnable:" + std::to_string(int(kind))))
        return CUptiResult(*s);
    // Checked before the kind is used as an index into kindEnabled below.
    if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT)
        return CUPTI_ERROR_INVALID_KIND;
    if (kind == CUPTI_ACTIVITY_KIND_PC_SAMPLING || kind == CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR) {
        // Both are legacy-profiler kinds, refused from CUDA 13 on.
        std::lock_guard lock(impl_->mu);
        if (!impl_->pc.activityApiSupported) return CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED;
    }
    impl_->kindEnabled[size_t(kind)].store(true, std::memory_order_release);
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::activityDisable(CUpti_ActivityKind kind) {
    if (auto s = impl_->enter("cuptiActivityDisable", "cuptiActivityDisable:" + std::to_string(int(kind))))
        return CUptiResult(*s);
    if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT)
        return CUPTI_ERROR_INVALID_KIND;
    // Only the flag changes: records already held or buffered still reach the client through a
    // later completion or flush.
    impl_->kindEnabled[size_t(kind)].store(false, std::memory_order_release);
    return CUPTI_SUCCESS;
}

bool SimulatedDevice::activityKindEnabled(CUpti_ActivityKind kind) const { return impl_->kindOn(kind); }

CUptiResult SimulatedDevice::activityGetNextRecord(uint8_t* buffer, size_t validSize,
                                                   CUpti_Activity** record) {
    // Called once per record by every completion: it stays off the call
    // log's lock, which every API call of the application takes, unless a
    // status may be injected (or the library lock is held).
    if (impl_->anyInjection.load(std::memory_order_acquire) || impl_->anyHeld.load(std::memory_order_acquire)) {
        if (auto s = impl_->enter("cuptiActivityGetNextRecord")) return CUptiResult(*s);
    }
    if (!buffer || !record) return CUPTI_ERROR_INVALID_PARAMETER;
    size_t offset;
    if (*record == nullptr) {
        offset = firstOffset(buffer);
    } else {
        auto* cur = reinterpret_cast<uint8_t*>(*record);
        if (cur < buffer || cur >= buffer + validSize) return CUPTI_ERROR_INVALID_PARAMETER;
        const size_t size = Impl::recordSize((*record)->kind);
        if (size == 0) return CUPTI_ERROR_INVALID_KIND;
        offset = size_t(cur - buffer) + alignUp(size);
    }
    if (offset + sizeof(CUpti_Activity) > validSize) {
        *record = nullptr;
        return CUPTI_ERROR_MAX_LIMIT_REACHED;
    }
    auto* next = reinterpret_cast<CUpti_Activity*>(buffer + offset);
    const size_t size = Impl::recordSize(next->kind);
    if (size == 0) return CUPTI_ERROR_INVALID_KIND;
    if (offset + size > validSize) {
        *record = nullptr;
        return CUPTI_ERROR_MAX_LIMIT_REACHED;
    }
    *record = next;
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::activityFlushAll(uint32_t flag) {
    if (auto s = impl_->enter("cuptiActivityFlushAll")) return CUptiResult(*s);
    std::vector<Impl::Buffer> mine;
    uint64_t fence;
    {
        std::lock_guard lock(impl_->bufMu);
        // Only records of finished work, unless forced: then the records of
        // work still running come too (incomplete on CUDA; here with the
        // times their work will have).
        impl_->releaseFinishedLocked(flag & CUPTI_ACTIVITY_FLAG_FLUSH_FORCED ? UINT64_MAX : impl_->now());
        // Taken under the same lock as the release above, so buffers filled by it are completed
        // here and not by the worker.
        mine.assign(impl_->fullQueue.begin(), impl_->fullQueue.end());
        impl_->fullQueue.clear();
        // A buffer without records stays current for later writes.
        if (impl_->current.data && impl_->current.records > 0) {
            impl_->current.seq = impl_->nextBufferSeq++;
            mine.push_back(impl_->current);
            impl_->current = {};
        }
        // Buffers handed over from now on get this number or higher, and the flush does not wait
        // for them. With a fence of 7 and 5 and 9 in progress, it waits for 5 and returns while 9
        // still runs.
        fence = impl_->nextBufferSeq;
        // All are entered before the first callback, so another flush running meanwhile waits for
        // the whole batch.
        for (auto& b : mine) impl_->completing.insert(b.seq);
    }
    for (auto& b : mine) {
        // The lock is taken only after the callback returns, for the bookkeeping.
        impl_->completeBuffer(b, false);
        std::lock_guard lock(impl_->bufMu);
        impl_->completing.erase(b.seq);
        ++impl_->buffersCompleted;
    }
    impl_->bufCv.notify_all();
    if (tl_completing == 0) {
        // Completions of older buffers still running elsewhere (the worker,
        // another flusher) finish before this flush returns.
        std::unique_lock lock(impl_->bufMu);
        impl_->bufCv.wait(lock, [&] {
            return impl_->completing.empty() || *impl_->completing.begin() >= fence;
        });
    }
    return CUPTI_SUCCESS;
}

// Counts calls to the request function, including those that returned no buffer.
size_t SimulatedDevice::buffersRequested() const {
    std::lock_guard lock(impl_->bufMu);
    return impl_->buffersRequested;
}

// Covers flushes and the worker; buffers handed back at destruction are not counted.
size_t SimulatedDevice::buffersCompleted() const {
    std::lock_guard lock(impl_->bufMu);
    return impl_->buffersCompleted;
}

size_t SimulatedDevice::buffersCompletedOnWorker() const {
    std::lock_guard lock(impl_->bufMu);
    return impl_->buffersCompletedOnWorker;
}

// Counts records copied into a buffer, so those still waiting for their work to end are not
// included yet.
size_t SimulatedDevice::recordsWritten() const {
    std::lock_guard lock(impl_->bufMu);
    return impl_->recordsWritten;
}

CUptiResult SimulatedDevice::activityGetNumDroppedRecords(CUcontext /*ctx*/, uint32_t /*streamId*/,
                                                          size_t* dropped) {
    if (auto s = impl_->enter("cuptiActivityGetNumDroppedRecords")) return CUptiResult(*s);
    if (!dropped) return CUPTI_ERROR_INVALID_PARAMETER;
    // Buffers are global: the count is the process's, and resets on each call.
    std::lock_guard lock(impl_->bufMu);
    *dropped = std::exchange(impl_->droppedSinceQuery, 0);
    return CUPTI_SUCCESS;
}

// The running total, which activityGetNumDroppedRecords() leaves alone when it resets its own
// count.
size_t SimulatedDevice::recordsDropped() const {
    std::lock_guard lock(impl_->bufMu);
    return impl_->recordsDropped;
}

// Reads the same clock that decides when a held record is due, so the two can be compared.
CUptiResult SimulatedDevice::getTimestamp(uint64_t* timestamp) {
    if (auto s = impl_->enter("cuptiGetTimestamp")) return CUptiResult(*s);
    if (!timestamp) return CUPTI_ERROR_INVALID_PARAMETER;
    *timestamp = impl_->now();
    return CUPTI_SUCCESS;
}

}  // namespace vexol::sim
