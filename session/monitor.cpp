#include "session/monitor.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/backend_factory.h"
#include "backends/nvidia/collector_gpu.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/collector_gpu.h"
#include "core/collector.h"
#include "core/debug_logger.h"
#include "core/monitor_overhead.h"
#include "core/ring_buffer.h"

namespace vexol {

std::unique_ptr<IMonitorBackend> g_monitorBackend;
std::thread g_collectorThread;

namespace {

std::atomic<detail::MonitorBackendFactory> g_backendFactory{nullptr};

// The collector measures ranges with NVIDIA's calls until a backend gives
// its own: ranges may be stopped, and the ring drained, with no monitor up.
[[maybe_unused]] const bool g_defaultCollectorGpu = (setCollectorGpu(&nvidia::collectorGpu()), true);

// Handles opened by PushRange on this thread, innermost last.
thread_local std::vector<void*> threadRangeStack;

SessionGate g_monitorGate;

// How long a scope end waits for the collector to write the samples its
// engine handed over, counted from the collector's last progress: it only
// gives up on a collector that has stopped moving (one stuck on a range's
// stop event moves again within that event's wait).
std::chrono::nanoseconds handOverPatience() { return detail::rangeStopWait() + std::chrono::seconds(1); }

// How long process exit waits for application threads still inside the
// backend before it leaves the backend to them.
constexpr std::chrono::seconds kExitPatience{2};

// How long a new cycle waits for a straggler's claimed slot to be published.
constexpr std::chrono::milliseconds kLeftoverPatience{200};

void stopCollector() {
    g_collectorRunning.store(false, std::memory_order_release);
    if (g_collectorThread.joinable()) g_collectorThread.join();
}

}  // namespace

void Monitor::Initialize(const MonitorOptions& options) {
    if (g_monitorInitialized.exchange(true)) return;
    DebugLogger::setEnabled(options.enable_debug_output);
    // A collector left over from an abandoned cycle would make the thread
    // assignment below terminate the process.
    if (g_collectorThread.joinable()) stopCollector();
    // Nothing of an earlier cycle is written into this one.
    detail::DiscardRingLeftovers();
    const detail::MonitorBackendFactory factory = g_backendFactory.load(std::memory_order_acquire);
    g_monitorBackend = factory != nullptr ? factory() : nvidia::makeMonitorBackend();
    if (CollectorGpu* gpu = g_monitorBackend->collectorGpu()) setCollectorGpu(gpu);
    g_monitorBackend->initialize(options);
    g_collectorRunning.store(true, std::memory_order_release);
    g_collectorThread = std::thread(CollectorLoop);
    g_monitorGate.open();
}

void Monitor::Shutdown() {
    if (!g_monitorInitialized.exchange(false)) return;
    // Application threads inside a scope hook finish with the live backend
    // first; later ones find the gate closed and do nothing.
    g_monitorGate.close();
    if (g_monitorBackend) g_monitorBackend->shutdown();
    // The collector drains the ring before it leaves, so everything the
    // backend pushed during its shutdown is written.
    stopCollector();
    g_monitorBackend.reset();
}

void Monitor::Start() {
    if (g_monitorBackend) g_monitorBackend->start();
}

void Monitor::Stop() {
    if (g_monitorBackend) g_monitorBackend->stop();
}

IMonitorBackend* Monitor::GetBackend() { return g_monitorBackend.get(); }

void Monitor::BeginProfilerScope(const char* name) {
    SessionGate::Hold hold(g_monitorGate);
    if (hold && g_monitorBackend) g_monitorBackend->OnScopeStart(name);
}

void Monitor::EndProfilerScope(const char* name) {
    SessionGate::Hold hold(g_monitorGate);
    if (!hold || !g_monitorBackend) return;
    const uint64_t before = detail::handedOverThrough();
    {
        // Written when the engine collected (it says what it did) or waited.
        detail::HeldThread held(kEngineCollect, false);
        held.setDetail("the profiling engine's scope end waited for room in the activity ring");
        g_monitorBackend->OnScopeStop(name);
    }
    // The samples the engine collected at this scope end say nothing about
    // their scope except by where they sit in the log: they must be written
    // before the application goes on to its next scope.
    const uint64_t through = detail::handedOverThrough();
    if (through == before) return;
    detail::HeldThread held(kFlushWait);
    held.setDetail("the scope's profile samples written out before the thread goes on");
    detail::awaitWritten(through, handOverPatience());
}

void Monitor::BeginPerfScope(const char* name) {
    SessionGate::Hold hold(g_monitorGate);
    if (hold && g_monitorBackend) g_monitorBackend->OnPerfScopeStart(name);
}

void Monitor::EndPerfScope(const char* name) {
    SessionGate::Hold hold(g_monitorGate);
    if (hold && g_monitorBackend) g_monitorBackend->OnPerfScopeStop(name);
}

void Monitor::RecordStart(const char* name, cudaStream_t stream, TraceType type, void** handle) {
    if (handle == nullptr) return;  // nobody could ever stop it
    auto* record = new ActivityRecord();
    record->name_id = NameTable::instance().intern(name != nullptr ? name : "");
    record->type = type;
    record->stream = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stream));
    record->start_ns = detail::GetTimestampNs();
    record->has_details = false;
    record->duration_ns = 0;
    auto& gpu = platform::gpu();
    gpu.eventCreate(&record->start_event);
    gpu.eventCreate(&record->stop_event);
    gpu.eventRecord(record->start_event, stream);
    *handle = record;
}

