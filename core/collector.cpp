#include "core/collector.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/collector_gpu.h"
#include "core/debug_logger.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "core/stack_registry.h"
#include "core/monitor_overhead.h"
#include "core/thread_scratch.h"
#include "model/models.h"

namespace vexol {

std::atomic<bool> g_monitorInitialized{false};
std::atomic<bool> g_collectorRunning{false};
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_isCollectorThread = false;
thread_local uint64_t t_handedOverThrough = 0;

std::atomic<uint64_t> g_recordsConsumed{0};

std::atomic<CollectorGpu*> g_collectorGpu{nullptr};

// Steady-clock time (ns since its epoch) by which the final drain must be
// done waiting for ranges' stop events; 0 while the collector runs.
std::atomic<int64_t> g_finalDrainDeadlineNs{0};

std::atomic<int64_t> g_rangeStopWaitNs{5'000'000'000};

std::atomic<CollectorRefill> g_collectorRefill{nullptr};

// Lines the log channels gathered reach their files: a process killed now
// loses only what came after.
void writeOutPendingLines() {
    Runtime* rt = runtime();
    if (rt != nullptr && rt->logger) rt->logger->flush();
}

// Losses counted since the last look go into the log as diagnostics, so a
// process killed mid-run still tells what it lost before.
constexpr std::chrono::seconds kLossReportInterval{1};

void reportLosses() {
    Runtime* rt = runtime();
    if (rt == nullptr || !rt->logger) return;
    try {
        rt->losses.writeNew(*rt->logger, false);
    } catch (...) {
        // Out of memory: the counts stay and go with the next report.
    }
}

bool refillRing() {
    const CollectorRefill refill = g_collectorRefill.load(std::memory_order_acquire);
    return refill != nullptr && refill();
}

// Waits for a claimed-but-unpublished record at shutdown at most this long:
// a producer preempted between claiming a slot and publishing it.
constexpr std::chrono::milliseconds kFinalDrainPatience{200};

constexpr const char* kMemcpyKindNames[] = {"Unknown", "HtoD", "DtoH", "HtoA", "AtoH", "AtoA",
                                            "AtoD",    "DtoA", "DtoD", "HtoH", "PtoP"};
constexpr const char* kMemoryKindNames[] = {"Unknown", "Pageable",     "Pinned",       "Device",
                                            "Array",   "Managed",      "DeviceStatic", "ManagedStatic"};

// A relative sleep that resumes with the remaining time after a signal.
void sleepNs(long ns) {
    timespec req{0, ns};
    timespec rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

std::string stackTextOf(const ActivityRecord& r) {
    if (r.stack_id == 0) return {};
    return StackRegistry::instance().lookup(r.stack_id);
}

// Elapsed GPU time of a range in ns: 0 when the events give nothing usable.
int64_t msToNs(float ms) {
    const double ns = static_cast<double>(ms) * 1000000.0;
    if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) return 0;
    return static_cast<int64_t>(ns);
}

int64_t measureRange(CollectorGpu& gpu, const ActivityRecord& r) {
    auto deadline = Clock::now() + detail::rangeStopWait();
    // The final drain has one deadline for all its ranges: once it passed,
    // each is measured with what its events have, without waiting.
    const int64_t drainDeadline = g_finalDrainDeadlineNs.load(std::memory_order_relaxed);
    if (drainDeadline != 0) {
        deadline = std::min(deadline, Clock::time_point(Clock::duration(drainDeadline)));
    }
    bool pending = gpu.stopPending(r.stop_event);
    while (pending && Clock::now() <= deadline) {
        sched_yield();
        pending = gpu.stopPending(r.stop_event);
    }
    return msToNs(gpu.elapsedMs(r.start_event, r.stop_event));
}

// "(x,y,z)" into text, reusing its buffer.
void assignShape(std::string& text, int32_t x, int32_t y, int32_t z) {
    char digits[12];
    const auto append = [&](int32_t v, char after) {
        text.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
        text += after;
    };
    text.assign(1, '(');
    append(x, ',');
    append(y, ',');
    append(z, ')');
}

// What the collector reuses from record to record: the popped record, the
// kernel event (most of what it writes, whose strings keep their buffers)
// and the line buffer. Every kernel member is assigned below (those of the
// details too, when there are none), so nothing of the previous record
// survives.
struct DrainScratch {
    ActivityRecord record;
    KernelEvent kernel;
    std::string line;
    // The shape kernel.grid and kernel.block hold text for: a loop launches
    // the same shape again and again.
    int32_t grid[3] = {-1, -1, -1};
    int32_t block[3] = {-1, -1, -1};
};

// Sets text to "(x,y,z)" unless it already says so.
void assignShapeOnce(std::string& text, int32_t (&held)[3], int32_t x, int32_t y, int32_t z) {
    if (held[0] == x && held[1] == y && held[2] == z && !text.empty()) return;
    assignShape(text, x, y, z);
    held[0] = x;
    held[1] = y;
    held[2] = z;
}

void writeKernel(Runtime& rt, const ActivityRecord& r, int64_t end, DrainScratch& scratch) {
    KernelEvent& e = scratch.kernel;
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.name.assign(recordName(r));
    e.platform = "cuda";
    e.session_id = rt.session_id;
    e.device_id = static_cast<uint32_t>(r.device_id);
    e.stream_id = static_cast<uint32_t>(r.stream);
    e.start_ns = r.start_ns;
    e.end_ns = end;
    e.api_start_ns = r.api_start_ns;
    e.api_exit_ns = r.api_exit_ns;
    e.has_details = r.has_details;
    if (r.has_details) {
        assignShapeOnce(e.grid, scratch.grid, r.grid_x, r.grid_y, r.grid_z);
        assignShapeOnce(e.block, scratch.block, r.block_x, r.block_y, r.block_z);
        e.dyn_shared_bytes = r.dyn_shared_bytes;
        e.num_regs = r.num_regs;
        // Sign-extended on purpose: a negative figure stays recognisable.
        e.static_shared_bytes = static_cast<uint64_t>(static_cast<int64_t>(r.static_shared_bytes));
        e.local_bytes = static_cast<uint64_t>(static_cast<int64_t>(r.local_bytes));
        e.const_bytes = static_cast<uint64_t>(static_cast<int64_t>(r.const_bytes));
        e.occupancy = r.occupancy;
        e.reg_occupancy = r.reg_occupancy;
        e.smem_occupancy = r.smem_occupancy;
        e.warp_occupancy = r.warp_occupancy;
        e.block_occupancy = r.block_occupancy;
        e.limiting_resource.assign(r.limiting_resource.view());
        e.max_active_blocks = r.max_active_blocks;
    } else {
        e.grid.clear();
        e.block.clear();
        e.dyn_shared_bytes = 0;
        e.num_regs = 0;
        e.static_shared_bytes = 0;
        e.local_bytes = 0;
        e.const_bytes = 0;
        e.occupancy = 0.0f;
        e.reg_occupancy = 0.0f;
        e.smem_occupancy = 0.0f;
        e.warp_occupancy = 0.0f;
        e.block_occupancy = 0.0f;
        e.limiting_resource.clear();
        e.max_active_blocks = 0;
    }
    e.corr_id = r.corr_id;
    e.local_mem_total = r.local_mem_total;
    e.cache_config_requested = r.cache_config_requested;
    e.cache_config_executed = r.cache_config_executed;
    e.shared_mem_executed = r.shared_mem_executed;
    assignUserScope(e.user_scope, r);
    e.scope_depth = r.scope_depth;
    if (r.stack_id == 0)
        e.stack_trace.clear();
    else
        e.stack_trace = stackTextOf(r);
    rt.logger->write(model::KernelEventModel(e), scratch.line);
}

// Members memcpy and memset records share.
template <typename Event>
void fillTransfer(Event& e, Runtime& rt, const ActivityRecord& r, int64_t end) {
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.name.assign(recordName(r));
    e.platform = "cuda";
    e.session_id = rt.session_id;
    e.device_id = static_cast<uint32_t>(r.device_id);
    e.stream_id = static_cast<uint32_t>(r.stream);
    e.start_ns = r.start_ns;
    e.end_ns = end;
    e.api_start_ns = r.api_start_ns;
    e.api_exit_ns = r.api_exit_ns;
    e.corr_id = r.corr_id;
    assignUserScope(e.user_scope, r);
    e.scope_depth = r.scope_depth;
    e.stack_trace = stackTextOf(r);
    e.bytes = r.bytes;
}

void writeMemcpy(Runtime& rt, const ActivityRecord& r, int64_t end) {
    MemcpyEvent e;
    fillTransfer(e, rt, r, end);
    e.copy_kind = memcpyKindName(r.copy_kind);
    e.src_kind = memoryKindName(r.src_kind);
    e.dst_kind = memoryKindName(r.dst_kind);
    rt.logger->write(model::MemcpyEventModel(e));
}

void writeMemset(Runtime& rt, const ActivityRecord& r, int64_t end) {
    MemsetEvent e;
    fillTransfer(e, rt, r, end);
    rt.logger->write(model::MemsetEventModel(e));
}

void writeRange(Runtime& rt, const ActivityRecord& r, int64_t end) {
    ScopeBeginEvent b;
    b.pid = detail::GetPid();
    b.app = rt.app_name;
    b.session_id = rt.session_id;
    b.name.assign(recordName(r));
    b.ts_ns = r.start_ns;
    b.host = hostSampleOf(rt);
    b.devices = deviceListOf(rt);
    rt.logger->write(model::ScopeBeginModel(b));

    ScopeEndEvent e;
    e.pid = b.pid;
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.name = b.name;
    e.ts_ns = end;
    e.host = hostSampleOf(rt);
    e.devices = deviceListOf(rt);
    rt.logger->write(model::ScopeEndModel(e));
}

void writeApiEvent(Runtime& rt, const ActivityRecord& r, int64_t end) {
    ApiEvent e;
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.name.assign(recordName(r));
    e.tid = r.tid;
    e.start_ns = r.start_ns;
    e.end_ns = end;
    e.corr_id = r.corr_id;
    assignUserScope(e.user_scope, r);
    e.scope_depth = r.scope_depth;
    e.stack_trace = stackTextOf(r);
    rt.logger->write(model::ApiEventModel(e));
}

void writeProfileSample(Runtime& rt, const ActivityRecord& r) {
    ProfileSampleEvent e;
    e.pid = detail::GetPid();
    e.app = rt.app_name;
    e.session_id = rt.session_id;
    e.ts_ns = r.start_ns;
    e.device_id = static_cast<uint32_t>(r.device_id);
    e.corr_id = r.corr_id;
    e.sample_count = r.sample_count;
    e.stall_reason = r.stall_reason;
    // The record's texts are ids: written whole, as interned.
    e.reason_name.assign(r.reason_name.view());
    e.sample_kind = sampleKindOf(r);
    e.source_file.assign(r.source_file.view());
    e.function_name.assign(r.function_name.view());
    e.source_line = r.source_line;
    e.metric_name.assign(r.metric_name.view());
    e.metric_value = r.metric_value;
    e.pc_offset = r.pc_offset;
    rt.logger->write(model::ProfileSampleModel(e));
}

void writeRecord(Runtime& rt, const ActivityRecord& r, int64_t duration, DrainScratch& scratch) {
    const int64_t end = detail::rangeEndNs(r.start_ns, duration);
    switch (r.type) {
        case TraceType::Kernel: writeKernel(rt, r, end, scratch); break;
        case TraceType::Memcpy: writeMemcpy(rt, r, end); break;
        case TraceType::Memset: writeMemset(rt, r, end); break;
        case TraceType::Range: writeRange(rt, r, end); break;
        case TraceType::ProfileSample: writeProfileSample(rt, r); break;
        case TraceType::ApiEvent: writeApiEvent(rt, r, end); break;
        default: break;  // no such kind is produced; consumed silently
    }
}

// tryPush that remembers, per thread, where the last stored record went.
bool tryPushNoting(const ActivityRecord& record, uint64_t* index) {
    if (!g_monitorBuffer.tryPush(record, index)) return false;
    t_handedOverThrough = *index + 1;
    return true;
}

}  // namespace

const char* memcpyKindName(uint32_t kind) {
    return kind < std::size(kMemcpyKindNames) ? kMemcpyKindNames[kind] : "Unknown";
}

const char* memoryKindName(uint32_t kind) {
    return kind < std::size(kMemoryKindNames) ? kMemoryKindNames[kind] : "Unknown";
}

std::string sampleKindOf(const ActivityRecord& r) {
    if (!r.sample_kind.empty()) return std::string(r.sample_kind.view());
    if (!r.metric_name.empty()) return "sass_metric";
    if (r.sample_count == 0) return "unknown";
    return "pc_sampling";
}

bool isCollectorThread() { return t_isCollectorThread; }

void setCollectorRefill(CollectorRefill refill) {
    g_collectorRefill.store(refill, std::memory_order_release);
}

namespace detail {

std::chrono::nanoseconds rangeStopWait() {
    return std::chrono::nanoseconds(g_rangeStopWaitNs.load(std::memory_order_relaxed));
}

void setRangeStopWait(std::chrono::nanoseconds wait) {
    g_rangeStopWaitNs.store(wait.count(), std::memory_order_relaxed);
}

bool drainOne() {
    // This thread's reusable record: pop overwrites all of it, and a nested
    // call (from inside a flush this one started) gets a fresh one.
    return ThreadScratch<DrainScratch>::use([](DrainScratch& scratch) {
        ActivityRecord& r = scratch.record;
        if (!g_monitorBuffer.pop(r)) return false;

        int64_t duration = r.duration_ns;
        CollectorGpu* gpu = collectorGpu();
        if (gpu != nullptr && r.start_event != nullptr && r.stop_event != nullptr) duration = measureRange(*gpu, r);

        Runtime* rt = runtime();
        if (rt != nullptr && rt->logger) {
            try {
                writeRecord(*rt, r, duration, scratch);
            } catch (...) {
                // Whatever failed while building or writing the line (memory, a
                // collector of the session): that record is lost, the collector
                // carries on. Nothing may end this thread.
            }
        }

        if (gpu != nullptr) {
            if (r.start_event != nullptr) gpu->destroyEvent(r.start_event);
            if (r.stop_event != nullptr) gpu->destroyEvent(r.stop_event);
        }
        noteRecordConsumed();
        return true;
    });
}

uint64_t recordsConsumed() { return g_recordsConsumed.load(std::memory_order_acquire); }

void noteRecordConsumed() { g_recordsConsumed.store(g_monitorBuffer.popped(), std::memory_order_release); }

void resetRecordsConsumedInChild() { g_recordsConsumed.store(0, std::memory_order_relaxed); }

uint64_t handedOverThrough() { return t_handedOverThrough; }

bool awaitWritten(uint64_t through, std::chrono::nanoseconds patience) {
    if (isCollectorThread()) return false;  // it would be waiting for itself
    uint64_t seen = recordsConsumed();
    auto giveUp = Clock::now() + patience;
    auto nap = std::chrono::microseconds(20);
    for (int attempt = 0; seen < through; ++attempt) {
        if (!g_collectorRunning.load(std::memory_order_acquire)) return false;
        const auto now = Clock::now();
        if (now >= giveUp) return false;
        if (attempt < 16) {
            sched_yield();
        } else {
            std::this_thread::sleep_for(nap);
            nap = std::min(nap * 2, std::chrono::microseconds(1000));
        }
        const uint64_t consumed = recordsConsumed();
        if (consumed != seen) {  // progress: the patience starts again
            seen = consumed;
            giveUp = Clock::now() + patience;
        }
    }
    return true;
}

int64_t rangeEndNs(int64_t start_ns, int64_t duration) {
    int64_t end = 0;
    if (__builtin_add_overflow(start_ns, duration, &end)) {
        return duration > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return end;
}

}  // namespace detail

void CollectorLoop() {
    t_isCollectorThread = true;
    g_finalDrainDeadlineNs.store(0, std::memory_order_relaxed);
    bool firstPass = true;
    Clock::time_point lastFlush{};
    Clock::time_point lastLossReport = Clock::now();
    while (g_collectorRunning.load(std::memory_order_acquire)) {
        if (!detail::drainOne() && !refillRing()) sleepNs(1'000'000);
        if (firstPass) {
            lastFlush = Clock::now();
            firstPass = false;
        }
        if (Clock::now() - lastFlush > detail::kCollectorFlushInterval) {
            // The backend pointer is not read here: it may only be touched
            // by the thread that brings the monitor up and down.
            CollectorGpu* gpu = collectorGpu();
            if (gpu != nullptr && g_monitorInitialized.load(std::memory_order_acquire)) gpu->flushActivity();
            if (Clock::now() - lastLossReport >= kLossReportInterval) {
                reportLosses();
                lastLossReport = Clock::now();
            }
            writeOutPendingLines();
            lastFlush = Clock::now();
        }
    }

    // Final drain. Ranges whose stop events never complete share one wait
    // instead of holding up shutdown for one wait each.
    g_finalDrainDeadlineNs.store((Clock::now() + detail::rangeStopWait()).time_since_epoch().count(),
                                 std::memory_order_relaxed);
    // Records whose slot was claimed before the drain began are waited for
    // briefly, so a producer preempted between claiming and publishing does
    // not lose a record that push reported as stored.
    const uint64_t claimedAtStop = g_monitorBuffer.claimed();
    const auto patienceEnd = Clock::now() + kFinalDrainPatience;
    for (;;) {
        if (detail::drainOne() || refillRing()) continue;
        if (g_monitorBuffer.popped() >= claimedAtStop || Clock::now() > patienceEnd) break;
        sched_yield();
    }
    g_finalDrainDeadlineNs.store(0, std::memory_order_relaxed);
    t_isCollectorThread = false;
}

bool pushWithBackoff(const ActivityRecord& record, Clock::time_point deadline) {
    uint64_t index = 0;
    if (tryPushNoting(record, &index)) return true;

    if (isCollectorThread()) {
        // Nobody else will pop while this thread is busy here: make room by
        // writing the oldest records out. Writing is progress, however long
        // it takes (a record may wait behind a rotated file's compression);
        // the deadline only bounds a wait in which nothing can be written,
        // because the oldest slot is claimed but not yet published.
        const auto patience = deadline - Clock::now();
        for (;;) {
            if (detail::drainOne()) {
                deadline = Clock::now() + patience;
            } else {
                if (Clock::now() >= deadline) break;
                sched_yield();
            }
            if (tryPushNoting(record, &index)) return true;
        }
    } else {
        detail::HeldThread held(kRingBackoff);
        held.setDetail("a record waited for room in the activity ring");
        auto sleep = std::chrono::microseconds(20);
        for (int attempt = 0;; ++attempt) {
            if (!g_collectorRunning.load(std::memory_order_acquire)) break;  // nobody will make room
            const auto now = Clock::now();
            if (now >= deadline) break;
            if (attempt < 16) {
                sched_yield();
            } else {
                std::this_thread::sleep_for(std::min<Clock::duration>(sleep, deadline - now));
                sleep = std::min(sleep * 2, std::chrono::microseconds(1000));
            }
            if (tryPushNoting(record, &index)) return true;
        }
    }
    g_monitorBuffer.countDrop();
    return false;
}

void setCollectorGpu(CollectorGpu* gpu) { g_collectorGpu.store(gpu, std::memory_order_release); }

CollectorGpu* collectorGpu() { return g_collectorGpu.load(std::memory_order_acquire); }

bool pushWithBackoff(const ActivityRecord& record, std::chrono::nanoseconds patience) {
    return pushWithBackoff(record, Clock::now() + patience);
}

}  // namespace vexol
