// The simulated device's PC sampling: scripted activity records (kind 30,
// with source locators) for GPUs that support the activity API, and the PC
// sampling API (enable, configure, stall reasons, start/stop, batched fetch).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

// Plays a scripted PC sampling session through the CUPTI calls, and separately writes scripted
// samples as activity records. A session is enabled on one context, configured with start/stop
// control and a data buffer, then started and stopped; its samples become available at the stop,
// not at the start. Stopping splits the script between a pending queue, which fetches drain in
// batches, and a held queue, which is handed over only when sampling is disabled. Each entry point
// consults enter first, whose status overrides its own checks, and touches the session state under
// mu. Methods ending in Locked expect the caller to hold mu.
std::vector<SimStallReason> SimPcSamplingScript::defaultStallReasons() {
    // The shape of Hopper's table: indices are not contiguous.
    return {
        {0, "smsp__pcsamp_warps_issue_stalled_barrier"},
        {1, "smsp__pcsamp_warps_issue_stalled_branch_resolving"},
        {2, "smsp__pcsamp_warps_issue_stalled_dispatch_stall"},
        {3, "smsp__pcsamp_warps_issue_stalled_drain"},
        {4, "smsp__pcsamp_warps_issue_stalled_imc_miss"},
        {5, "smsp__pcsamp_warps_issue_stalled_lg_throttle"},
        {6, "smsp__pcsamp_warps_issue_stalled_long_scoreboard"},
        {7, "smsp__pcsamp_warps_issue_stalled_math_pipe_throttle"},
        {8, "smsp__pcsamp_warps_issue_stalled_membar"},
        {9, "smsp__pcsamp_warps_issue_stalled_mio_throttle"},
        {10, "smsp__pcsamp_warps_issue_stalled_misc"},
        {11, "smsp__pcsamp_warps_issue_stalled_no_instructions"},
        {12, "smsp__pcsamp_warps_issue_stalled_not_selected"},
        {13, "smsp__pcsamp_warps_issue_stalled_selected"},
        {14, "smsp__pcsamp_warps_issue_stalled_short_scoreboard"},
        {15, "smsp__pcsamp_warps_issue_stalled_sleeping"},
        {16, "smsp__pcsamp_warps_issue_stalled_tex_throttle"},
        {17, "smsp__pcsamp_warps_issue_stalled_wait"},
        {20, "smsp__pcsamp_warps_issue_stalled_math_pipe_throttle_not_issued"},
        {21, "smsp__pcsamp_warps_issue_stalled_long_scoreboard_not_issued"},
    };
}

// Works in two passes: the records are built under mu, which guards the locator ids and interned
// names, and are written after mu is released, so writeRecord never runs with the lock held from
// here.
void SimulatedDevice::Impl::emitPcActivityRecords(uint32_t correlationId, uint64_t /*start*/) {
    struct Pending {
        CUpti_ActivitySourceLocator locator;
        bool newLocator;
        CUpti_ActivityPCSampling3 sample;
    };
    std::vector<Pending> out;
    // Affects only whether locator records are written. Samples carry a sourceLocatorId either
    // way.
    const bool locators = kindOn(CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR);
    {
        std::lock_guard lock(mu);
        for (const auto& s : pc.activitySamples) {
            Pending p{};
            auto key = std::make_pair(s.fileName, s.lineNumber);
            auto it = sourceLocatorIds.find(key);
            p.newLocator = it == sourceLocatorIds.end();
            // Ids live in a member map, so they stay stable across calls. Two samples at the same
            // file and line share one id: the first inserts the key and is marked newLocator, the
            // second finds it and is not.
            if (p.newLocator) it = sourceLocatorIds.emplace(key, nextSourceLocatorId++).first;
            p.locator.kind = CUPTI_ACTIVITY_KIND_SOURCE_LOCATOR;
            p.locator.id = it->second;
            p.locator.lineNumber = s.lineNumber;
            // The record holds a bare pointer, so it must point at interned text and not at a
            // string local to this call.
            p.locator.fileName = intern(s.fileName);
            p.sample.kind = CUPTI_ACTIVITY_KIND_PC_SAMPLING;
            p.sample.sourceLocatorId = it->second;
            p.sample.correlationId = correlationId;
            p.sample.functionId = s.functionId;
            p.sample.latencySamples = s.latencySamples;
            p.sample.samples = s.samples;
            p.sample.stallReason = s.stallReason;
            p.sample.pcOffset = s.pcOffset;
            out.push_back(p);
        }
    }
    // Keeps the script's order, which is what puts a new locator ahead of later samples that reuse
    // its id.
    for (auto& p : out) {
        // A locator is delivered once, before the first sample naming it.
        if (locators && p.newLocator) writeRecord(&p.locator, sizeof(p.locator));
        writeRecord(&p.sample, sizeof(p.sample));
    }
}