void Monitor::RecordStop(void* handle, cudaStream_t stream) {
    if (handle == nullptr) return;
    auto* record = static_cast<ActivityRecord*>(handle);
    auto& gpu = platform::gpu();
    gpu.eventRecord(record->stop_event, stream);
    // On success the collector owns the two events from here on.
    if (!g_monitorBuffer.push(*record)) {
        if (record->start_event != nullptr) gpu.eventDestroy(record->start_event);
        if (record->stop_event != nullptr) gpu.eventDestroy(record->stop_event);
    }
    delete record;
}

void Monitor::PushRange(const char* name) {
    void* handle = nullptr;
    RecordStart(name, nullptr, TraceType::Range, &handle);
    threadRangeStack.push_back(handle);
}

void Monitor::PopRange() {
    if (threadRangeStack.empty()) return;
    void* handle = threadRangeStack.back();
    threadRangeStack.pop_back();
    RecordStop(handle, nullptr);
}

namespace detail {

void AbandonMonitorAtExit() {
    if (!g_monitorInitialized.exchange(false)) return;
    // Threads still inside a hook keep the backend: it is never destroyed
    // here, and whatever they push after the collector's last drain is lost.
    (void)g_monitorGate.closeUntil(std::chrono::steady_clock::now() + kExitPatience);
    stopCollector();
    // Deliberately leaked: its destructor would call into CUPTI, which may
    // already be gone this late.
    (void)g_monitorBackend.release();
}

SessionGate& monitorGate() { return g_monitorGate; }

MonitorBackendFactory setMonitorBackendFactory(MonitorBackendFactory factory) {
    return g_backendFactory.exchange(factory, std::memory_order_acq_rel);
}

std::unique_ptr<IMonitorBackend> ExchangeBackend(std::unique_ptr<IMonitorBackend> backend) {
    const bool wasOpen = g_monitorGate.isOpen();
    g_monitorGate.close();
    std::unique_ptr<IMonitorBackend> previous = std::exchange(g_monitorBackend, std::move(backend));
    if (wasOpen) g_monitorGate.open();
    return previous;
}

void DiscardRingLeftovers() {
    auto& gpu = platform::gpu();
    const auto patienceEnd = std::chrono::steady_clock::now() + kLeftoverPatience;
    ActivityRecord r;
    for (;;) {
        if (g_monitorBuffer.pop(r)) {
            if (r.start_event != nullptr) gpu.eventDestroy(r.start_event);
            if (r.stop_event != nullptr) gpu.eventDestroy(r.stop_event);
            g_monitorBuffer.countDrop();
            noteRecordConsumed();
            continue;
        }
        if (g_monitorBuffer.popped() >= g_monitorBuffer.claimed() ||
            std::chrono::steady_clock::now() > patienceEnd) {
            break;
        }
        std::this_thread::yield();
    }
    discardSpilledActivity();
}

void DisownMonitorInChild() {
    g_monitorGate.resetInChild();
    g_monitorInitialized.store(false, std::memory_order_relaxed);
    g_collectorRunning.store(false, std::memory_order_relaxed);
    // The parent's collector thread does not exist here: joining it would
    // hang and destroying a joinable handle would abort, so the handle is
    // simply forgotten.
    ::new (static_cast<void*>(&g_collectorThread)) std::thread();
    (void)g_monitorBackend.release();
    g_monitorBuffer.resetInChild();
    resetRecordsConsumedInChild();
}

}  // namespace detail
}  // namespace vexol
