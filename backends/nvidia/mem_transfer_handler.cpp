#include "backends/nvidia/mem_transfer_handler.h"

#include <array>
#include <cstddef>
#include <optional>

#include "backends/nvidia/activity_push.h"
#include "backends/nvidia/activity_time.h"
#include "backends/nvidia/callback_id_set.h"
#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/launch_scope.h"
#include "core/activity_record.h"
#include "core/call_stack.h"
#include "core/debug_logger.h"
#include "core/name_table.h"

namespace vexol {

namespace {

// Every runtime and driver call that copies or sets memory, including the
// per-thread-stream (_ptds/_ptsz), peer, array, symbol, 2D/3D and batch
// variants (cupti_runtime_cbid.h, cupti_driver_cbid.h).
constexpr CallbackIdSet<520> kRuntimeCopyIds{
    31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,
    49,  50,  51,  52,  142, 143, 144, 145, 160, 161, 162, 163, 215, 216, 217, 218, 219, 220,
    221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 243, 244,
    245, 246, 249, 250, 482, 483, 484, 485, 509, 510, 511, 512};

constexpr CallbackIdSet<800> kDriverCopyIds{
    43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,
    79,  80,  81,  82,  216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 232, 233,
    234, 248, 249, 250, 251, 252, 253, 254, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285,
    286, 287, 288, 289, 290, 291, 292, 293, 305, 306, 318, 319, 320, 321, 397, 398, 399, 400,
    401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 418, 419,
    420, 421, 422, 423, 424, 425, 426, 427, 428, 429, 430, 431, 432, 433, 776, 777, 778, 779,
    796, 797, 798, 799};

// The runtime copy or memset this thread is inside of, between its entry and
// exit: the driver copy the runtime makes inside it is the same copy,
// whatever correlation id CUPTI gives it.
struct CopyNesting {
    bool inside = false;
    uint64_t corr = 0;
};
thread_local CopyNesting t_copyNesting;

struct TransferFields {
    uint32_t deviceId;
    uint32_t streamId;
    uint32_t correlationId;
    uint32_t runtimeCorrelationId;  // 0 when the record has none
    uint64_t start;
    uint64_t end;
    uint64_t bytes;
    uint32_t copyKind;
    uint32_t srcKind;
    uint32_t dstKind;
};

// Each record kind is read through its own CUPTI structure: the peer-to-peer
// copy record has the source and destination devices and contexts between the
// stream id and the correlation id, so the plain copy layout would misread it.
TransferFields readMemcpy(const CUpti_ActivityMemcpy6* r) {
    return {r->deviceId, r->streamId, r->correlationId, r->runtimeCorrelationId, r->start, r->end,
            r->bytes,    r->copyKind, r->srcKind,       r->dstKind};
}

TransferFields readPeerCopy(const CUpti_ActivityMemcpyPtoP4* r) {
    return {r->deviceId, r->streamId, r->correlationId, 0,          r->start, r->end,
            r->bytes,    r->copyKind, r->srcKind,       r->dstKind};
}

TransferFields readMemset(const CUpti_ActivityMemset4* r) {
    return {r->deviceId, r->streamId, r->correlationId, 0, r->start, r->end, r->bytes, 0, 0, 0};
}

}  // namespace

bool MemTransferHandler::shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return kRuntimeCopyIds.has(cbid);
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return kDriverCopyIds.has(cbid);
    return false;
}

void MemTransferHandler::exit_(CUpti_CallbackDomain domain, const CUpti_CallbackData& info) {
    CopyNesting& nest = t_copyNesting;
    if (nest.inside) {
        // The driver copy inside a runtime copy: the runtime call's own exit,
        // which follows, settles the entry.
        if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return;
        nest = {};
    }
    backend_->finishApiCall(info.correlationId, callFailed(info));
}

std::vector<CUpti_CallbackDomain> MemTransferHandler::requiredDomains() const {
    return {CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_CB_DOMAIN_DRIVER_API};
}

std::vector<CUpti_ActivityKind> MemTransferHandler::requiredActivityKinds() const {
    return {CUPTI_ACTIVITY_KIND_MEMCPY, CUPTI_ACTIVITY_KIND_MEMCPY2, CUPTI_ACTIVITY_KIND_MEMSET};
}

