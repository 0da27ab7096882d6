// The simulated device's SASS metrics, SASS-to-source correlation, cubin CRC,
// device ids, chip names and CUPTI result texts.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Answers the CUPTI calls around SASS from scripted data: image CRCs, device and chip lookups,
// result texts, SASS metric sessions and the mapping from an instruction to its source line. A
// metric session is configured per device, enabled on one context, queried for its record and
// instance counts, flushed and disabled; all of these steps share sassConfigs, sassPending and
// sassCtx under mu. Source lookups identify an image by its CRC, cached by address and size, and
// try the scripted lines before the cubin's own line table. Each entry point lets the status from
// enter override its own checks.
CUptiResult checkSize(size_t given, size_t needed) {
    return given < needed ? CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT : CUPTI_SUCCESS;
}

// Built on first use; initialization of a function-local static is thread-safe, so no lock is
// needed.
const std::array<uint32_t, 256>& crcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Runs one byte value through eight single-bit steps, so that cubinCrc can take a byte
            // per lookup. For i = 128 the first seven steps only shift, leaving 1, and the eighth
            // yields 0xEDB88320, which is therefore entry 128.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// A cheap summary of an image's bytes: its head, its tail and 64 words spread
// evenly over the rest. A buffer reused for another image at the same address
// and size changes it (an ELF image's header and section table alone differ).
uint64_t fingerprint(const uint8_t* p, size_t size) {
    // The size goes into the start value, so images of different lengths start from different
    // states even if the sampled bytes agree.
    uint64_t h = 0xcbf29ce484222325ULL ^ size;
    auto mix = [&](size_t from, size_t n) {
        // The bound on size lets the calls below ask for more bytes than a small image has.
        for (size_t i = from; i < from + n && i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    };
    mix(0, 64);
    // For an image of 64 bytes or less this reads the head a second time, which avoids wrapping
    // below zero.
    mix(size > 64 ? size - 64 : 0, 64);
    constexpr size_t kWords = 64;
    // With 6400 bytes the step is 100, so 8 bytes are read at 0, 100, 200 and on to 6300. Below 64
    // bytes the step is 0 and all rounds read the start again. The cost is bounded whatever the
    // image's size, but a change between the sampled places goes unnoticed.
    for (size_t w = 0; w < kWords; ++w) mix(size / kWords * w, 8);
    return h;
}

// Upper bound for the cache of image CRCs. It is emptied as a whole when full, which costs only
// recomputation.
constexpr size_t kMaxImageCrcs = 256;

}  // namespace

// Depends on the bytes alone and needs no lock. The result is a 32-bit value widened to 64 bits,
// and it must be computed the same way everywhere, since scripted lines and cached line tables are
// matched by it. An empty input gives 0.
uint64_t SimulatedDevice::cubinCrc(const void* bytes, size_t size) {
    const auto& table = crcTable();
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint32_t c = 0xFFFFFFFFu;
    // The low byte of the state, combined with the next input byte, picks the table entry; the
    // shift brings the other three bytes down.
    for (size_t i = 0; i < size; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return uint64_t(c ^ 0xFFFFFFFFu);
}

// Takes no lock, as it reads only the caller's image and the constant table. An empty image is
// refused, although cubinCrc itself would accept it.
CUptiResult SimulatedDevice::getCubinCrc(CUpti_GetCubinCrcParams* params) {
    if (auto s = impl_->enter("cuptiGetCubinCrc")) return CUptiResult(*s);
    if (!params || !params->cubin || params->cubinSize == 0) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_GetCubinCrcParamsSize)) return r;
    params->cubinCrc = cubinCrc(params->cubin, params->cubinSize);
    return CUPTI_SUCCESS;
}

