#include "core/monitor.h"

#include <cstdint>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/collector.h"
#include "core/debug_logger.h"
#include "core/ring_buffer.h"

namespace vexol {

std::unique_ptr<IMonitorBackend> g_monitorBackend;
std::atomic<bool> g_monitorInitialized{false};
std::atomic<bool> g_collectorRunning{false};
std::thread g_collectorThread;

namespace {

// Handles opened by PushRange on this thread, innermost last.
thread_local std::vector<void*> threadRangeStack;

void stopCollector() {
    g_collectorRunning.store(false, std::memory_order_release);
    if (g_collectorThread.joinable()) g_collectorThread.join();
}

}  // namespace

void Monitor::Initialize(const MonitorOptions& options) {
    if (g_monitorInitialized.exchange(true)) return;
    DebugLogger::setEnabled(options.enable_debug_output);
    g_monitorBackend = std::make_unique<CuptiBackend>();
    g_monitorBackend->initialize(options);
    // A collector left over from an abandoned cycle would make the thread
    // assignment below terminate the process.
    if (g_collectorThread.joinable()) stopCollector();
    g_collectorRunning.store(true, std::memory_order_release);
    g_collectorThread = std::thread(CollectorLoop);
}

void Monitor::Shutdown() {
    if (!g_monitorInitialized.exchange(false)) return;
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
    if (g_monitorBackend) g_monitorBackend->OnScopeStart(name);
}

void Monitor::EndProfilerScope(const char* name) {
    if (g_monitorBackend) g_monitorBackend->OnScopeStop(name);
}

void Monitor::BeginPerfScope(const char* name) {
    if (g_monitorBackend) g_monitorBackend->OnPerfScopeStart(name);
}

void Monitor::EndPerfScope(const char* name) {
    if (g_monitorBackend) g_monitorBackend->OnPerfScopeStop(name);
}

void Monitor::RecordStart(const char* name, cudaStream_t stream, TraceType type, void** handle) {
    if (handle == nullptr) return;  // nobody could ever stop it
    auto* record = new ActivityRecord();
    copyText(record->name, name);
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
    stopCollector();
    // Deliberately leaked: its destructor would call into CUPTI, which may
    // already be gone this late.
    (void)g_monitorBackend.release();
}

}  // namespace detail
}  // namespace vexol
