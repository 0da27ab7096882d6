#pragma once
// Stateless helpers around CUPTI's SASS metrics interface, for applications
// that drive per-instruction metrics themselves, and the SASS-to-source
// mapping the profiling engines use.
//
// Typical use: setMetricsConfig -> enableMetrics -> (GPU work) ->
// flushMetricsData (as often as wanted) -> disableMetrics -> unsetMetricsConfig.
// sampleSourceCorrelation is independent of the others. Every CUPTI failure is
// reported on the console (when debug output is on) and turned into a negative
// result; nothing throws.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexol::nvidia {

struct SassMetricData {
    struct MetricValue {
        uint64_t metricId = 0;
        uint64_t value = 0;
    };

    uint32_t cubinCrc = 0;
    uint32_t functionIndex = 0;
    std::string functionName;  // empty when CUPTI gives none
    uint32_t pcOffset = 0;
    std::vector<MetricValue> metrics;  // one per metric instance, CUPTI's order
};

struct SourceCorrelation {
    std::string fileName;
    std::string dirName;
    uint32_t lineNumber = 0;
};

class CuptiSass {
public:
    CuptiSass() = delete;

    static bool setMetricsConfig(uint32_t deviceIndex, const std::vector<std::string>& metricNames);
    static bool unsetMetricsConfig(uint32_t deviceIndex);
    static bool enableMetrics(void* ctx);
    static bool disableMetrics(void* ctx);
    static std::vector<SassMetricData> flushMetricsData(void* ctx);
    static SourceCorrelation sampleSourceCorrelation(const void* cubin, size_t cubinSize,
                                                     const char* functionName, size_t pcOffset);
};

}  // namespace vexol::nvidia