// A null context stands for the calling thread's current one, the back of its stack. That stack
// belongs to the thread, so it is read before mu is taken.
CUptiResult SimulatedDevice::getDeviceId(CUcontext ctx, uint32_t* deviceId) {
    if (auto s = impl_->enter("cuptiGetDeviceId")) return CUptiResult(*s);
    if (!deviceId) return CUPTI_ERROR_INVALID_PARAMETER;
    if (!ctx) {
        auto& ts = impl_->thread();
        if (ts.stack.empty()) return CUPTI_ERROR_INVALID_CONTEXT;
        ctx = ts.stack.back();
    }
    std::lock_guard lock(impl_->mu);
    auto* c = impl_->findContextLocked(ctx);
    if (!c) return CUPTI_ERROR_INVALID_CONTEXT;
    *deviceId = uint32_t(c->device);
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::deviceGetChipName(CUpti_Device_GetChipName_Params* params) {
    if (auto s = impl_->enter("cuptiDeviceGetChipName")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_Device_GetChipName_Params_STRUCT_SIZE)) return r;
    if (params->deviceIndex >= impl_->devices.size()) return CUPTI_ERROR_INVALID_DEVICE;
    std::lock_guard lock(impl_->mu);
    // The name is interned in the device, so the caller gets a pointer it must not free. Interning
    // changes shared state, hence the lock.
    params->pChipName = impl_->intern(impl_->devices[params->deviceIndex].chipName);
    return CUPTI_SUCCESS;
}

// The texts are string literals and need no freeing. An unlisted code is an invalid parameter and
// leaves *str unchanged.
CUptiResult SimulatedDevice::getResultString(CUptiResult result, const char** str) {
    if (auto s = impl_->enter("cuptiGetResultString")) return CUptiResult(*s);
    if (!str) return CUPTI_ERROR_INVALID_PARAMETER;
    const char* text = nullptr;
    switch (result) {
// Builds both the case label and the text from one name, so the two cannot drift apart. Listing a
// code twice fails to compile as a duplicate case.
#define VEXOL_SIM_RESULT(name) \
    case name: text = #name; break;
        VEXOL_SIM_RESULT(CUPTI_SUCCESS)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_PARAMETER)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_DEVICE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_CONTEXT)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_EVENT_DOMAIN_ID)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_EVENT_ID)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_EVENT_NAME)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_OPERATION)
        VEXOL_SIM_RESULT(CUPTI_ERROR_OUT_OF_MEMORY)
        VEXOL_SIM_RESULT(CUPTI_ERROR_HARDWARE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT)
        VEXOL_SIM_RESULT(CUPTI_ERROR_API_NOT_IMPLEMENTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_MAX_LIMIT_REACHED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_NOT_READY)
        VEXOL_SIM_RESULT(CUPTI_ERROR_NOT_COMPATIBLE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_NOT_INITIALIZED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_METRIC_ID)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_METRIC_NAME)
        VEXOL_SIM_RESULT(CUPTI_ERROR_QUEUE_EMPTY)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_HANDLE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_STREAM)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_KIND)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_EVENT_VALUE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_DISABLED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_MODULE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_METRIC_VALUE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_HARDWARE_BUSY)
        VEXOL_SIM_RESULT(CUPTI_ERROR_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_DEVICE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_ON_NON_P2P_DEVICES)
        VEXOL_SIM_RESULT(CUPTI_ERROR_UM_PROFILING_NOT_SUPPORTED_WITH_MPS)
        VEXOL_SIM_RESULT(CUPTI_ERROR_CDP_TRACING_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_VIRTUALIZED_DEVICE_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_CUDA_COMPILER_NOT_COMPATIBLE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INSUFFICIENT_PRIVILEGES)
        VEXOL_SIM_RESULT(CUPTI_ERROR_OLD_PROFILER_API_INITIALIZED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_OPENACC_UNDEFINED_ROUTINE)
        VEXOL_SIM_RESULT(CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_VIRTUALIZED_DEVICE_INSUFFICIENT_PRIVILEGES)
        VEXOL_SIM_RESULT(CUPTI_ERROR_CONFIDENTIAL_COMPUTING_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_CMP_DEVICE_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_MIG_DEVICE_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_SLI_DEVICE_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_WSL_DEVICE_NOT_SUPPORTED)
        VEXOL_SIM_RESULT(CUPTI_ERROR_INVALID_CHIP_NAME)
        VEXOL_SIM_RESULT(CUPTI_ERROR_UNKNOWN)
#undef VEXOL_SIM_RESULT
        default: break;
    }
    if (!text) return CUPTI_ERROR_INVALID_PARAMETER;
    *str = text;
    return CUPTI_SUCCESS;
}

// ---------------------------------------------------------------- SASS

CUptiResult SimulatedDevice::profilerInitialize(CUpti_Profiler_Initialize_Params* params) {
    if (auto s = impl_->enter("cuptiProfilerInitialize")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_Profiler_Initialize_Params_STRUCT_SIZE)) return r;
    // Nothing is recorded: the SASS calls below do not look for an earlier initialization
    // themselves.
    return CUPTI_SUCCESS;
}

