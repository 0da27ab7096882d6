/*
 * Wraps CUPTI's SASS metrics calls, sending them through platform::gpu() and turning CUPTI's
 * parameter structs into plain bools, vectors and strings. Configuration belongs to a device
 * index, while enabling, flushing and disabling work on a context, so a caller has to configure
 * the device that its context runs on. Nothing is remembered between calls here: what is
 * configured or enabled is held by CUPTI. Each struct is zeroed and given its size before the
 * call, and failures go through reportFailure, which adds CUPTI's own text for the status.
 */
#include "backends/nvidia/sampler/cupti_sass.h"

#include <cuda.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/debug_logger.h"

namespace vexol::nvidia {
namespace {

// Goes into the log beside __LINE__. The line number is taken where the failure is handled and
// passed down, since __LINE__ inside reportFailure would name the helper instead.
constexpr const char* kUnit = "backends/nvidia/sampler/cupti_sass";

// The structure sizes CUPTI is told.
constexpr size_t kProfilerInitializeSize = 16;
constexpr size_t kGetChipNameSize = 32;
constexpr size_t kGetPropertiesSize = 56;
// Sizes taken from the _STRUCT_SIZE macros end at the last field and leave out tail padding. Here
// four 8-byte fields and a 4-byte device index give 36, where sizeof would round up to 40;
// likewise kEnableSize is three 8-byte fields plus one byte, 25.
constexpr size_t kSetConfigSize = 36;
constexpr size_t kUnsetConfigSize = 20;
constexpr size_t kEnableSize = 25;
constexpr size_t kDisableSize = 32;
constexpr size_t kGetDataPropertiesSize = 40;
constexpr size_t kFlushDataSize = 40;
constexpr size_t kDataRecordSize = 48;
constexpr size_t kSourceCorrelationSize = 64;

// These checks stop the build when the CUPTI headers in use lay a struct out differently from the
// constants above, instead of letting a wrong size reach CUPTI at run time.
static_assert(CUpti_Profiler_Initialize_Params_STRUCT_SIZE == kProfilerInitializeSize);
static_assert(CUpti_Device_GetChipName_Params_STRUCT_SIZE == kGetChipNameSize);
static_assert(sizeof(CUpti_SassMetrics_GetProperties_Params) == kGetPropertiesSize);
static_assert(CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE == kSetConfigSize);
static_assert(CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE == kUnsetConfigSize);
static_assert(CUpti_SassMetricsEnable_Params_STRUCT_SIZE == kEnableSize);
static_assert(CUpti_SassMetricsDisable_Params_STRUCT_SIZE == kDisableSize);
static_assert(CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE == kGetDataPropertiesSize);
static_assert(CUpti_SassMetricsFlushData_Params_STRUCT_SIZE == kFlushDataSize);
static_assert(sizeof(CUpti_SassMetrics_Data) == kDataRecordSize);
// Configs and instance values are passed as arrays, so their element size is also the stride
// between entries.
static_assert(sizeof(CUpti_SassMetrics_Config) == 16);
static_assert(sizeof(CUpti_SassMetrics_InstanceValue) == 16);
static_assert(sizeof(CUpti_GetSassToSourceCorrelationParams) == kSourceCorrelationSize);

const char* resultString(CUptiResult status) {
    const char* text = nullptr;
    // Falls back to fixed text when the lookup fails or leaves the pointer null, so the result can
    // be logged without a null check.
    if (platform::gpu().getResultString(status, &text) != CUPTI_SUCCESS || text == nullptr) {
        return "unknown";
    }
    return text;
}

// "message" + CUPTI's text for status, as one located error line.
void reportFailure(int line, const std::string& message, CUptiResult status) {
    // Returns before asking CUPTI for the status text, which is of no use when nothing will be
    // logged.
    if (!DebugLogger::isEnabled()) return;
    logLocatedError(kUnit, line, message, resultString(status));
}

}  // namespace

// Resolves metric names to ids for the device's chip, then hands CUPTI the whole set in one call.
// A name that can't be resolved is reported and skipped, so true means that at least one metric
// was configured, not that all were: three names with one unknown configure two and return true.
// An empty list returns false.
bool CuptiSass::setMetricsConfig(uint32_t deviceIndex, const std::vector<std::string>& metricNames) {
    CUpti_Profiler_Initialize_Params init{};
    init.structSize = kProfilerInitializeSize;
    init.pPriv = nullptr;
    (void)platform::gpu().profilerInitialize(&init);

    DebugLogger::log("start....");

    // The chip name comes first because metric properties are looked up per chip, not per device
    // index.
    CUpti_Device_GetChipName_Params chip{};
    chip.structSize = kGetChipNameSize;
    chip.pPriv = nullptr;
    chip.deviceIndex = deviceIndex;
    CUptiResult status = platform::gpu().deviceGetChipName(&chip);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiDeviceGetChipName FAILED: ", status);
        return false;
    }