namespace {

// Resolves the context a PC sampling call names (null: the current one).
CUptiResult checkSize(size_t given, size_t needed) {
    // A larger size than needed passes, so a caller built with a longer struct is accepted; only a
    // shorter one is refused.
    return given < needed ? CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT : CUPTI_SUCCESS;
}

}  // namespace

// Opens the one session the device can have at a time, whatever the context: a second enable fails
// until pcSamplingDisable has run. Every other session call compares its context with the pcCtx
// stored here.
CUptiResult SimulatedDevice::pcSamplingEnable(CUpti_PCSamplingEnableParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingEnable")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingEnableParamsSize)) return r;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (impl_->pcEnabled) return CUPTI_ERROR_INVALID_OPERATION;
    impl_->pcEnabled = true;
    impl_->pcRunning = false;
    // Start/stop control and the data buffer do not carry over from an earlier session, so
    // pcSamplingStart fails until both have been configured again.
    impl_->pcStartStopControl = false;
    impl_->pcDataBuffer = nullptr;
    impl_->pcCtx = params->ctx;
    impl_->pcPending.clear();
    impl_->pcHeld.clear();
    // The names of the last session belong to its caller now.
    impl_->pcNames.clear();
    return CUPTI_SUCCESS;
}

// Applies the attributes one by one without stopping at a bad one. Each gets its own
// attributeStatus, and the call as a whole reports an invalid parameter if one or more failed.
// With three attributes of which the second has a period out of range, the first and third still
// take effect.
CUptiResult SimulatedDevice::pcSamplingSetConfigurationAttribute(
    CUpti_PCSamplingConfigurationInfoParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingSetConfigurationAttribute")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingConfigurationInfoParamsSize)) return r;
    // A null array is accepted when numAttributes is zero; such a call just empties pcConfig.
    if (params->numAttributes > 0 && !params->pPCSamplingConfigurationInfo)
        return CUPTI_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->pcEnabled || params->ctx != impl_->pcCtx) return CUPTI_ERROR_INVALID_OPERATION;
    CUptiResult result = CUPTI_SUCCESS;
    // pcConfig describes the latest call only. The start/stop flag and the data buffer are kept
    // apart from it and survive a later call that does not mention them.
    impl_->pcConfig.clear();
    for (size_t i = 0; i < params->numAttributes; ++i) {
        auto& info = params->pPCSamplingConfigurationInfo[i];
        info.attributeStatus = CUPTI_SUCCESS;
        switch (info.attributeType) {
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_PERIOD: {
                const uint32_t p = info.attributeData.samplingPeriodData.samplingPeriod;
                // Both limits are themselves valid periods.
                if (p < impl_->pc.minSamplingPeriod || p > impl_->pc.maxSamplingPeriod)
                    info.attributeStatus = CUPTI_ERROR_INVALID_PARAMETER;
                break;
            }
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_COLLECTION_MODE: {
                const auto m = info.attributeData.collectionModeData.collectionMode;
                if (m != CUPTI_PC_SAMPLING_COLLECTION_MODE_CONTINUOUS &&
                    m != CUPTI_PC_SAMPLING_COLLECTION_MODE_KERNEL_SERIALIZED)
                    info.attributeStatus = CUPTI_ERROR_INVALID_PARAMETER;
                break;
            }
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_OUTPUT_DATA_FORMAT:
                if (info.attributeData.outputDataFormatData.outputDataFormat !=
                    CUPTI_PC_SAMPLING_OUTPUT_DATA_FORMAT_PARSED)
                    info.attributeStatus = CUPTI_ERROR_INVALID_PARAMETER;
                break;
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SAMPLING_DATA_BUFFER:
                // A null buffer is refused and leaves an earlier registration in place. Only the
                // pointer is kept, so the caller's buffer must stay alive until pcSamplingDisable,
                // which writes the remaining records into it.
                if (!info.attributeData.samplingDataBufferData.samplingDataBuffer)
                    info.attributeStatus = CUPTI_ERROR_INVALID_PARAMETER;
                else
                    impl_->pcDataBuffer = static_cast<CUpti_PCSamplingData*>(
                        info.attributeData.samplingDataBufferData.samplingDataBuffer);
                break;
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_ENABLE_START_STOP_CONTROL:
                impl_->pcStartStopControl =
                    info.attributeData.enableStartStopControlData.enableStartStopControl != 0;
                break;
            // Accepted without looking at the values; they are recorded in pcConfig but change
            // nothing in this switch.
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_STALL_REASON:
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_SCRATCH_BUFFER_SIZE:
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_HARDWARE_BUFFER_SIZE:
            case CUPTI_PC_SAMPLING_CONFIGURATION_ATTR_TYPE_WORKER_THREAD_PERIODIC_SLEEP_SPAN:
                break;
            default:
                info.attributeStatus = CUPTI_ERROR_INVALID_PARAMETER;
                break;
        }
        if (info.attributeStatus != CUPTI_SUCCESS) result = CUPTI_ERROR_INVALID_PARAMETER;
        // Pushed after the status is set, so the recorded copy shows the outcome too, and rejected
        // attributes are recorded as well.
        impl_->pcConfig.push_back(info);
    }
    return result;
}