// Looks up a metric by name to give its id, which sassMetricsSetConfig expects. The chip name must
// be that of some simulated device, but the metric list is the same for all chips.
CUptiResult SimulatedDevice::sassMetricsGetProperties(CUpti_SassMetrics_GetProperties_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsGetProperties")) return CUptiResult(*s);
    if (!params || !params->pChipName || !params->pMetricName) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetrics_GetProperties_Params_STRUCT_SIZE))
        return r;
    std::lock_guard lock(impl_->mu);
    const bool knownChip = std::any_of(impl_->devices.begin(), impl_->devices.end(),
                                       [&](const SimDeviceProps& d) { return d.chipName == params->pChipName; });
    if (!knownChip) return CUPTI_ERROR_INVALID_CHIP_NAME;
    for (const auto& m : impl_->sass.metrics) {
        if (m.name == params->pMetricName) {
            params->metric.metricId = m.id;
            params->metric.pMetricName = impl_->intern(m.name);
            params->metric.pMetricDescription = impl_->intern(m.description);
            return CUPTI_SUCCESS;
        }
    }
    return CUPTI_ERROR_INVALID_METRIC_NAME;
}

// Stores the metrics to collect for one device. A device that is already configured is refused
// until sassMetricsUnsetConfig runs, so a configuration is never replaced silently.
CUptiResult SimulatedDevice::sassMetricsSetConfig(CUpti_SassMetricsSetConfig_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsSetConfig")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetricsSetConfig_Params_STRUCT_SIZE)) return r;
    if (params->numOfMetricConfig == 0 || !params->pConfigs) return CUPTI_ERROR_INVALID_PARAMETER;
    if (params->deviceIndex >= impl_->devices.size()) return CUPTI_ERROR_INVALID_DEVICE;
    std::lock_guard lock(impl_->mu);
    if (impl_->sassConfigs.count(params->deviceIndex)) return CUPTI_ERROR_INVALID_OPERATION;
    // A copy of the caller's array, which need not outlive the call. It is stored only after every
    // entry has passed, so a failed call leaves the device unconfigured.
    std::vector<CUpti_SassMetrics_Config> configs(params->pConfigs,
                                                  params->pConfigs + params->numOfMetricConfig);
    for (const auto& c : configs) {
        const bool known = std::any_of(impl_->sass.metrics.begin(), impl_->sass.metrics.end(),
                                       [&](const SimSassMetric& m) { return m.id == c.metricId; });
        if (!known) return CUPTI_ERROR_INVALID_METRIC_ID;
        // Relies on the enumeration's order: every value from the INVALID marker upwards is
        // refused.
        if (c.outputGranularity >= CUPTI_SASS_METRICS_OUTPUT_GRANULARITY_INVALID)
            return CUPTI_ERROR_INVALID_PARAMETER;
    }
    impl_->sassConfigs[params->deviceIndex] = std::move(configs);
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::sassMetricsUnsetConfig(CUpti_SassMetricsUnsetConfig_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsUnsetConfig")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetricsUnsetConfig_Params_STRUCT_SIZE))
        return r;
    if (params->deviceIndex >= impl_->devices.size()) return CUPTI_ERROR_INVALID_DEVICE;
    std::lock_guard lock(impl_->mu);
    // Erasing returns the number of entries removed, so zero means the device had no
    // configuration. An enabled session does not prevent this; a later flush then finds no
    // configured metric.
    if (!impl_->sassConfigs.erase(params->deviceIndex)) return CUPTI_ERROR_INVALID_OPERATION;
    return CUPTI_SUCCESS;
}

namespace {

// The context a SASS call names, or the calling thread's current one.
CUcontext contextOrCurrent(CUcontext ctx, const std::vector<CUcontext>& stack) {
    // An explicit context wins. Null comes back when none is named and the thread's stack is
    // empty, so callers must still look the result up.
    if (ctx) return ctx;
    return stack.empty() ? nullptr : stack.back();
}

}  // namespace

// Opens the single metric session. The device behind the context must be configured first, and a
// session on another context or device blocks this one too.
CUptiResult SimulatedDevice::sassMetricsEnable(CUpti_SassMetricsEnable_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsEnable")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetricsEnable_Params_STRUCT_SIZE)) return r;
    CUcontext ctx = contextOrCurrent(params->ctx, impl_->thread().stack);
    std::lock_guard lock(impl_->mu);
    auto* c = impl_->findContextLocked(ctx);
    if (!c) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->sassConfigs.count(uint32_t(c->device)) || impl_->sassEnabled)
        return CUPTI_ERROR_INVALID_OPERATION;
    impl_->sassEnabled = true;
    // Stores the resolved context, not the parameter, so a session enabled with null can later be
    // disabled by naming that context.
    impl_->sassCtx = ctx;
    return CUPTI_SUCCESS;
}

