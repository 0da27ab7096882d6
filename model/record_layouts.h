#pragma once
// Every record's keys, in the order its line holds them, each with its JSON
// form: the one place a key is added, removed or moved. The models write from
// these tables (model/record_writer.h), and tests/model/record_table.cpp lists
// them for the report's cross-check (tests/python/test_record_table.py).
//
// VEXOL_KEY(form, member) is one key, named like the member it is written
// from; VEXOL_KEYS_WHEN(member, keys...) keys written only when member is set
// (not 0, not empty); a std::tuple of keys is a run several tables share.

#include <string_view>
#include <tuple>

#include "model/events.h"
#include "model/field_table.h"

// Layout<Event>: the table of the record of the given type.
#define VEXOL_RECORD_LAYOUT(Event, type, ...)                                                 \
    template <>                                                                               \
    struct Layout<Event> {                                                                    \
        using Record = Event;                                                                 \
        static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(type), __VA_ARGS__);        \
    }
// Layout<Object>: the table of a nested object, listed under the given name.
#define VEXOL_OBJECT_LAYOUT(Object, objectName, ...)          \
    template <>                                               \
    struct Layout<Object> {                                   \
        using Record = Object;                                \
        static constexpr std::string_view name = objectName;  \
        static constexpr auto table = makeTable("{", __VA_ARGS__); \
    }

namespace vexol::model {

// --- nested objects -------------------------------------------------------

VEXOL_OBJECT_LAYOUT(HostSample, "host", VEXOL_KEY(Fixed1, cpu_pct), VEXOL_KEY(Int, ram_used_mib),
                    VEXOL_KEY(Int, ram_total_mib));

// One device's live telemetry (the struct declares free_mib and total_mib
// before used_mib; the line does not).
VEXOL_OBJECT_LAYOUT(DeviceSample, "device", VEXOL_KEY(Int, id), VEXOL_KEY(Str, name), VEXOL_KEY(Str, uuid),
                    VEXOL_KEY(Str, vendor), VEXOL_KEY(Int, pci_bus), VEXOL_KEY(Int, used_mib),
                    VEXOL_KEY(Int, free_mib), VEXOL_KEY(Int, total_mib), VEXOL_KEY(Int, util_gpu),
                    VEXOL_KEY(Int, util_mem), VEXOL_KEY(Int, temp_c), VEXOL_KEY(Int, power_mw),
                    VEXOL_KEY(Int, clk_gfx), VEXOL_KEY(Int, clk_sm), VEXOL_KEY(Int, clk_mem),
                    VEXOL_KEY(BoolNumber, throttle_pwr), VEXOL_KEY(BoolNumber, throttle_therm),
                    VEXOL_KEY(Int, pcie_rx_bw), VEXOL_KEY(Int, pcie_tx_bw));

VEXOL_OBJECT_LAYOUT(CudaStaticDeviceInfo, "cuda_static_device", VEXOL_KEY(Int, id), VEXOL_KEY(Str, name),
                    VEXOL_KEY(Str, uuid), VEXOL_KEY(NumString, compute_major), VEXOL_KEY(Int, compute_minor),
                    VEXOL_KEY(Int, l2_cache_size), VEXOL_KEY(Int, shared_mem_per_block),
                    VEXOL_KEY(Int, regs_per_block), VEXOL_KEY(Int, multi_processor_count),
                    VEXOL_KEY(Int, warp_size));

// --- runs of keys several records share ------------------------------------

struct RecordHeadKeys {
    using Record = RecordHead;
    static constexpr auto keys = std::tuple{VEXOL_KEY(Int, pid), VEXOL_KEY(Str, app), VEXOL_KEY(Str, session_id)};
};

struct SystemMarkerKeys {
    using Record = SystemMarkerEvent;
    static constexpr auto keys = std::tuple{RecordHeadKeys::keys, VEXOL_KEY(Str, name), VEXOL_KEY(Int, ts_ns),
                                            VEXOL_KEY(Object, host), VEXOL_KEY(Array, devices)};
};

struct ScopeMarkKeys {
    using Record = ScopeMarkEvent;
    static constexpr auto keys =
        std::tuple{RecordHeadKeys::keys,       VEXOL_KEY(Str, name),        VEXOL_KEY(Str, tag),
                   VEXOL_KEY(Int, ts_ns),      VEXOL_KEY(Str, user_scope),  VEXOL_KEY(Int, scope_depth),
                   VEXOL_KEY(Object, host),    VEXOL_KEY(Array, devices)};
};

// Where and when a kernel, copy or memset ran: the same keys from two
// structs (Record is KernelEvent or TransferEvent).
template <typename Record>
struct GpuPlacementKeys {
    static constexpr auto keys = std::tuple{
        VEXOL_KEY(NumString, device_id), VEXOL_KEY(NumString, stream_id), VEXOL_KEY(Str, stack_trace),
        VEXOL_KEY(Str, user_scope),      VEXOL_KEY(Int, scope_depth),     VEXOL_KEY(Int, start_ns),
        VEXOL_KEY(Int, end_ns),          VEXOL_KEY(Int, api_start_ns),    VEXOL_KEY(Int, api_exit_ns)};
};

struct TransferKeys {
    using Record = TransferEvent;
    static constexpr auto keys = std::tuple{RecordHeadKeys::keys, VEXOL_KEY(Str, name), VEXOL_KEY(Str, platform),
                                            GpuPlacementKeys<Record>::keys, VEXOL_KEY(Int, corr_id),
                                            VEXOL_KEY(Int, bytes)};
};

// --- records of the session, its markers and the monitor itself -----------

VEXOL_RECORD_LAYOUT(InitEvent, init, RecordHeadKeys::keys, VEXOL_KEY(Str, log_path), VEXOL_KEY(Int, ts_ns),
                    VEXOL_KEY(Object, host), VEXOL_KEY(Array, devices), VEXOL_KEY(Array, cuda_static_devices));

VEXOL_RECORD_LAYOUT(ShutdownEvent, shutdown, RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns));

