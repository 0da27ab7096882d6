#pragma once
// An optional per-scope profiler owned by the CUPTI backend.

#include <cuda.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "backends/nvidia/cubin_info.h"
#include "core/monitor_types.h"
#include "model/events.h"

namespace vexol {

// What the backend hands an engine when it starts it.
struct EngineContext {
    CUcontext cuda_ctx = nullptr;
    uint32_t device_id = 0;
    std::string chip_name;
    std::mutex* cubin_mutex = nullptr;  // guards *cubin_map; may be null
    CubinMap* cubin_map = nullptr;      // may be null
};

class IProfilingEngine {
public:
    virtual ~IProfilingEngine() = default;
    virtual const char* name() const = 0;
    virtual bool initialize(const MonitorOptions& options, const EngineContext& ctx) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void shutdown() = 0;
    virtual void onScopeStart(const char* /*name*/) {}
    virtual void onScopeStop(const char* name) = 0;
    virtual void onPerfScopeStart(const char* /*name*/) {}
    virtual void onPerfScopeStop(const char* /*name*/) {}
    virtual std::optional<PerfMetricEvent> takeLastPerfEvent() { return std::nullopt; }
};

}  // namespace vexol