// The script may report a count that differs from the table's size. With the default table of 20
// entries and a reported count of 25, a caller that then asks pcSamplingGetStallReasons for 25 is
// refused.
CUptiResult SimulatedDevice::pcSamplingGetNumStallReasons(
    CUpti_PCSamplingGetNumStallReasonsParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingGetNumStallReasons")) return CUptiResult(*s);
    if (!params || !params->numStallReasons) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingGetNumStallReasonsParamsSize)) return r;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    *params->numStallReasons = impl_->pc.reportedStallReasonCount.value_or(impl_->pc.stallReasons.size());
    return CUPTI_SUCCESS;
}

// Fills the caller's two parallel arrays from the front of the table. Asking for fewer entries
// than the table holds is allowed and yields a prefix; asking for more is an error.
CUptiResult SimulatedDevice::pcSamplingGetStallReasons(CUpti_PCSamplingGetStallReasonsParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingGetStallReasons")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingGetStallReasonsParamsSize)) return r;
    if (params->numStallReasons > 0 && (!params->stallReasonIndex || !params->stallReasons))
        return CUPTI_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    const auto& table = impl_->pc.stallReasons;
    if (params->numStallReasons > table.size()) return CUPTI_ERROR_INVALID_PARAMETER;
    for (size_t i = 0; i < params->numStallReasons; ++i) {
        // Checked as the loop goes, so the entries before a null string pointer have already been
        // written when the call fails.
        if (!params->stallReasons[i]) return CUPTI_ERROR_INVALID_PARAMETER;
        // The position in the array is not the index: in the default table position 18 holds index
        // 20. Callers must match samples by the stored index.
        params->stallReasonIndex[i] = table[i].index;
        // Each string buffer must have room for CUPTI_STALL_REASON_STRING_SIZE bytes. A longer
        // name is cut to fit and still ends in a null byte.
        std::snprintf(params->stallReasons[i], CUPTI_STALL_REASON_STRING_SIZE, "%s",
                      table[i].name.c_str());
    }
    return CUPTI_SUCCESS;
}

// Only marks the session as running. No samples are queued until stopPcSamplingLocked runs, so a
// fetch right after the first start finds nothing pending.
CUptiResult SimulatedDevice::pcSamplingStart(CUpti_PCSamplingStartParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingStart")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingStartParamsSize)) return r;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    // Start/Stop need start/stop control configured and a data buffer
    // registered (cupti_pcsampling.h).
    if (!impl_->pcEnabled || impl_->pcRunning || params->ctx != impl_->pcCtx ||
        !impl_->pcStartStopControl || impl_->pcDataBuffer == nullptr)
        return CUPTI_ERROR_INVALID_OPERATION;
    impl_->pcRunning = true;
    return CUPTI_SUCCESS;
}