VEXOL_RECORD_LAYOUT(DiagnosticEvent, diagnostic, RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns), VEXOL_KEY(Str, kind),
                    VEXOL_KEY(Int, count), VEXOL_KEY(Str, detail));

VEXOL_RECORD_LAYOUT(SystemStartEvent, system_start, SystemMarkerKeys::keys);
VEXOL_RECORD_LAYOUT(SystemStopEvent, system_stop, SystemMarkerKeys::keys);
VEXOL_RECORD_LAYOUT(SystemSampleEvent, system_sample, SystemMarkerKeys::keys);

VEXOL_RECORD_LAYOUT(ScopeBeginEvent, scope_begin, ScopeMarkKeys::keys);
VEXOL_RECORD_LAYOUT(ScopeEndEvent, scope_end, ScopeMarkKeys::keys);

VEXOL_RECORD_LAYOUT(MonitorOverheadEvent, monitor_overhead, RecordHeadKeys::keys, VEXOL_KEY(Str, kind),
                    VEXOL_KEY(Int, tid), VEXOL_KEY(Int, start_ns), VEXOL_KEY(Int, end_ns), VEXOL_KEY(Str, detail));

VEXOL_RECORD_LAYOUT(SessionOptionsEvent, session_options, RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns),
                    VEXOL_KEY(Int, system_sample_rate_ms), VEXOL_KEY(Int, kernel_sample_rate_ms),
                    VEXOL_KEY(Str, backend), VEXOL_KEY(BoolWord, sampling_auto_start),
                    VEXOL_KEY(BoolWord, enable_kernel_details), VEXOL_KEY(BoolWord, enable_stack_trace),
                    VEXOL_KEY(Str, profiling_engine));

// --- GPU operations -----------------------------------------------------------

