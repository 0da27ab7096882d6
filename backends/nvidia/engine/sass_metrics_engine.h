#pragma once
// Per-instruction SASS metrics. Collection is switched on once when the engine
// starts and stays on until it shuts down; every profiler scope end (nested
// ones included) flushes what CUPTI has accumulated for the context, maps
// each instruction to its source line and pushes one record per (instruction,
// metric instance). Shutdown flushes once more, disables collection (kernels
// are no longer patched) and unsets the configuration it set, as each
// SetConfig needs its UnsetConfig before the device can be configured again.

#include <cupti_sass_metrics.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/engine/source_line_cache.h"
#include "core/monitor_types.h"

namespace vexol {

// The metrics the engine configures.
extern const std::vector<std::string> g_sassMetricNames;

// CUPTI's metric configuration, allocated once with room for every name of
// g_sassMetricNames; count is the number of valid entries.
struct SassConfigBuffers {
    CUpti_SassMetrics_Config* configs = nullptr;
    size_t count = 0;
};

class SassMetricsEngine : public IProfilingEngine {
public:
    SassMetricsEngine() = default;
    ~SassMetricsEngine() override;
    SassMetricsEngine(const SassMetricsEngine&) = delete;
    SassMetricsEngine& operator=(const SassMetricsEngine&) = delete;

    const char* name() const override { return "SassMetricsEngine"; }
    bool initialize(const MonitorOptions& options, const EngineContext& ctx) override;
    void start() override;
    void stop() override {}
    void shutdown() override;
    void onScopeStop(const char* name) override;

private:
    void EnableSassMetrics_();
    void StopAndCollectSassMetrics_();
    void FlushLocked_();

    MonitorOptions opts{};
    EngineContext ctx{};
    SassConfigBuffers* configBuffers = nullptr;
    std::unordered_map<uint64_t, std::string> metricIdNames;
    nvidia::SourceLineCache sourceLines_;  // used under flushMutex
    bool configSet_ = false;  // our SetConfig succeeded: ours to unset
    bool enabled_ = false;    // our Enable succeeded: ours to disable
    // Serialises scope-end flushes from different threads: each flush reads
    // CUPTI's record count and then drains it, which must not interleave with
    // another drain of the same context.
    std::mutex flushMutex;
};

}  // namespace vexol