// Takes the same preconditions as pcSamplingStart except that sampling must be running, so a
// second stop in a row fails and cannot queue the script twice.
CUptiResult SimulatedDevice::pcSamplingStop(CUpti_PCSamplingStopParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingStop")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingStopParamsSize)) return r;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->pcEnabled || !impl_->pcRunning || params->ctx != impl_->pcCtx ||
        !impl_->pcStartStopControl || impl_->pcDataBuffer == nullptr)
        return CUPTI_ERROR_INVALID_OPERATION;
    impl_->stopPcSamplingLocked();
    return CUPTI_SUCCESS;
}

// Fetches one batch from the pending queue. It does not require sampling to be running or stopped,
// only an enabled session on the same context, and callers repeat it until remainingNumPcs is
// zero.
CUptiResult SimulatedDevice::pcSamplingGetData(CUpti_PCSamplingGetDataParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingGetData")) return CUptiResult(*s);
    if (!params || !params->pcSamplingData) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingGetDataParamsSize)) return r;
    auto* data = static_cast<CUpti_PCSamplingData*>(params->pcSamplingData);
    if (data->size < sizeof(CUpti_PCSamplingData)) return CUPTI_ERROR_PARAMETER_SIZE_NOT_SUFFICIENT;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->pcEnabled || params->ctx != impl_->pcCtx) return CUPTI_ERROR_INVALID_OPERATION;
    // The counter is loaded at each stop. With a scripted value of 2, the next two fetches fail
    // here and leave the queue untouched, and the third delivers records.
    if (impl_->pcBufferFullLeft > 0) {
        // The hardware buffer filled: this fetch returns no PCs.
        --impl_->pcBufferFullLeft;
        data->totalNumPcs = 0;
        data->remainingNumPcs = impl_->pcPending.size();
        data->totalSamples = 0;
        data->hardwareBufferFull = 1;
        return CUPTI_ERROR_OUT_OF_MEMORY;
    }
    // The smallest of what the caller has room for, the scripted batch limit and what is pending.
    // With room for 100, a limit of 4 and 7 pending, the first fetch takes 4 and leaves 3, and the
    // second takes 3.
    const size_t n = std::min({data->collectNumPcs, impl_->pc.pcsPerFetch, impl_->pcPending.size()});
    // A null record array is fine when nothing is to be copied; the totals in data are still
    // written.
    if (n > 0 && !data->pPcData) return CUPTI_ERROR_INVALID_PARAMETER;
    impl_->copyPcRecordsLocked(impl_->pcPending, n, data);
    // More data is signalled by remainingNumPcs alone; what is still in the
    // hardware buffer is not counted.
    data->remainingNumPcs = impl_->pcPending.size();
    return CUPTI_SUCCESS;
}

// Ends the session and delivers the rest through the configured buffer, since pcSamplingGetData is
// refused from here on. Without a configured buffer the leftovers are cleared and not reported.
CUptiResult SimulatedDevice::pcSamplingDisable(CUpti_PCSamplingDisableParams* params) {
    if (auto s = impl_->enter("cuptiPCSamplingDisable")) return CUptiResult(*s);
    if (!params) return CUPTI_ERROR_INVALID_PARAMETER;
    if (auto r = checkSize(params->size, CUpti_PCSamplingDisableParamsSize)) return r;
    std::lock_guard lock(impl_->mu);
    if (!impl_->findContextLocked(params->ctx)) return CUPTI_ERROR_INVALID_CONTEXT;
    if (!impl_->pcEnabled || params->ctx != impl_->pcCtx) return CUPTI_ERROR_INVALID_OPERATION;
    // An implicit stop: it queues the script once more, so it has to come before the queues are
    // drained below.
    if (impl_->pcRunning) impl_->stopPcSamplingLocked();
    // Tear-down copies what no fetch took, unfetched and still-buffered PCs
    // alike, into the configured buffer; what does not fit is discarded.
    if (CUpti_PCSamplingData* data = impl_->pcDataBuffer) {
        // Held samples go behind the pending ones, so if the buffer is short, the pending ones are
        // delivered first.
        for (auto& s : impl_->pcHeld) impl_->pcPending.push_back(std::move(s));
        impl_->pcHeld.clear();
        const size_t n = data->pPcData ? std::min(data->collectNumPcs, impl_->pcPending.size()) : 0;
        // Must run before droppedSamples is set, because copyPcRecordsLocked resets that field to
        // zero. It also removes the copied samples, so what stays in pcPending is exactly the part
        // that did not fit.
        impl_->copyPcRecordsLocked(impl_->pcPending, n, data);
        // Counts samples, not PCs. One leftover PC with stall counts 5 and 7 adds 12.
        uint64_t discarded = 0;
        for (const auto& s : impl_->pcPending)
            for (const auto& stall : s.stalls) discarded += stall.second;
        data->droppedSamples = discarded;
        data->remainingNumPcs = 0;
    }
    impl_->pcEnabled = false;
    impl_->pcRunning = false;
    impl_->pcCtx = nullptr;
    impl_->pcDataBuffer = nullptr;
    impl_->pcPending.clear();
    impl_->pcHeld.clear();
    // Drops the pointers without freeing the strings, which the caller owns. Keeping them would
    // let a later session hand out a name the caller has already freed.
    impl_->pcNames.clear();
    return CUPTI_SUCCESS;
}