// The launch's shape and resources (grid to max_active_blocks) are written
// whether or not has_details says they were captured.
VEXOL_RECORD_LAYOUT(KernelEvent, kernel_event, RecordHeadKeys::keys, VEXOL_KEY(Str, name), VEXOL_KEY(Str, platform),
                    VEXOL_KEY(BoolWord, has_details), GpuPlacementKeys<Record>::keys, VEXOL_KEY(Str, grid),
                    VEXOL_KEY(Str, block), VEXOL_KEY(Int, dyn_shared_bytes), VEXOL_KEY(Int, num_regs),
                    VEXOL_KEY(Int, static_shared_bytes), VEXOL_KEY(Int, local_bytes), VEXOL_KEY(Int, const_bytes),
                    VEXOL_KEY(General6, occupancy), VEXOL_KEY(General6, reg_occupancy),
                    VEXOL_KEY(General6, smem_occupancy), VEXOL_KEY(General6, warp_occupancy),
                    VEXOL_KEY(General6, block_occupancy), VEXOL_KEY(Str, limiting_resource),
                    VEXOL_KEY(Int, max_active_blocks), VEXOL_KEY(Int, corr_id), VEXOL_KEY(Int, local_mem_total),
                    VEXOL_KEY(Int, cache_config_requested), VEXOL_KEY(Int, cache_config_executed),
                    VEXOL_KEY(Int, shared_mem_executed));

VEXOL_RECORD_LAYOUT(MemcpyEvent, memcpy_event, TransferKeys::keys, VEXOL_KEY(Str, copy_kind),
                    VEXOL_KEY(Str, src_kind), VEXOL_KEY(Str, dst_kind));
VEXOL_RECORD_LAYOUT(MemsetEvent, memset_event, TransferKeys::keys);

// --- host calls, profiling rows and scope metrics ---------------------------

VEXOL_RECORD_LAYOUT(ApiEvent, api_event, RecordHeadKeys::keys, VEXOL_KEY(Str, name), VEXOL_KEY(Int, tid),
                    VEXOL_KEY(Int, start_ns), VEXOL_KEY(Int, end_ns), VEXOL_KEY(Int, corr_id),
                    VEXOL_KEY(Str, user_scope), VEXOL_KEY(Int, scope_depth), VEXOL_KEY(Str, stack_trace));

// A stall-reason row carries the stall keys, an instruction-metric row the
// metric keys, a row with both both; the source keys are always written.
VEXOL_RECORD_LAYOUT(ProfileSampleEvent, profile_sample, RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns),
                    VEXOL_KEY(Int, device_id), VEXOL_KEY(Int, corr_id), VEXOL_KEY(Str, sample_kind),
                    VEXOL_KEYS_WHEN(sample_count, VEXOL_KEY(Int, sample_count), VEXOL_KEY(Int, stall_reason),
                                    VEXOL_KEY(Str, reason_name)),
                    VEXOL_KEYS_WHEN(metric_name, VEXOL_KEY(Str, metric_name), VEXOL_KEY(Int, metric_value),
                                    VEXOL_KEY(HexString, pc_offset)),
                    VEXOL_KEY(Str, source_file), VEXOL_KEY(Str, function_name), VEXOL_KEY(Int, source_line));

VEXOL_RECORD_LAYOUT(PerfMetricEvent, perf_metric_event, RecordHeadKeys::keys, VEXOL_KEY(Str, name),
                    VEXOL_KEY(Int, start_ns), VEXOL_KEY(Int, end_ns), VEXOL_KEY(Int, device_id),
                    VEXOL_KEY(Fixed4, sm_throughput_pct), VEXOL_KEY(Fixed4, l1_hit_rate_pct),
                    VEXOL_KEY(Fixed4, l2_hit_rate_pct), VEXOL_KEY(Int, dram_read_bytes),
                    VEXOL_KEY(Int, dram_write_bytes), VEXOL_KEY(Fixed4, tensor_active_pct),
                    VEXOL_KEY(Str, user_scope), VEXOL_KEY(Int, scope_depth));

// Every record and nested object with a table, for code that lists them all.
using RecordTypes = std::tuple<InitEvent, ShutdownEvent, DiagnosticEvent, SystemStartEvent, SystemStopEvent,
                               SystemSampleEvent, ScopeBeginEvent, ScopeEndEvent, MonitorOverheadEvent,
                               SessionOptionsEvent, KernelEvent, MemcpyEvent, MemsetEvent, ApiEvent,
                               ProfileSampleEvent, PerfMetricEvent>;
using ObjectTypes = std::tuple<HostSample, DeviceSample, CudaStaticDeviceInfo>;

}  // namespace vexol::model
