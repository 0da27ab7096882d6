/*
 * Times the intervals in which an application thread is held and writes one record per outermost
 * armed interval; it also writes the session's options record. Nested intervals find the outermost
 * one through a thread-local pointer, so no lock is needed, but they must be destroyed before it,
 * as scoped objects are.
 */
#include "core/monitor_overhead.h"

#include <unistd.h>

#include "core/collector.h"
#include "core/debug_logger.h"
#include "core/runtime.h"
#include "vexol/options.h"
#include "model/overhead_models.h"

namespace vexol {
namespace {

thread_local detail::HeldThread* t_outermost = nullptr;
thread_local bool t_monitorThread = false;

// There is no default case, so a value outside the listed ones falls through to "Unknown".
const char* backendName(BackendKind backend) {
    switch (backend) {
        case BackendKind::Auto: return "Auto";
        case BackendKind::Nvidia: return "Nvidia";
        case BackendKind::Amd: return "Amd";
        case BackendKind::None: return "None";
    }
    return "Unknown";
}

const char* engineName(ProfilingEngine engine) {
    switch (engine) {
        case ProfilingEngine::None: return "None";
        case ProfilingEngine::PcSampling: return "PcSampling";
        case ProfilingEngine::SassMetrics: return "SassMetrics";
        case ProfilingEngine::RangeProfiler: return "RangeProfiler";
    }
    return "Unknown";
}

}  // namespace

namespace detail {

// outer_ is the outermost interval, not the next one out: with A, B and C nested, both B and C
// point to A.
HeldThread::HeldThread(const char* kind, bool armed)
    : kind_(kind), armed_(armed), outer_(t_outermost), start_ns_(GetTimestampNs()) {
    if (outer_ == nullptr) t_outermost = this;
}

// A later call replaces the detail of an earlier one.
void HeldThread::describe(std::string detail) {
    if (t_outermost == nullptr) return;
    t_outermost->armed_ = true;
    t_outermost->detail_ = std::move(detail);
}

HeldThread::~HeldThread() {
    // A nested interval passes on only its armed flag. An unarmed outer one from 0 to 100 with an
    // armed one from 20 to 50 inside gives one record, 0 to 100, under the outer kind.
    if (outer_ != nullptr) {
        if (armed_) outer_->armed_ = true;
        return;
    }
    // Cleared before any return below, so that no later interval on this thread points to a
    // destroyed object.
    t_outermost = nullptr;
    if (!armed_ || t_monitorThread || isCollectorThread()) return;
    // An exception leaving a destructor would terminate the program.
    try {
        // Taken before the session is held and the record built, so that work is not counted in
        // the interval.
        const int64_t end_ns = GetTimestampNs();
        SessionHold rt;
        if (!rt || !rt->logger) return;
        MonitorOverheadEvent e;
        e.pid = GetPid();
        e.app = rt->app_name;
        e.session_id = rt->session_id;
        e.kind = kind_;
        e.tid = static_cast<int64_t>(::gettid());
        e.start_ns = start_ns_;
        e.end_ns = end_ns;
        e.detail = std::move(detail_);
        rt->logger->write(model::MonitorOverheadModel(e));
    } catch (...) {
        // Out of memory while writing it: this record is lost, the
        // application goes on.
    }
}

void markMonitorThread() { t_monitorThread = true; }

void writeSessionOptions(const InitOptions& options) {
    Runtime* rt = runtime();
    if (rt == nullptr || !rt->logger) return;
    SessionOptionsEvent e;
    e.pid = GetPid();
    e.app = rt->app_name;
    e.session_id = rt->session_id;
    e.ts_ns = GetTimestampNs();
    e.system_sample_rate_ms = options.system_sample_rate_ms;
    e.kernel_sample_rate_ms = options.kernel_sample_rate_ms;
    e.backend = backendName(options.backend);
    e.sampling_auto_start = options.sampling_auto_start;
    e.enable_kernel_details = options.enable_kernel_details;
    e.enable_stack_trace = options.enable_stack_trace;
    e.profiling_engine = engineName(options.profiling_engine);
    rt->logger->write(model::SessionOptionsModel(e));
}

}  // namespace detail
}  // namespace vexol