// Only the context that enabled the session can end it. Dropped records are counted per instance:
// 3 pending records with 4 instances each are reported as 12.
CUptiResult SimulatedDevice::sassMetricsDisable(CUpti_SassMetricsDisable_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsDisable")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetricsDisable_Params_STRUCT_SIZE)) return r;
    CUcontext ctx = contextOrCurrent(params->ctx, impl_->thread().stack);
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->sassEnabled || ctx != impl_->sassCtx) return CUPTI_ERROR_INVALID_OPERATION;
    // Data not flushed before disabling is dropped, and counted.
    params->numOfDroppedRecords = impl_->sassPending.size() * impl_->sass.numInstances;
    // Comes after the count above, which needs the queue intact. If flushes do not consume, the
    // records stay and the next session sees them again.
    if (impl_->sass.flushConsumes) impl_->sassPending.clear();
    impl_->sassEnabled = false;
    impl_->sassCtx = nullptr;
    return CUPTI_SUCCESS;
}

// Tells the caller how much to allocate for sassMetricsFlushData: that many records, each with a
// value array of numOfInstances entries.
CUptiResult SimulatedDevice::sassMetricsGetDataProperties(
    CUpti_SassMetricsGetDataProperties_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsGetDataProperties")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetricsGetDataProperties_Params_STRUCT_SIZE))
        return r;
    CUcontext ctx = contextOrCurrent(params->ctx, impl_->thread().stack);
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->sassEnabled || ctx != impl_->sassCtx) return CUPTI_ERROR_INVALID_OPERATION;
    params->numOfPatchedInstructionRecords = impl_->sassPending.size();
    params->numOfInstances = impl_->sass.numInstances;
    return CUPTI_SUCCESS;
}

// Copies pending records from the front into caller-allocated arrays. Every argument is checked
// before the first write, so a refused call neither fills output nor consumes records.
CUptiResult SimulatedDevice::sassMetricsFlushData(CUpti_SassMetricsFlushData_Params* params) {
    if (auto s = impl_->enter("cuptiSassMetricsFlushData")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->structSize, CUpti_SassMetricsFlushData_Params_STRUCT_SIZE)) return r;
    CUcontext ctx = contextOrCurrent(params->ctx, impl_->thread().stack);
    std::lock_guard lock(impl_->mu);
    auto* c = impl_->findContextLocked(ctx);
    if (!c) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->sassEnabled || ctx != impl_->sassCtx) return CUPTI_ERROR_INVALID_OPERATION;
    const size_t instances = impl_->sass.numInstances;
    // Must match exactly, because the copy below writes this many values into each record's array.
    if (params->numOfInstances != instances) return CUPTI_ERROR_INVALID_PARAMETER;
    // Asking for more records than are pending is not an error, but the call does not report how
    // many it wrote; the caller knows that from sassMetricsGetDataProperties.
    const size_t n = std::min(params->numOfPatchedInstructionRecords, impl_->sassPending.size());
    if (n > 0 && !params->pMetricsData) return CUPTI_ERROR_INVALID_PARAMETER;
    for (size_t r = 0; r < n; ++r)
        if (instances > 0 && !params->pMetricsData[r].pInstanceValues) return CUPTI_ERROR_INVALID_PARAMETER;
    auto cfg = impl_->sassConfigs.find(uint32_t(c->device));
    const uint64_t firstMetric =
        cfg != impl_->sassConfigs.end() && !cfg->second.empty() ? cfg->second.front().metricId : 0;
    for (size_t r = 0; r < n; ++r) {
        const SimSassRecord& rec = impl_->sassPending[r];
        auto& out = params->pMetricsData[r];
        out.cubinCrc = rec.cubinCrc;
        out.functionIndex = rec.functionIndex;
        out.functionName = rec.functionName.empty() ? nullptr : impl_->intern(rec.functionName);
        out.pcOffset = rec.pcOffset;
        for (size_t i = 0; i < instances; ++i) {
            // Instances the script does not cover are reported as zero. With 4 instances and a
            // record that lists 2, the last two slots get the first metric and the value 0.
            CUpti_SassMetrics_InstanceValue v{firstMetric, 0};
            if (i < rec.instances.size()) {
                v = rec.instances[i];
                // A scripted metric id of 0 means the configured metric.
                if (v.metricId == 0) v.metricId = firstMetric;
            }
            out.pInstanceValues[i] = v;
        }
    }
    // Removes only what was copied: with 5 pending and 2 requested, 3 remain for the next flush.
    // Without flushConsumes the next flush starts from the same first record.
    if (impl_->sass.flushConsumes)
        impl_->sassPending.erase(impl_->sassPending.begin(), impl_->sassPending.begin() + long(n));
    return CUPTI_SUCCESS;
}

