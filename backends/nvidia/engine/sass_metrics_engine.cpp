/*
 * Drives CUPTI's SASS metrics for one CUDA context and turns the flushed counters into profile
 * sample records. Initialize only stores its inputs; start initialises the profiler, resolves
 * metric ids, sets the configuration and enables collection, in that order. A scope end sizes its
 * buffers from CUPTI's own counts, flushes into them and hands the values to a pusher. The flags
 * configSet_ and enabled_ record how far set-up got, so shutdown undoes just those steps in
 * reverse, and a repeated call finds nothing left to undo.
 */
#include "backends/nvidia/engine/sass_metrics_engine.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/engine/sample_pusher.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/debug_logger.h"
#include "core/diagnostics.h"

namespace vexol {

const std::vector<std::string> g_sassMetricNames = {"smsp__sass_inst_executed"};

namespace {

constexpr const char* kUnit = "backends/nvidia/engine/sass_metrics_engine";
constexpr const char* kComponent = "SassMetricsEngine";

// Stops the build when a CUPTI header has other parameter sizes than these. The _STRUCT_SIZE
// values end at the last field, without tail padding: Enable is three 8-byte fields and a 1-byte
// flag, 25 bytes, where sizeof would give 32.
static_assert(CUpti_Profiler_Initialize_Params_STRUCT_SIZE == 16);
static_assert(sizeof(CUpti_SassMetrics_GetProperties_Params) == 56);
static_assert(CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE == 36);
static_assert(CUpti_SassMetricsEnable_Params_STRUCT_SIZE == 25);
static_assert(CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE == 40);
static_assert(CUpti_SassMetricsFlushData_Params_STRUCT_SIZE == 40);
static_assert(sizeof(CUpti_SassMetrics_Data) == 48);
static_assert(CUpti_SassMetricsDisable_Params_STRUCT_SIZE == 32);
static_assert(CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE == 20);

// Returns true when the call failed. The line is a parameter because __LINE__ written in here
// would name this helper rather than the call site.
bool reportIfFailed(const char* call, CUptiResult status, int line) {
    return LogCuptiErrorIfFailedImpl(kComponent, call, status, kUnit, line);
}

}  // namespace

SassMetricsEngine::~SassMetricsEngine() { shutdown(); }

bool SassMetricsEngine::initialize(const MonitorOptions& options, const EngineContext& context) {
    opts = options;
    ctx = context;
    sourceLines_.attach(ctx.cubin_mutex, ctx.cubin_map);
    DebugLogger::log("[SassMetricsEngine] initialized");
    return true;
}

void SassMetricsEngine::start() {
    if (ctx.cuda_ctx == nullptr) {
        logLocatedError(kUnit, __LINE__, "[SassMetricsEngine] No CUDA context available");
        return;
    }
    CUpti_Profiler_Initialize_Params init{};
    init.structSize = CUpti_Profiler_Initialize_Params_STRUCT_SIZE;
    init.pPriv = nullptr;
    // A failure here is only logged; the steps below still run and report their own errors.
    reportIfFailed("cuptiProfilerInitialize", platform::gpu().profilerInitialize(&init), __LINE__);
    EnableSassMetrics_();
}

void SassMetricsEngine::shutdown() {
    // Held for the whole teardown, so a scope end on another thread cannot flush halfway through
    // it. FlushLocked_ is called directly because StopAndCollectSassMetrics_ would lock this
    // non-recursive mutex again.
    std::lock_guard<std::mutex> flushing(flushMutex);
    if (enabled_) {
        // What was not flushed before Disable is dropped: flush first.
        FlushLocked_();
        CUpti_SassMetricsDisable_Params disable{};
        disable.structSize = CUpti_SassMetricsDisable_Params_STRUCT_SIZE;
        disable.pPriv = nullptr;
        disable.ctx = ctx.cuda_ctx;
        if (!reportIfFailed("cuptiSassMetricsDisable", platform::gpu().sassMetricsDisable(&disable),
                            __LINE__) &&
            disable.numOfDroppedRecords > 0) {
            logLocatedError(kUnit, __LINE__, "[SassMetricsEngine] ", disable.numOfDroppedRecords,
                            " metric records dropped by CUPTI at disable");
            writeDiagnostic("sass_records_dropped", disable.numOfDroppedRecords,
                            "SASS metric records CUPTI dropped when collection was disabled");
        }
        enabled_ = false;
    }
    if (configSet_) {
        CUpti_SassMetricsUnsetConfig_Params unset{};
        unset.structSize = CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE;
        unset.pPriv = nullptr;
        unset.deviceIndex = ctx.device_id;
        reportIfFailed("cuptiSassMetricsUnsetConfig", platform::gpu().sassMetricsUnsetConfig(&unset),
                       __LINE__);
        configSet_ = false;
    }
    sourceLines_.clear();
    // The array came from calloc and its holder from new, so each is released by its own
    // counterpart, the array first because the holder has its pointer.
    if (configBuffers == nullptr) return;
    std::free(configBuffers->configs);
    delete configBuffers;
    configBuffers = nullptr;
}

void SassMetricsEngine::onScopeStop(const char* /*name*/) { StopAndCollectSassMetrics_(); }

void SassMetricsEngine::EnableSassMetrics_() {
    // An empty chip name means the context did not supply one. The device id is then asked from
    // CUPTI as well and replaces the stored one, so the chip name, the configuration and the
    // records refer to the same device.
    if (ctx.chip_name.empty()) {
        uint32_t deviceId = 0;
        if (reportIfFailed("cuptiGetDeviceId", platform::gpu().getDeviceId(ctx.cuda_ctx, &deviceId),
                           __LINE__)) {
            return;
        }
        ctx.device_id = deviceId;
        const char* chip = getChipName(ctx.device_id);
        ctx.chip_name = chip != nullptr ? chip : "";
    }

    metricIdNames.clear();
    if (configBuffers == nullptr) {
        auto* buffers = new SassConfigBuffers();
        buffers->configs = static_cast<CUpti_SassMetrics_Config*>(
            std::calloc(g_sassMetricNames.size(), sizeof(CUpti_SassMetrics_Config)));
        if (buffers->configs == nullptr && !g_sassMetricNames.empty()) {
            delete buffers;
            throw std::bad_alloc();
        }
        configBuffers = buffers;
    }

    configBuffers->count = 0;
    for (const std::string& metric : g_sassMetricNames) {
        CUpti_SassMetrics_GetProperties_Params props{};
        props.structSize = sizeof(CUpti_SassMetrics_GetProperties_Params);
        props.pPriv = nullptr;
        props.pChipName = ctx.chip_name.c_str();
        props.pMetricName = metric.c_str();
        if (reportIfFailed("cuptiSassMetricsGetProperties",
                           platform::gpu().sassMetricsGetProperties(&props), __LINE__)) {
            continue;
        }
        // The count moves only for metrics that resolved, which keeps valid entries contiguous: if
        // the second of three names failed, the first and third would fill slots 0 and 1 and count
        // would be 2.
        CUpti_SassMetrics_Config& entry = configBuffers->configs[configBuffers->count++];
        entry.metricId = props.metric.metricId;
        entry.outputGranularity = CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_GPU;
        metricIdNames[props.metric.metricId] = metric;
    }

    CUpti_SassMetricsSetConfig_Params set{};
    set.structSize = CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE;
    set.pPriv = nullptr;
    set.numOfMetricConfig = configBuffers->count;
    set.pConfigs = configBuffers->configs;
    set.deviceIndex = ctx.device_id;
    const CUptiResult configStatus = platform::gpu().sassMetricsSetConfig(&set);
    // Invalid operation means someone else's configuration is set for the
    // device; collection can still be enabled on it, but it is not ours to
    // unset.
    if (configStatus != CUPTI_SUCCESS && configStatus != CUPTI_ERROR_INVALID_OPERATION) {
        logLocatedError(kUnit, __LINE__, "[SassMetricsEngine] Failed to enable SASS Metrics");
        return;
    }
    // Set before Enable is tried, so shutdown unsets the configuration even when enabling fails.
    configSet_ = configStatus == CUPTI_SUCCESS;

    CUpti_SassMetricsEnable_Params enable{};
    enable.structSize = CUpti_SassMetricsEnable_Params_STRUCT_SIZE;
    enable.pPriv = nullptr;
    enable.ctx = ctx.cuda_ctx;
    enable.enableLazyPatching = 1;
    if (platform::gpu().sassMetricsEnable(&enable) != CUPTI_SUCCESS) {
        logLocatedError(kUnit, __LINE__, "[SassMetricsEngine] Failed to enable SASS Metrics");
        return;
    }
    enabled_ = true;
    DebugLogger::log("[SassMetricsEngine] SASS Metrics Enabled");
}

void SassMetricsEngine::StopAndCollectSassMetrics_() {
    if (ctx.cuda_ctx == nullptr) return;
    std::lock_guard<std::mutex> flushing(flushMutex);
    FlushLocked_();
}

// The caller must hold flushMutex. CUPTI writes into arrays supplied by this method, so it asks
// for the counts first, allocates to fit, then flushes. A failed call or zero records ends it
// quietly with nothing pushed.
void SassMetricsEngine::FlushLocked_() {

    CUpti_SassMetricsGetDataProperties_Params props{};
    props.structSize = CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE;
    props.pPriv = nullptr;
    props.ctx = ctx.cuda_ctx;
    if (platform::gpu().sassMetricsGetDataProperties(&props) != CUPTI_SUCCESS) return;
    const size_t numRecords = props.numOfPatchedInstructionRecords;
    const size_t numInstances = props.numOfInstances;
    if (numRecords == 0) return;
    // Keeps numRecords * numInstances from wrapping, which would allocate too few values for the
    // pointers set up below. The zero test comes first to avoid dividing by zero.
    if (numInstances != 0 && numRecords > SIZE_MAX / numInstances) return;

    std::vector<CUpti_SassMetrics_Data> records(numRecords);
    // One flat array holds the values of all records: record r owns numInstances slots from r *
    // numInstances, so with 4 instances record 2 uses slots 8 to 11. It must not be resized once
    // the records point into it.
    std::vector<CUpti_SassMetrics_InstanceValue> values(numRecords * numInstances);
    for (size_t r = 0; r < numRecords; ++r) {
        records[r] = CUpti_SassMetrics_Data{};
        records[r].structSize = sizeof(CUpti_SassMetrics_Data);
        records[r].pInstanceValues = numInstances > 0 ? &values[r * numInstances] : nullptr;
    }

    CUpti_SassMetricsFlushData_Params flush{};
    flush.structSize = CUpti_SassMetricsFlushData_Params_STRUCT_SIZE;
    flush.pPriv = nullptr;
    flush.ctx = ctx.cuda_ctx;
    flush.numOfPatchedInstructionRecords = numRecords;
    flush.numOfInstances = numInstances;
    flush.pMetricsData = records.data();
    if (platform::gpu().sassMetricsFlushData(&flush) != CUPTI_SUCCESS) return;

    // New for each flush, so a flush that ran out of patience does not shorten the waits of the
    // next.
    SamplePusher pusher;
    for (size_t r = 0; r < numRecords; ++r) {
        const CUpti_SassMetrics_Data& data = records[r];
        const char* function = data.functionName != nullptr ? data.functionName : "unknown";
        // Looked up once per record, since its instances share one instruction. The reference may
        // point into the cache's map, which keeps entries in place as it grows; only clear ends
        // it, and shutdown calls that under the same mutex.
        const nvidia::SourceCorrelation& source =
            sourceLines_.lookup(data.cubinCrc, function, data.pcOffset);

        for (size_t i = 0; i < numInstances; ++i) {
            const CUpti_SassMetrics_InstanceValue& value = values[r * numInstances + i];
            ActivityRecord rec{};
            rec.type = TraceType::ProfileSample;
            rec.start_ns = detail::GetTimestampNs();
            rec.device_id = static_cast<int32_t>(ctx.device_id);
            rec.pc_offset = data.pcOffset;
            copyText(rec.sample_kind, "sass_metric");
            copyText(rec.function_name, function);
            if (!source.fileName.empty()) {
                copyText(rec.source_file, source.fileName.c_str());
                rec.source_line = source.lineNumber;
            }
            auto name = metricIdNames.find(value.metricId);
            if (name != metricIdNames.end()) {
                copyText(rec.metric_name, name->second.c_str());
            } else {
                // An id missing from the map still gets a distinct label: id 42 becomes metric_42.
                copyText(rec.metric_name, ("metric_" + std::to_string(value.metricId)).c_str());
            }
            rec.metric_value = value.value;
            pusher.push(rec);
        }
    }
    if (pusher.dropped() > 0) {
        logLocatedError(kUnit, __LINE__, "[SassMetricsEngine] ", pusher.dropped(),
                        " metric records dropped: the collector did not keep up");
    }
}

}  // namespace vexol
