#include "session/portable_range.h"

#include <string_view>
#include <utility>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/debug_logger.h"
#include "session/monitor.h"
#include "session/scope_recorder.h"
#include "core/runtime.h"

namespace vexol {
namespace {

// A started range that will never be stopped: its events go with it.
void discard(void* handle) {
    auto* record = static_cast<ActivityRecord*>(handle);
    auto& gpu = platform::gpu();
    if (record->start_event != nullptr) gpu.eventDestroy(record->start_event);
    if (record->stop_event != nullptr) gpu.eventDestroy(record->stop_event);
    delete record;
}

}  // namespace

PortableRange::PortableRange(std::string name) : name_(std::move(name)), pid_(detail::GetPid()) {
    SessionHold rt;
    if (!rt || !rt->logger) return;
    session_ = rt->serial;
    Monitor::RecordStart(name_.c_str(), nullptr, TraceType::Range, &handle_);
}

PortableRange::~PortableRange() { end(); }

void PortableRange::end() noexcept {
    void* handle = std::exchange(handle_, nullptr);
    if (handle == nullptr) return;
    try {
        if (pid_ != detail::GetPid()) {
            // A copy in a forked child: its events belong to the parent's
            // CUDA context, which the child must not touch; left as they are.
            detail::noteEndNotRecorded(kRangeEndNotRecorded, "range", name_, "the parent process");
            return;
        }
        {
            SessionHold rt;
            if (rt && rt->logger && rt->serial == session_) {
                Monitor::RecordStop(handle, nullptr);
                return;
            }
        }
        discard(handle);
        detail::noteEndNotRecorded(kRangeEndNotRecorded, "range", name_, "an earlier session");
    } catch (...) {
        // Out of memory while reporting: the application goes on.
    }
}

}  // namespace vexol