// Resolves an instruction offset in a function to a file, directory and line. A missing line
// table, an unknown function and an uncovered offset give three separate results, the last one set
// by the script.
CUptiResult SimulatedDevice::getSassToSourceCorrelation(CUpti_GetSassToSourceCorrelationParams* params) {
    if (auto s = impl_->enter("cuptiGetSassToSourceCorrelation")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_GetSassToSourceCorrelationParamsSize)) return r;
    if (!params->cubin || !params->functionName || params->cubinSize == 0)
        return CUPTI_ERROR_INVALID_PARAMETER;
    const auto* bytes = static_cast<const uint8_t*>(params->cubin);
    // Computed on every call, since address and size alone cannot tell whether the buffer now
    // holds another image.
    const uint64_t print = fingerprint(bytes, params->cubinSize);
    std::optional<uint64_t> known;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->imageCrcs.find({params->cubin, params->cubinSize});
        if (it != impl_->imageCrcs.end() && it->second.fingerprint == print) known = it->second.crc;
    }
    // Runs without mu, so a large image does not hold up other calls. Two threads may both compute
    // it for the same image; they store the same value.
    const uint64_t crc = known ? *known : cubinCrc(bytes, params->cubinSize);
    if (!known) {
        std::lock_guard lock(impl_->mu);
        if (impl_->imageCrcs.size() >= kMaxImageCrcs) impl_->imageCrcs.clear();
        impl_->imageCrcs[{params->cubin, params->cubinSize}] = {print, crc};
    }
    params->fileName = nullptr;
    params->dirName = nullptr;
    params->lineNumber = 0;
    // Caller-owned copies, released with free().
    auto answer = [&](const std::string& file, const std::string& dir, uint32_t line) {
        params->fileName = file.empty() ? nullptr : ::strdup(file.c_str());
        params->dirName = dir.empty() ? nullptr : ::strdup(dir.c_str());
        params->lineNumber = line;
        return CUPTI_SUCCESS;
    };
    std::lock_guard lock(impl_->mu);
    // Scripted lines take precedence over the cubin and must match the image, the function and the
    // exact offset.
    for (const auto& line : impl_->sourceLines) {
        if (line.cubinCrc == crc && line.functionName == params->functionName &&
            line.pcOffset == params->pcOffset)
            return answer(line.fileName, line.dirName, line.lineNumber);
    }
    // Otherwise from the cubin itself: its symbol table and line table.
    auto cached = impl_->lineTables.find(crc);
    // Keyed by CRC, so the same image at another address is not parsed again. A failed read is
    // stored as null, which also spares repeated attempts.
    if (cached == impl_->lineTables.end()) {
        auto table = CubinLineTable::read(
            std::string_view(static_cast<const char*>(params->cubin), params->cubinSize));
        cached = impl_->lineTables
                     .emplace(crc, table ? std::make_shared<const CubinLineTable>(std::move(*table)) : nullptr)
                     .first;
    }
    // A bare pointer is enough because the cache keeps ownership and mu is held until the return.
    const CubinLineTable* table = cached->second.get();
    if (table == nullptr) return CUPTI_ERROR_INVALID_MODULE;
    // "also used for cases when the function is not present in the module"
    if (!table->hasFunction(params->functionName)) return CUPTI_ERROR_UNKNOWN;
    if (auto line = table->lineOf(params->functionName, params->pcOffset))
        return answer(line->file, line->dir, line->line);
    // Built without line information, or a PC the table does not cover.
    return impl_->sourceMissStatus;
}

}  // namespace vexol::sim