    std::vector<CUpti_SassMetrics_Config> configs;
    configs.reserve(metricNames.size());
    for (const std::string& name : metricNames) {
        CUpti_SassMetrics_GetProperties_Params props{};
        props.structSize = kGetPropertiesSize;
        props.pPriv = nullptr;
        props.pChipName = chip.pChipName;
        props.pMetricName = name.c_str();
        status = platform::gpu().sassMetricsGetProperties(&props);
        if (status != CUPTI_SUCCESS) {
            reportFailure(__LINE__, "[SASS Metrics] Failed to get properties for metric " + name + ": ",
                          status);
            continue;
        }
        CUpti_SassMetrics_Config entry{};
        entry.metricId = props.metric.metricId;
        // One value for the whole GPU per metric; finer granularities split it into several
        // instances, which flushMetricsData would return as separate entries.
        entry.outputGranularity = CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_GPU;
        configs.push_back(entry);
    }

    if (configs.empty()) {
        logLocatedError(kUnit, __LINE__, "[SASS Metrics] No valid metrics to configure.");
        return false;
    }

    CUpti_SassMetricsSetConfig_Params set{};
    set.structSize = kSetConfigSize;
    set.pPriv = nullptr;
    set.numOfMetricConfig = configs.size();
    // Points into the vector's storage, so configs must stay alive and unchanged until the call
    // returns.
    set.pConfigs = configs.data();
    set.deviceIndex = deviceIndex;
    status = platform::gpu().sassMetricsSetConfig(&set);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiSassMetricsSetConfig FAILED: ", status);
        return false;
    }

    DebugLogger::log("[SASS Metrics] Configured ", configs.size(), " metrics for device ",
                     deviceIndex);
    return true;
}

bool CuptiSass::unsetMetricsConfig(uint32_t deviceIndex) {
    CUpti_SassMetricsUnsetConfig_Params params{};
    params.structSize = kUnsetConfigSize;
    params.pPriv = nullptr;
    params.deviceIndex = deviceIndex;
    const CUptiResult status = platform::gpu().sassMetricsUnsetConfig(&params);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiSassMetricsUnsetConfig FAILED: ", status);
        return false;
    }
    return true;
}

// ctx is a CUcontext passed as void*, which keeps the CUDA headers out of this class's header.
bool CuptiSass::enableMetrics(void* ctx) {
    CUpti_SassMetricsEnable_Params params{};
    params.structSize = kEnableSize;
    params.pPriv = nullptr;
    params.ctx = static_cast<CUcontext>(ctx);
    // With lazy patching off, functions are patched during this call rather than at their first
    // launch, so the cost falls here.
    params.enableLazyPatching = 0;
    const CUptiResult status = platform::gpu().sassMetricsEnable(&params);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiSassMetricsEnable FAILED: ", status);
        return false;
    }
    return true;
}

// Does not flush: data still wanted from the context has to be read with flushMetricsData first.
bool CuptiSass::disableMetrics(void* ctx) {
    CUpti_SassMetricsDisable_Params params{};
    params.structSize = kDisableSize;
    params.pPriv = nullptr;
    params.ctx = static_cast<CUcontext>(ctx);
    params.numOfDroppedRecords = 0;
    const CUptiResult status = platform::gpu().sassMetricsDisable(&params);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiSassMetricsDisable FAILED: ", status);
        return false;
    }
    return true;
}