// Queues the whole script again on each stop, so two start/stop rounds yield every sample twice.
// Samples are copied, not moved, to keep the script reusable.
void SimCuptiSide::stopPcSamplingLocked() {
    pcRunning = false;
    // The last PCs of each stop stay in the hardware buffer, out of the
    // fetches' reach.
    const size_t total = pc.samples.size();
    // With 10 samples and pcsLeftForDisable of 3, the first 7 become pending and the last 3 are
    // held. A setting above the total holds them all. Held samples pile up over several stops
    // until disable.
    const size_t held = std::min(pc.pcsLeftForDisable, total);
    for (size_t i = 0; i < total; ++i)
        (i < total - held ? pcPending : pcHeld).push_back(pc.samples[i]);
    pcBufferFullLeft = pc.hardwareBufferFullFetches;
}

// Moves the first n samples from the queue into data and rewrites its totals. The caller holds mu
// and must ensure that n is no larger than the queue and that pPcData has n records; neither is
// checked here.
void SimCuptiSide::copyPcRecordsLocked(std::deque<SimPcSample>& from, size_t n,
                                       CUpti_PCSamplingData* data) {
    // The caller allocates each record's stall array for the device's number
    // of stall reasons; CUPTI fills it and sets the count it wrote.
    const size_t capacity = pc.stallReasons.size();
    uint64_t totalSamples = 0;
    for (size_t i = 0; i < n; ++i) {
        // Moved out before pop_front, which destroys the element it would otherwise refer to.
        const SimPcSample s = std::move(from.front());
        from.pop_front();
        auto& out = data->pPcData[i];
        out.cubinCrc = s.cubinCrc;
        out.pcOffset = s.pcOffset;
        out.functionIndex = s.functionIndex;
        out.pad = 0;
        // Caller-owned (freed with free()), one copy per function for the
        // whole session: later fetches hand the same pointer again.
        if (s.functionName.empty()) {
            out.functionName = nullptr;
        } else {
            auto [it, fresh] = pcNames.try_emplace(s.functionName, nullptr);
            // Copied only when the name is new to the session. The caller must therefore free each
            // distinct pointer once, not once per record.
            if (fresh) it->second = ::strdup(s.functionName.c_str());
            out.functionName = it->second;
        }
        out.correlationId = s.correlationId;
        size_t written = 0;
        // A record without a stall array is still delivered, with a count of zero, and its samples
        // do not enter totalSamples.
        if (out.stallReason) {
            for (const auto& [index, samples] : s.stalls) {
                // Stops at the size the caller was told to allocate; further scripted stalls of
                // this PC are left out of the array and of the total.
                if (written >= capacity) break;
                out.stallReason[written].pcSamplingStallReasonIndex = index;
                out.stallReason[written].samples = samples;
                totalSamples += samples;
                ++written;
            }
        }
        out.stallReasonCount = written;
    }
    data->totalNumPcs = n;
    data->totalSamples = totalSamples;
    data->droppedSamples = 0;
    data->rangeId = 0;
    data->nonUsrKernelsTotalSamples = 0;
    data->hardwareBufferFull = 0;
}

}  // namespace vexol::sim
