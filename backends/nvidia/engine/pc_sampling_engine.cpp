/*
 * Runs per-scope PC sampling and turns what CUPTI returns into ProfileSample records. start picks
 * the mode by trying the Activity API first, and the scope hooks act only in SamplingApi mode.
 * There a reference count finds the outermost scope: its begin goes through enable, buffer
 * allocation on first use, configure and start, and its end through stop, drain, disable and a
 * hand-off to the emitter. Raw PCs are copied out of the shared buffers on the scope's thread,
 * while source lookup and record building run on the emitter's thread. The copies keep bare
 * function-name pointers, so names must outlive every queued job.
 */
#include "backends/nvidia/engine/pc_sampling_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "backends/nvidia/cupti_utils.h"
#include "backends/nvidia/engine/sample_pusher.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "core/activity_record.h"
#include "core/debug_logger.h"
#include "core/diagnostics.h"
#include "core/monitor_overhead.h"
#include "core/pending_samples.h"
#include "core/collector.h"

namespace vexol {
namespace {

constexpr const char* kUnit = "backends/nvidia/engine/pc_sampling_engine";
constexpr const char* kComponent = "PcSamplingEngine";

// The structure sizes CUPTI is told; they are the sizes of the structures this
// code was built against.
static_assert(sizeof(CUpti_PCSamplingData) == 80);
static_assert(sizeof(CUpti_PCSamplingPCData) == 64);
static_assert(sizeof(CUpti_PCSamplingStallReason) == 8);
static_assert(sizeof(CUpti_PCSamplingConfigurationInfo) == 32);
static_assert(CUpti_PCSamplingEnableParamsSize == 24);
static_assert(CUpti_PCSamplingConfigurationInfoParamsSize == 40);
static_assert(CUpti_PCSamplingGetNumStallReasonsParamsSize == 32);
static_assert(CUpti_PCSamplingGetStallReasonsParamsSize == 48);
static_assert(CUpti_PCSamplingGetDataParamsSize == 32);

// A thin wrapper that fixes scope and unit. The line is a parameter because __LINE__ written in
// here would give this function's own line for every caller. It returns true on failure, so
// callers can use it directly as the condition of their bail-out.
bool reportIfFailed(const char* call, CUptiResult status, int line) {
    return LogCuptiErrorIfFailedImpl(kComponent, call, status, kUnit, line);
}

// The {size, no private data, context} blocks of enable/start/stop/disable.
template <typename Params>
Params contextParams(CUcontext cuda_ctx) {
    // Value-initialised first, so any member beyond the three set here goes to CUPTI as zero and
    // not as stack garbage.
    Params p{};
    p.size = sizeof(Params);
    p.pPriv = nullptr;
    p.ctx = cuda_ctx;
    return p;
}

// Makes the sampled context current on the calling thread for as long as it
// lives, when it is not already: a scope may end on a thread that never used
// it, and synchronising must wait for that context's work.
class ContextCurrent {
public:
    explicit ContextCurrent(CUcontext cuda_ctx) {
        CUcontext current = nullptr;
        // Nothing is pushed when the context is already current, and pushed_ stays false. A failed
        // query falls through to the push, so an unknown state is handled like a foreign context.
        if (platform::gpu().ctxGetCurrent(&current) == CUDA_SUCCESS && current == cuda_ctx) return;
        pushed_ = platform::gpu().ctxPushCurrent(cuda_ctx) == CUDA_SUCCESS;
    }
    // Pops only what the constructor pushed; an unconditional pop would take away a context the
    // calling thread had made current itself. Copying is deleted for the same reason, since two
    // owners would pop twice.
    ~ContextCurrent() {
        CUcontext popped = nullptr;
        if (pushed_) (void)platform::gpu().ctxPopCurrent(&popped);
    }
    ContextCurrent(const ContextCurrent&) = delete;
    ContextCurrent& operator=(const ContextCurrent&) = delete;

private:
    bool pushed_ = false;
};

}  // namespace

// Also copes with a half-built object, as left when allocation throws midway: the record array
// comes from calloc, so records not yet reached hold a null stallReason, which free ignores. The
// inner arrays must go before pcRecords, which holds the only pointers to them. The loop covers
// the full kPcRecordsPerFetch because that is the fixed length of the array.
void PCSamplingDeleter::operator()(PCSamplingBuffers* b) const noexcept {
    if (b == nullptr) return;
    if (b->pcRecords != nullptr) {
        for (size_t i = 0; i < PcSamplingEngine::kPcRecordsPerFetch; ++i) {
            std::free(b->pcRecords[i].stallReason);
        }
        std::free(b->pcRecords);
    }
    std::free(b->samplingData);
    delete b;
}

// Options and context are stored by value, so the engine keeps using the cuda_ctx given here until
// it is initialised again. The sampling period in opts is not converted now but each time
// ConfigureSampling_ runs.
bool PcSamplingEngine::initialize(const MonitorOptions& options, const EngineContext& context) {
    opts = options;
    ctx = context;
    sourceLines_.attach(ctx.cubin_mutex, ctx.cubin_map);
    DebugLogger::log("[PcSamplingEngine] initialized");
    return true;
}

// The status of this one enable decides the mode for the whole engine. Until it has run, mode is
// None and both scope hooks return without touching the reference count, so scopes opened earlier
// are not counted.
void PcSamplingEngine::start() {
    const CUptiResult status = platform::gpu().activityEnable(CUPTI_ACTIVITY_KIND_PC_SAMPLING);
    if (status == CUPTI_SUCCESS) {
        mode = PcSamplingMode::ActivityApi;
        DebugLogger::log("[PC Sampling] Using Activity API (CUPTI_ACTIVITY_KIND_PC_SAMPLING)");
        return;
    }
    if (status == CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED) {
        DebugLogger::log("[PC Sampling] Activity API not supported, using PC Sampling API...");
        mode = PcSamplingMode::SamplingApi;
        // CUDA 13 refuses kind 14 like kind 30 (status 38); only an enable
        // that worked is reported.
        if (platform::gpu().activityEnable(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR) == CUPTI_SUCCESS) {
            DebugLogger::log("[PC Sampling] Enabled SOURCE_LOCATOR for Sampling API.");
        }
        return;
    }
    // Any other failure leaves sampling off: with mode None the scope hooks do nothing, and the
    // rest of the program carries on without samples.
    reportIfFailed("cuptiActivityEnable(PC_SAMPLING)", status, __LINE__);
    mode = PcSamplingMode::None;
}

// Examples: 3 gives 5; 12 gives 12; 31 gives 31. From 32 on the value counts as cycles, so 32
// gives 5, 1000 has a log2 of about 9.97 and gives 10, and 2^40 is capped at 31. The meaning
// therefore changes between 31 and 32: 31 asks for the longest period and 32 for the shortest.
uint32_t SamplingPeriodExponent(int64_t value) {
    // CUPTI samples every 2^n cycles, n from 5 to 31. A value in that range
    // is taken as the exponent; a larger one as a period in cycles, rounded
    // to the nearest power of two; anything smaller as the shortest period.
    if (value >= kMinSamplingExponent && value <= kMaxSamplingExponent) return static_cast<uint32_t>(value);
    if (value < kMinSamplingExponent) return kMinSamplingExponent;
    const double exponent = std::round(std::log2(static_cast<double>(value)));
    if (exponent >= kMaxSamplingExponent) return kMaxSamplingExponent;
    return static_cast<uint32_t>(std::max<double>(kMinSamplingExponent, exponent));
}

// The destructor calls this too, so it must stand being run twice: a second pass finds a zero
// count, no buffers and no names. It takes scopeMutex, so it waits for a scope begin or end in
// progress on another thread before releasing anything.
void PcSamplingEngine::shutdown() {
    std::lock_guard<std::mutex> scope(scopeMutex);
    // CUPTI keeps the sampling-data block it was configured with for as long
    // as sampling stays enabled, so a scope still open here is closed (and its
    // samples collected) before the block is freed.
    if (mode == PcSamplingMode::SamplingApi && refCount.load() > 0 && buffers &&
        buffers->samplingData != nullptr && ctx.cuda_ctx != nullptr) {
        DebugLogger::log("[PC Sampling] closing the sampling session still open at shutdown");
        ContextCurrent current(ctx.cuda_ctx);
        StopCollectAndDisable_();
    }
    // Has to come after the collection above, which may just have posted a job, and before the
    // names and source lines are released, because queued jobs read both. scopeMutex is held
    // during this wait, so EmitSamples_ must never take that mutex or shutdown would deadlock; it
    // takes only stallReasonMutex for the names.
    emitter_.drain();
    refCount.store(0);
    buffers.reset();
    FreeFunctionNames_();
    sourceLines_.clear();
}

void PcSamplingEngine::onScopeStart(const char* /*name*/) { StartPcSampling_(); }

void PcSamplingEngine::onScopeStop(const char* /*name*/) { StopAndCollectPcSampling_(); }

void PcSamplingEngine::StartPcSampling_() {
    if (mode != PcSamplingMode::SamplingApi) return;
    std::lock_guard<std::mutex> scope(scopeMutex);

    // fetch_add returns the old value, so 0 marks the outermost scope. With two nested scopes the
    // count goes 0, 1, 2 and back 2, 1, 0, and CUPTI is touched only at the first and last step.
    // The count is shared by all threads, so overlapping scopes on different threads form one
    // session.
    const int32_t before = refCount.fetch_add(1);
    if (before > 0) {
        DebugLogger::log("[PC Sampling] already active (RefCount=", refCount.load(), ")");
        return;
    }

    if (!EnableSamplingFeatures_()) {
        // Nothing was started: this scope does not count, so the next one
        // is an outermost one again.
        refCount.store(0);
        return;
    }

    // The count stays at one here, unlike after the allocation failure above, so the matching
    // scope end brings it back to zero and then leaves at its own context check.
    if (ctx.cuda_ctx == nullptr) {
        logLocatedError(kUnit, __LINE__, "[VEXOL] Cannot start PC Sampling: cuda_ctx is NULL!");
        return;
    }
    DebugLogger::log("[PC Sampling] Starting with ctx=", static_cast<const void*>(ctx.cuda_ctx));

    auto params = contextParams<CUpti_PCSamplingStartParams>(ctx.cuda_ctx);
    const CUptiResult status = platform::gpu().pcSamplingStart(&params);
    // No outcome changes the reference count: sampling was enabled before this call, so the
    // matching scope end still has to run its stop and disable.
    switch (status) {
        case CUPTI_SUCCESS:
            DebugLogger::log("[PC Sampling] >>> STARTED (Scope Begin) <<<");
            break;
        case CUPTI_ERROR_INVALID_OPERATION:
            DebugLogger::log("[VEXOL] PC Sampling already active (Implicit Start).");
            break;
        case CUPTI_ERROR_NOT_SUPPORTED:
        case CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED:
            DebugLogger::log("[VEXOL] PC Sampling not supported on this GPU/configuration.");
            break;
        default:
            reportIfFailed("cuptiPCSamplingStart", status, __LINE__);
            break;
    }
}

bool PcSamplingEngine::EnableSamplingFeatures_() {
    if (mode == PcSamplingMode::None) return true;
    DebugLogger::log("[PcSamplingEngine] Configuring PC Sampling...");
    if (ctx.cuda_ctx == nullptr) {
        logLocatedError(kUnit, __LINE__, "[VEXOL] Cannot configure PC Sampling: cuda_ctx is NULL!");
        return true;
    }

    auto enable = contextParams<CUpti_PCSamplingEnableParams>(ctx.cuda_ctx);
    if (reportIfFailed("cuptiPCSamplingEnable", platform::gpu().pcSamplingEnable(&enable),
                       __LINE__)) {
        return true;
    }

    // The buffers outlive a scope and are reused by the next outermost one, so allocation and the
    // stall-reason query happen on first use, or again after a failure or a shutdown. Enabling and
    // configuring are repeated each time because every collection ends with Disable.
    if (!buffers) {
        try {
            AllocateBuffersAndStallReasons_();
        } catch (const std::exception&) {
            // Back to a clean state (no half-built buffers, sampling
            // disabled) so that a later scope starts afresh.
            buffers.reset();
            allocatedStallReasons_ = 0;
            auto disable = contextParams<CUpti_PCSamplingDisableParams>(ctx.cuda_ctx);
            (void)platform::gpu().pcSamplingDisable(&disable);
            logLocatedError(kUnit, __LINE__,
                            "[PC Sampling] could not allocate the sample buffers; scope not sampled");
            return false;
        }
    }
    ConfigureSampling_();
    return true;
}

// Throws on any failed allocation and leaves the cleanup to EnableSamplingFeatures_; buffers
// already owns the partial result by then. The size is considerable: 65536 records of 64 bytes
// take 4 MiB, and with, say, 32 stall reasons of 8 bytes each the per-record arrays add another 16
// MiB.
void PcSamplingEngine::AllocateBuffersAndStallReasons_() {
    buffers.reset(new PCSamplingBuffers());
    buffers->pcRecords = static_cast<CUpti_PCSamplingPCData*>(
        std::calloc(kPcRecordsPerFetch, sizeof(CUpti_PCSamplingPCData)));
    if (buffers->pcRecords == nullptr) throw std::bad_alloc();

    size_t count = 0;
    CUpti_PCSamplingGetNumStallReasonsParams numParams{};
    numParams.size = CUpti_PCSamplingGetNumStallReasonsParamsSize;
    numParams.pPriv = nullptr;
    numParams.ctx = ctx.cuda_ctx;
    numParams.numStallReasons = &count;
    // A count of zero is not an error here, but the records then get no stall arrays and
    // CopyBatch_ skips them all, so such a session yields no samples.
    if (platform::gpu().pcSamplingGetNumStallReasons(&numParams) != CUPTI_SUCCESS) count = 0;

    if (count > 0) {
        // CUPTI fills these two tables in parallel. names holds pointers into nameStorage, which
        // must not be resized before the call returns.
        std::vector<uint32_t> indices(count, 0);
        std::vector<std::vector<char>> nameStorage(count, std::vector<char>(kStallReasonNameBytes, 0));
        std::vector<char*> names(count);
        for (size_t i = 0; i < count; ++i) names[i] = nameStorage[i].data();

        CUpti_PCSamplingGetStallReasonsParams reasonParams{};
        reasonParams.size = CUpti_PCSamplingGetStallReasonsParamsSize;
        reasonParams.pPriv = nullptr;
        reasonParams.ctx = ctx.cuda_ctx;
        reasonParams.numStallReasons = count;
        reasonParams.stallReasonIndex = indices.data();
        reasonParams.stallReasons = names.data();
        const CUptiResult status = platform::gpu().pcSamplingGetStallReasons(&reasonParams);
        // A failure here costs only the names: count is kept, the arrays are still allocated, and
        // StallReasonName_ falls back to a numbered label.
        if (status != CUPTI_SUCCESS) {
            // Goes through the console switch like every other line.
            DebugLogger::log("error ", static_cast<int>(status));
        } else {
            // The emitter's thread may be reading the map through StallReasonName_. The key is the
            // index CUPTI reports, not the loop position, because samples refer to their reason by
            // that index.
            std::lock_guard<std::mutex> lock(stallReasonMutex);
            for (size_t i = 0; i < count; ++i) {
                // CUPTI writes at most the buffer; never read past it.
                nameStorage[i][kStallReasonNameBytes - 1] = '\0';
                std::string name(nameStorage[i].data());
                DebugLogger::log("Mapped Stall ", indices[i], " to ", name);
                stallReasonNames[indices[i]] = std::move(name);
            }
        }
    }

    // Remembered because CUPTI may change stallReasonCount in the records; CopyBatch_ uses this
    // figure as its upper bound and ReleaseBatch_ restores the records from it.
    allocatedStallReasons_ = count;
    for (size_t i = 0; i < kPcRecordsPerFetch; ++i) {
        CUpti_PCSamplingPCData& rec = buffers->pcRecords[i];
        rec.size = sizeof(CUpti_PCSamplingPCData);
        rec.stallReasonCount = count;
        if (count > 0) {
            rec.stallReason = static_cast<CUpti_PCSamplingStallReason*>(
                std::calloc(count, sizeof(CUpti_PCSamplingStallReason)));
            if (rec.stallReason == nullptr) throw std::bad_alloc();
        }
    }

    buffers->samplingData =
        static_cast<CUpti_PCSamplingData*>(std::calloc(1, sizeof(CUpti_PCSamplingData)));
    if (buffers->samplingData == nullptr) throw std::bad_alloc();
    buffers->samplingData->size = sizeof(CUpti_PCSamplingData);
    buffers->samplingData->collectNumPcs = kPcRecordsPerFetch;
    buffers->samplingData->totalNumPcs = 0;
    buffers->samplingData->pPcData = buffers->pcRecords;
}

// Needs the buffers in place, since it passes samplingData on. The info array may live on the
// stack, but the block named in entry 5 is retained by CUPTI and must stay allocated until
// Disable.
void PcSamplingEngine::ConfigureSampling_() {
    CUpti_PCSamplingConfigurationInfo info[7] = {};
    info[0].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE;
    info[0].attributeData.collectionModeData.collectionMode =
        CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED;
    info[1].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD;
    info[1].attributeData.samplingPeriodData.samplingPeriod =
        SamplingPeriodExponent(opts.sampling_period);
    info[2].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE;
    info[2].attributeData.scratchBufferSizeData.scratchBufferSize = kScratchBufferBytes;
    info[3].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE;
    info[3].attributeData.hardwareBufferSizeData.hardwareBufferSize = kHardwareBufferBytes;
    // Start/stop control lets pcSamplingStart and pcSamplingStop bound the sampled range, so that
    // it follows the scope.
    info[4].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL;
    info[4].attributeData.enableStartStopControlData.enableStartStopControl = 1;
    info[5].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER;
    info[5].attributeData.samplingDataBufferData.samplingDataBuffer = buffers->samplingData;
    info[6].attributeType = CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT;
    info[6].attributeData.outputDataFormatData.outputDataFormat =
        CUPTI_PC_SAMPLING_OUTPUT_DATA_FORMAT_PARSED;

    CUpti_PCSamplingConfigurationInfoParams params{};
    params.size = CUpti_PCSamplingConfigurationInfoParamsSize;
    params.pPriv = nullptr;
    params.ctx = ctx.cuda_ctx;
    // Must equal the number of info entries filled above; a new attribute needs the array size and
    // this count raised together.
    params.numAttributes = 7;
    params.pPCSamplingConfigurationInfo = info;
    if (reportIfFailed("cuptiPCSamplingSetConfigurationAttribute",
                       platform::gpu().pcSamplingSetConfigurationAttribute(&params), __LINE__)) {
        return;
    }
    DebugLogger::log("[PC Sampling] configured and enabled successfully.");
}

void PcSamplingEngine::StopAndCollectPcSampling_() {
    if (mode != PcSamplingMode::SamplingApi) return;
    std::lock_guard<std::mutex> scope(scopeMutex);

    // Mirror of the begin: an old value of 1 means the outermost scope is ending. An old value of
    // 0 is an end without a counted begin; the count is then put back from -1 to 0, otherwise the
    // next begin would see -1 and every later scope would be off by one.
    const int32_t before = refCount.fetch_sub(1);
    if (before > 1) {
        DebugLogger::log("[PC Sampling] still active (RefCount=", before - 1, ")");
        return;
    }
    if (before < 1) {
        logLocatedError(kUnit, __LINE__, "[PC Sampling] RefCount underflow!");
        refCount.store(0);
        return;
    }

    if (ctx.cuda_ctx == nullptr) {
        logLocatedError(kUnit, __LINE__, "[VEXOL] Aborting PC Sampling: Context invalid.");
        return;
    }
    if (!buffers || buffers->samplingData == nullptr) {
        logLocatedError(kUnit, __LINE__, "[VEXOL] No PC sampling buffers allocated!");
        return;
    }

    DebugLogger::log("[PC Sampling] <<< STOPPING (Scope End) >>>");
    // The whole stop-and-collect holds the thread whose scope ends: it goes
    // into the log, so its pause is not taken for the program's own.
    detail::HeldThread held(kEngineCollect, false);
    // Must precede deviceSynchronize, which waits for the current context's work. It lives to the
    // end of the function, so the stop, fetches and disable below run under the same context.
    ContextCurrent current(ctx.cuda_ctx);
    const int64_t syncStart = detail::GetTimestampNs();
    (void)platform::gpu().deviceSynchronize();
    const int64_t syncEnd = detail::GetTimestampNs();
    const CollectionCounts counts = StopCollectAndDisable_();
    // Timestamps are in nanoseconds and divided down to microseconds: a wait of 2500000 ns is
    // reported as 2500 us. The second figure starts where the synchronise ended, so the two spans
    // do not overlap.
    detail::HeldThread::describe("PC sampling stop and collect: deviceSynchronize " + std::to_string((syncEnd - syncStart) / 1000) +
                   " us, then stop, " + std::to_string(counts.fetches) + " fetches and disable in " +
                   std::to_string((detail::GetTimestampNs() - syncEnd) / 1000) + " us; " +
                   std::to_string(counts.pcs) + " sampled instructions handed to the engine's thread");
}

PcSamplingEngine::CollectionCounts PcSamplingEngine::StopCollectAndDisable_() {
    CUpti_PCSamplingData* data = buffers->samplingData;
    uint32_t deviceId = 0;
    if (reportIfFailed("cuptiGetDeviceId", platform::gpu().getDeviceId(ctx.cuda_ctx, &deviceId),
                       __LINE__)) {
        deviceId = 0;
    }
    // Both counters cover one collection; left uncleared, an earlier scope's losses would be
    // reported again with this one.
    droppedSamples_ = 0;
    bufferFullFetches_ = 0;
    std::vector<CollectedPc> collected;

    auto stopParams = contextParams<CUpti_PCSamplingStopParams>(ctx.cuda_ctx);
    (void)platform::gpu().pcSamplingStop(&stopParams);
    CollectionCounts counts;
    counts.fetches = DrainSamples_(collected);

    // Disable copies what no fetch took (records still in the hardware
    // buffer) into the configured buffer; the count is cleared first so a
    // Disable that copies nothing does not repeat the last fetch.
    data->totalNumPcs = 0;
    // DrainSamples_ has already added the last fetch's drops. If that fetch reported 5 and Disable
    // left the field alone, the addition below would count the same 5 twice.
    data->droppedSamples = 0;
    auto disableParams = contextParams<CUpti_PCSamplingDisableParams>(ctx.cuda_ctx);
    if (!reportIfFailed("cuptiPCSamplingDisable", platform::gpu().pcSamplingDisable(&disableParams),
                        __LINE__)) {
        const size_t n = std::min<size_t>(data->totalNumPcs, kPcRecordsPerFetch);
        if (n > 0) DebugLogger::log("[PC Sampling] Disable handed over ", n, " PC records.");
        droppedSamples_ += data->droppedSamples;
        CopyBatch_(n, collected);
        ReleaseBatch_(n);
    }

    if (droppedSamples_ > 0) {
        logLocatedError(kUnit, __LINE__, "[PC Sampling] ", droppedSamples_,
                        " samples dropped by CUPTI (hardware buffer overflow or no room at Disable)");
        writeDiagnostic("pc_samples_dropped", droppedSamples_,
                        "PC samples CUPTI reports it dropped (hardware buffer overflow, or no room "
                        "in the sampling buffer at Disable)");
    }
    if (bufferFullFetches_ > 0) {
        writeDiagnostic("pc_sampling_buffer_full", bufferFullFetches_,
                        "PC sampling fetches that found the hardware buffer full: the samples it "
                        "could not hold are lost, uncounted");
    }

    // The samples, their source lines and their way through the ring are
    // the emitter's; this thread's next scope record waits for them.
    counts.pcs = collected.size();
    auto handOff = std::make_shared<detail::SampleHandOff>();
    detail::setPendingSamples(handOff);
    // The PCs are moved into the job, which is why their number is taken beforehand. The job holds
    // a bare this, which stays valid because shutdown, also run by the destructor, drains the
    // emitter first. finish comes after EmitSamples_, so whoever waits on the hand-off resumes
    // once these samples have been through the pusher.
    emitter_.post([this, pcs = std::move(collected), handOff, device = static_cast<int32_t>(deviceId)] {
        EmitSamples_(pcs, device);
        handOff->finish(detail::handedOverThrough());
    });
    return counts;
}

// With 100000 records waiting, the first fetch takes 65536 and leaves 34464, the second takes the
// rest and reports 0 remaining, and the result is 2. Each batch is copied and released before the
// next fetch, because all fetches write to the same record array.
int PcSamplingEngine::DrainSamples_(std::vector<CollectedPc>& collected) {
    CUpti_PCSamplingData* data = buffers->samplingData;
    // More data is signalled by remainingNumPcs. Status 8 means the hardware
    // buffer filled and this fetch returned nothing. The loop ends when a
    // fetch makes no progress, and never runs more than kMaxFetches times, so
    // a scope end can neither spin nor stall.
    size_t lastRemaining = SIZE_MAX;
    int fetch = 0;
    while (fetch < kMaxFetches) {
        ++fetch;
        data->totalNumPcs = 0;
        data->remainingNumPcs = 0;
        data->droppedSamples = 0;
        CUpti_PCSamplingGetDataParams params{};
        params.size = CUpti_PCSamplingGetDataParamsSize;
        params.pPriv = nullptr;
        params.ctx = ctx.cuda_ctx;
        params.pcSamplingData = data;
        const CUptiResult status = platform::gpu().pcSamplingGetData(&params);
        // Counted but not treated as fatal: control goes on to the checks below. The fields were
        // zeroed before the call, so if CUPTI leaves them alone this is a fetch of nothing with
        // nothing remaining, and the loop ends.
        if (status == CUPTI_ERROR_OUT_OF_MEMORY) {
            DebugLogger::log("[PC Sampling] hardware buffer full; its samples are lost.");
            ++bufferFullFetches_;
        } else if (status != CUPTI_SUCCESS) {
            reportIfFailed("cuptiPCSamplingGetData", status, __LINE__);
            break;
        }
        droppedSamples_ += data->droppedSamples;
        // CUPTI never returns more than it was given room for; a larger count
        // would read past the record array.
        const size_t n = std::min<size_t>(data->totalNumPcs, kPcRecordsPerFetch);
        const size_t remaining = data->remainingNumPcs;
        DebugLogger::log("[PC Sampling] Collected ", n, " PC records",
                         remaining > 0 ? " (more remaining)." : ".");
        // Copy before release: releasing clears the function name and resets the stall count, both
        // of which the copy reads.
        CopyBatch_(n, collected);
        ReleaseBatch_(n);
        if (remaining == 0) break;
        // An empty fetch alone does not end the loop as long as the remaining count still falls.
        // lastRemaining starts at SIZE_MAX so that a first empty fetch gets another try.
        if (n == 0 && remaining >= lastRemaining) break;  // no progress
        lastRemaining = remaining;
    }
    return fetch;
}

void PcSamplingEngine::CopyBatch_(size_t numPcs, std::vector<CollectedPc>& collected) const {
    for (size_t i = 0; i < numPcs; ++i) {
        const CUpti_PCSamplingPCData& pc = buffers->pcRecords[i];
        if (pc.stallReasonCount == 0 || pc.stallReason == nullptr) continue;
        // Our arrays hold allocatedStallReasons_ entries; never walk beyond them.
        const size_t entries = std::min<size_t>(pc.stallReasonCount, allocatedStallReasons_);
        CollectedPc copy;
        copy.cubinCrc = pc.cubinCrc;
        copy.pcOffset = pc.pcOffset;
        copy.functionName = pc.functionName;
        copy.correlationId = pc.correlationId;
        for (size_t j = 0; j < entries; ++j) {
            // Only reasons that were hit are kept: sample counts of 0, 4, 0 leave one entry, and a
            // PC whose counts are all zero is not collected at all.
            if (pc.stallReason[j].samples != 0) copy.stalls.push_back(pc.stallReason[j]);
        }
        if (!copy.stalls.empty()) collected.push_back(std::move(copy));
    }
}

// Must also run for records CopyBatch_ skipped, since their names are owned all the same. The set
// compares addresses, not text: a pointer seen in several records is stored once and so freed
// once, while equal names at different addresses are both kept.
void PcSamplingEngine::ReleaseBatch_(size_t numPcs) {
    for (size_t i = 0; i < numPcs; ++i) {
        CUpti_PCSamplingPCData& pc = buffers->pcRecords[i];
        // CUPTI may hand the same name to records of later fetches (and of
        // the records Disable copies): it is freed only at shutdown.
        if (pc.functionName != nullptr) functionNames_.insert(pc.functionName);
        pc.functionName = nullptr;
        // Ready for the next fetch: CUPTI may have lowered the count to the
        // entries it filled, but the array still holds the full table.
        pc.stallReasonCount = allocatedStallReasons_;
    }
}

void PcSamplingEngine::FreeFunctionNames_() {
    for (char* name : functionNames_) std::free(name);
    functionNames_.clear();
}

// Returns a copy, so the text stays valid after the lock is released. An index without a mapped
// name, for example 7, becomes "Stall_7".
std::string PcSamplingEngine::StallReasonName_(uint32_t index) {
    {
        std::lock_guard<std::mutex> lock(stallReasonMutex);
        auto it = stallReasonNames.find(index);
        if (it != stallReasonNames.end()) return it->second;
    }
    return "Stall_" + std::to_string(index);
}

// Makes one record per pair of PC and stall reason, so a PC with two non-zero reasons gives two
// records with the same correlation id, function and line. The source lookup is done once per PC.
// start_ns is the time the record is built, not the time the sample was taken. Without a known
// source file, source_file and source_line keep their zeroed state.
void PcSamplingEngine::EmitSamples_(const std::vector<CollectedPc>& collected, int32_t deviceId) {
    SamplePusher pusher;
    for (const CollectedPc& pc : collected) {
        const char* function = pc.functionName != nullptr ? pc.functionName : "unknown";
        const nvidia::SourceCorrelation& source = sourceLines_.lookup(pc.cubinCrc, function, pc.pcOffset);
        for (const CUpti_PCSamplingStallReason& reason : pc.stalls) {
            ActivityRecord rec{};
            rec.type = TraceType::ProfileSample;
            rec.device_id = deviceId;
            rec.corr_id = pc.correlationId;
            copyText(rec.sample_kind, "pc_sampling");
            rec.sample_count = reason.samples;
            rec.stall_reason = reason.pcSamplingStallReasonIndex;
            rec.reason_name = StallReasonName_(reason.pcSamplingStallReasonIndex);
            rec.start_ns = detail::GetTimestampNs();
            copyText(rec.function_name, function);
            if (!source.fileName.empty()) {
                copyText(rec.source_file, source.fileName.c_str());
                rec.source_line = source.lineNumber;
            }
            pusher.push(rec);
        }
    }
    if (pusher.dropped() > 0) {
        logLocatedError(kUnit, __LINE__, "[PC Sampling] ", pusher.dropped(),
                        " samples dropped: the collector did not keep up");
    }
}

}  // namespace vexol