void MemTransferHandler::handle(CUpti_CallbackDomain domain, CUpti_CallbackId /*cbid*/,
                                const void* cbdata) {
    logDebug("Entering MEM event1");
    const auto* info = static_cast<const CUpti_CallbackData*>(cbdata);
    if (!backend_->active.load(std::memory_order_acquire)) {
        // Still close the nesting window of a runtime copy that began while
        // tracing was on.
        if (info != nullptr && info->callbackSite == CUPTI_API_EXIT &&
            domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
            t_copyNesting = {};
        }
        return;
    }
    logDebug("Entering MEM event2");
    if (info == nullptr) return;
    const uint64_t corr = info->correlationId;

    if (info->callbackSite == CUPTI_API_EXIT) {
        exit_(domain, *info);
        return;
    }
    if (info->callbackSite != CUPTI_API_ENTER) return;

    CopyNesting& nest = t_copyNesting;  // one thread-local access per callback
    if (domain == CUPTI_CB_DOMAIN_DRIVER_API && nest.inside) {
        // Adds nothing (no stack walk); only its id may name the record.
        backend_->joins.alias(nest.corr, corr);
        return;
    }

    logDebug("Entering MEM event");
    LaunchMeta meta;
    meta.api_enter_ns = detail::GetTimestampNs();
    fillLaunchName(meta, info->functionName, nullptr, "mem_transfer");
    // Frame 0 is the capture, frame 1 this function.
    meta.stack_id = backend_->opts.enable_stack_trace ? CaptureCleanStackId(2) : 0;
    fillLaunchScope(meta);

    backend_->joins.put(corr, meta);
    if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) nest = {true, corr};
}

bool MemTransferHandler::handleActivityRecord(const CUpti_Activity* record, int64_t wall_base_ns,
                                              uint64_t cupti_base_ns) {
    if (record == nullptr) return false;
    TransferFields f;
    TraceType type;
    switch (record->kind) {
        case CUPTI_ACTIVITY_KIND_MEMCPY:
            f = readMemcpy(reinterpret_cast<const CUpti_ActivityMemcpy6*>(record));
            type = TraceType::Memcpy;
            break;
        case CUPTI_ACTIVITY_KIND_MEMCPY2:
            f = readPeerCopy(reinterpret_cast<const CUpti_ActivityMemcpyPtoP4*>(record));
            type = TraceType::Memcpy;
            break;
        case CUPTI_ACTIVITY_KIND_MEMSET:
            f = readMemset(reinterpret_cast<const CUpti_ActivityMemset4*>(record));
            type = TraceType::Memset;
            break;
        default:
            return false;
    }

    ActivityRecord rec;
    rec.device_id = static_cast<int32_t>(f.deviceId);
    static const uint32_t kMemcpyName = NameTable::instance().intern("memcpy");
    static const uint32_t kMemsetName = NameTable::instance().intern("memset");
    rec.name_id = type == TraceType::Memset ? kMemsetName : kMemcpyName;
    rec.type = type;
    rec.stream = f.streamId;
    rec.corr_id = f.correlationId;
    rec.bytes = f.bytes;
    rec.copy_kind = f.copyKind;
    rec.src_kind = f.srcKind;
    rec.dst_kind = f.dstKind;

    bool beforeExit = false;
    const bool active = backend_->active.load(std::memory_order_acquire);
    const auto joinCall = [&](LaunchMeta& meta) {
        takeCallFacts(rec, meta, meta.name_id);
        // A graph launch's copies and memsets share its entry with the
        // graph's kernels: whichever record is the launch's last removes it.
        if (meta.graph_launch) return afterGraphLaunchRecord(meta);
        if (rec.api_exit_ns == 0 && active) {
            // Delivered before the call returned: the entry stays for the
            // exit, which completes the record.
            beforeExit = true;
            return LaunchJoinTable::After::AwaitExit;
        }
        return LaunchJoinTable::After::Consume;
    };
    // The driver call's id first; a copy whose driver call no callback showed
    // still names the runtime call that made it.
    uint64_t entryCorr = backend_->joins.join(f.correlationId, joinCall);
    if (entryCorr == 0 && f.runtimeCorrelationId != 0) {
        entryCorr = backend_->joins.join(f.runtimeCorrelationId, joinCall);
    }
    const WallSpan span = toWallSpan(f.start, f.end, wall_base_ns, cupti_base_ns,
                                     rec.api_start_ns != 0 ? rec.api_start_ns : detail::GetTimestampNs());
    rec.start_ns = span.start_ns;
    rec.duration_ns = span.duration_ns;

    if (beforeExit && backend_->holdUntilExit(rec, entryCorr, active)) return true;
    pushActivityRecord(rec);
    return true;
}

}  // namespace vexol