// Works in two steps: asks CUPTI how many records and instances there are, then allocates for
// those counts and has CUPTI fill the buffers. An empty result can mean either no data or a
// failure; the log alone tells them apart.
std::vector<SassMetricData> CuptiSass::flushMetricsData(void* ctx) {
    CUpti_SassMetricsGetDataProperties_Params props{};
    props.structSize = kGetDataPropertiesSize;
    props.pPriv = nullptr;
    props.ctx = static_cast<CUcontext>(ctx);
    CUptiResult status = platform::gpu().sassMetricsGetDataProperties(&props);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiSassMetricsGetDataProperties FAILED: ", status);
        return {};
    }
    const size_t numRecords = props.numOfPatchedInstructionRecords;
    const size_t numInstances = props.numOfInstances;
    if (numRecords == 0) return {};
    // Counts that could not be allocated as asked are treated as nothing to flush.
    if (numInstances != 0 && numRecords > SIZE_MAX / numInstances) return {};

    std::vector<CUpti_SassMetrics_Data> records(numRecords);
    // One flat block holds the values of all records. With 3 instances, record 2 owns values[6] to
    // values[8]. The records keep raw pointers into it, so it must not be resized before the copy
    // below.
    std::vector<CUpti_SassMetrics_InstanceValue> values(numRecords * numInstances);
    for (size_t r = 0; r < numRecords; ++r) {
        records[r] = CUpti_SassMetrics_Data{};
        records[r].structSize = kDataRecordSize;
        // Without instances the block is empty and indexing it would be undefined, hence the null
        // pointer.
        records[r].pInstanceValues = numInstances > 0 ? &values[r * numInstances] : nullptr;
    }

    CUpti_SassMetricsFlushData_Params flush{};
    flush.structSize = kFlushDataSize;
    flush.pPriv = nullptr;
    flush.ctx = static_cast<CUcontext>(ctx);
    flush.numOfPatchedInstructionRecords = numRecords;
    flush.numOfInstances = numInstances;
    flush.pMetricsData = records.data();
    status = platform::gpu().sassMetricsFlushData(&flush);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiSassMetricsFlushData FAILED: ", status);
        return {};
    }

    std::vector<SassMetricData> result;
    result.reserve(numRecords);
    for (size_t r = 0; r < numRecords; ++r) {
        const CUpti_SassMetrics_Data& rec = records[r];
        SassMetricData out;
        out.cubinCrc = rec.cubinCrc;
        out.functionIndex = rec.functionIndex;
        if (rec.functionName != nullptr) out.functionName = rec.functionName;
        out.pcOffset = rec.pcOffset;
        out.metrics.reserve(numInstances);
        // Read our own slice: CUPTI fills the arrays we handed it.
        for (size_t i = 0; i < numInstances; ++i) {
            const CUpti_SassMetrics_InstanceValue& v = values[r * numInstances + i];
            out.metrics.push_back({v.metricId, v.value});
        }
        result.push_back(std::move(out));
    }
    return result;
}

SourceCorrelation CuptiSass::sampleSourceCorrelation(const void* cubin, size_t cubinSize,
                                                     const char* functionName, size_t pcOffset) {
    CUpti_GetSassToSourceCorrelationParams params{};
    params.size = kSourceCorrelationSize;
    params.cubin = cubin;
    params.functionName = functionName;
    params.cubinSize = cubinSize;
    params.lineNumber = 0;
    params.pcOffset = pcOffset;
    params.fileName = nullptr;
    params.dirName = nullptr;
    const CUptiResult status = platform::gpu().getSassToSourceCorrelation(&params);
    if (status != CUPTI_SUCCESS) {
        reportFailure(__LINE__, "[SASS Metrics] cuptiGetSassToSourceCorrelation FAILED: ", status);
        return {};
    }

    SourceCorrelation result;
    // The caller owns the name strings CUPTI allocates, so each is copied before being freed. The
    // null check matters because a std::string can't be assigned from a null pointer.
    if (params.fileName != nullptr) {
        result.fileName = params.fileName;
        std::free(params.fileName);
    }
    if (params.dirName != nullptr) {
        result.dirName = params.dirName;
        std::free(params.dirName);
    }
    result.lineNumber = params.lineNumber;
    return result;
}

}  // namespace vexol::nvidia
