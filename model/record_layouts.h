#pragma once
// Every record's keys, in the order its line holds them, each with its JSON
// form: the one place a key is added, removed or moved. The models write from
// these tables (model/record_writer.h), and tests/model/record_table.cpp lists
// them for the report's cross-check (tests/python/test_record_table.py).

#include <string_view>
#include <tuple>

#include "model/events.h"
#include "model/field_table.h"

namespace vexol::model {

// --- nested objects -------------------------------------------------------

template <>
struct Layout<HostSample> {
    using Record = HostSample;
    static constexpr std::string_view name = "host";
    static constexpr auto table = makeTable(
        "{", VEXOL_KEY(Fixed1, cpu_pct), VEXOL_KEY(Int, ram_used_mib), VEXOL_KEY(Int, ram_total_mib));
};

// One device's live telemetry (the struct declares free_mib and total_mib
// before used_mib; the line does not).
template <>
struct Layout<DeviceSample> {
    using Record = DeviceSample;
    static constexpr std::string_view name = "device";
    static constexpr auto table = makeTable(
        "{", VEXOL_KEY(Int, id), VEXOL_KEY(Str, name), VEXOL_KEY(Str, uuid), VEXOL_KEY(Str, vendor),
        VEXOL_KEY(Int, pci_bus), VEXOL_KEY(Int, used_mib), VEXOL_KEY(Int, free_mib),
        VEXOL_KEY(Int, total_mib), VEXOL_KEY(Int, util_gpu), VEXOL_KEY(Int, util_mem),
        VEXOL_KEY(Int, temp_c), VEXOL_KEY(Int, power_mw), VEXOL_KEY(Int, clk_gfx),
        VEXOL_KEY(Int, clk_sm), VEXOL_KEY(Int, clk_mem), VEXOL_KEY(BoolNumber, throttle_pwr),
        VEXOL_KEY(BoolNumber, throttle_therm), VEXOL_KEY(Int, pcie_rx_bw), VEXOL_KEY(Int, pcie_tx_bw));
};

template <>
struct Layout<CudaStaticDeviceInfo> {
    using Record = CudaStaticDeviceInfo;
    static constexpr std::string_view name = "cuda_static_device";
    static constexpr auto table = makeTable(
        "{", VEXOL_KEY(Int, id), VEXOL_KEY(Str, name), VEXOL_KEY(Str, uuid),
        VEXOL_KEY(NumString, compute_major), VEXOL_KEY(Int, compute_minor),
        VEXOL_KEY(Int, l2_cache_size), VEXOL_KEY(Int, shared_mem_per_block),
        VEXOL_KEY(Int, regs_per_block), VEXOL_KEY(Int, multi_processor_count),
        VEXOL_KEY(Int, warp_size));
};

// --- runs of keys several records share ------------------------------------

struct RecordHeadKeys {
    using Record = RecordHead;
    static constexpr auto keys =
        std::tuple{VEXOL_KEY(Int, pid), VEXOL_KEY(Str, app), VEXOL_KEY(Str, session_id)};
};

struct SystemMarkerKeys {
    using Record = SystemMarkerEvent;
    static constexpr auto keys = std::tuple_cat(
        RecordHeadKeys::keys, std::tuple{VEXOL_KEY(Str, name), VEXOL_KEY(Int, ts_ns),
                                         VEXOL_KEY(Object, host), VEXOL_KEY(Array, devices)});
};

struct ScopeMarkKeys {
    using Record = ScopeMarkEvent;
    static constexpr auto keys = std::tuple_cat(
        RecordHeadKeys::keys,
        std::tuple{VEXOL_KEY(Str, name), VEXOL_KEY(Str, tag), VEXOL_KEY(Int, ts_ns),
                   VEXOL_KEY(Str, user_scope), VEXOL_KEY(Int, scope_depth), VEXOL_KEY(Object, host),
                   VEXOL_KEY(Array, devices)});
};

// --- records of the session, its markers and the monitor itself -----------

template <>
struct Layout<InitEvent> {
    using Record = InitEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(init), RecordHeadKeys::keys, VEXOL_KEY(Str, log_path),
        VEXOL_KEY(Int, ts_ns), VEXOL_KEY(Object, host), VEXOL_KEY(Array, devices),
        VEXOL_KEY(Array, cuda_static_devices));
};

template <>
struct Layout<ShutdownEvent> {
    using Record = ShutdownEvent;
    static constexpr auto table =
        makeTable(VEXOL_RECORD_TYPE(shutdown), RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns));
};

template <>
struct Layout<DiagnosticEvent> {
    using Record = DiagnosticEvent;
    static constexpr auto table =
        makeTable(VEXOL_RECORD_TYPE(diagnostic), RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns),
                     VEXOL_KEY(Str, kind), VEXOL_KEY(Int, count), VEXOL_KEY(Str, detail));
};

template <>
struct Layout<SystemStartEvent> {
    static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(system_start), SystemMarkerKeys::keys);
};
template <>
struct Layout<SystemStopEvent> {
    static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(system_stop), SystemMarkerKeys::keys);
};
template <>
struct Layout<SystemSampleEvent> {
    static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(system_sample), SystemMarkerKeys::keys);
};

template <>
struct Layout<ScopeBeginEvent> {
    static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(scope_begin), ScopeMarkKeys::keys);
};
template <>
struct Layout<ScopeEndEvent> {
    static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(scope_end), ScopeMarkKeys::keys);
};

template <>
struct Layout<MonitorOverheadEvent> {
    using Record = MonitorOverheadEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(monitor_overhead), RecordHeadKeys::keys, VEXOL_KEY(Str, kind),
        VEXOL_KEY(Int, tid), VEXOL_KEY(Int, start_ns), VEXOL_KEY(Int, end_ns), VEXOL_KEY(Str, detail));
};

template <>
struct Layout<SessionOptionsEvent> {
    using Record = SessionOptionsEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(session_options), RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns),
        VEXOL_KEY(Int, system_sample_rate_ms), VEXOL_KEY(Int, kernel_sample_rate_ms),
        VEXOL_KEY(Str, backend), VEXOL_KEY(BoolWord, sampling_auto_start),
        VEXOL_KEY(BoolWord, enable_kernel_details), VEXOL_KEY(BoolWord, enable_stack_trace),
        VEXOL_KEY(Str, profiling_engine));
};

// --- GPU operations -----------------------------------------------------------

// Where and when a kernel, copy or memset ran: the same keys from two
// structs (Record is KernelEvent or TransferEvent).
template <typename Record>
struct GpuPlacementKeys {
    static constexpr auto keys = std::tuple{
        VEXOL_KEY(NumString, device_id), VEXOL_KEY(NumString, stream_id), VEXOL_KEY(Str, stack_trace),
        VEXOL_KEY(Str, user_scope), VEXOL_KEY(Int, scope_depth), VEXOL_KEY(Int, start_ns),
        VEXOL_KEY(Int, end_ns), VEXOL_KEY(Int, api_start_ns), VEXOL_KEY(Int, api_exit_ns)};
};

template <>
struct Layout<KernelEvent> {
    using Record = KernelEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(kernel_event), RecordHeadKeys::keys, VEXOL_KEY(Str, name),
        VEXOL_KEY(Str, platform), VEXOL_KEY(BoolWord, has_details), GpuPlacementKeys<Record>::keys,
        // The launch's shape and resources, written whether or not has_details
        // says they were captured.
        VEXOL_KEY(Str, grid), VEXOL_KEY(Str, block), VEXOL_KEY(Int, dyn_shared_bytes),
        VEXOL_KEY(Int, num_regs), VEXOL_KEY(Int, static_shared_bytes), VEXOL_KEY(Int, local_bytes),
        VEXOL_KEY(Int, const_bytes), VEXOL_KEY(General6, occupancy), VEXOL_KEY(General6, reg_occupancy),
        VEXOL_KEY(General6, smem_occupancy), VEXOL_KEY(General6, warp_occupancy),
        VEXOL_KEY(General6, block_occupancy), VEXOL_KEY(Str, limiting_resource),
        VEXOL_KEY(Int, max_active_blocks), VEXOL_KEY(Int, corr_id), VEXOL_KEY(Int, local_mem_total),
        VEXOL_KEY(Int, cache_config_requested), VEXOL_KEY(Int, cache_config_executed),
        VEXOL_KEY(Int, shared_mem_executed));
};

struct TransferKeys {
    using Record = TransferEvent;
    static constexpr auto keys =
        std::tuple_cat(RecordHeadKeys::keys, std::tuple{VEXOL_KEY(Str, name), VEXOL_KEY(Str, platform)},
                       GpuPlacementKeys<Record>::keys, std::tuple{VEXOL_KEY(Int, corr_id), VEXOL_KEY(Int, bytes)});
};

template <>
struct Layout<MemcpyEvent> {
    using Record = MemcpyEvent;
    static constexpr auto table =
        makeTable(VEXOL_RECORD_TYPE(memcpy_event), TransferKeys::keys, VEXOL_KEY(Str, copy_kind),
                  VEXOL_KEY(Str, src_kind), VEXOL_KEY(Str, dst_kind));
};

template <>
struct Layout<MemsetEvent> {
    static constexpr auto table = makeTable(VEXOL_RECORD_TYPE(memset_event), TransferKeys::keys);
};

// --- host calls, profiling rows and scope metrics ---------------------------

template <>
struct Layout<ApiEvent> {
    using Record = ApiEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(api_event), RecordHeadKeys::keys, VEXOL_KEY(Str, name), VEXOL_KEY(Int, tid),
        VEXOL_KEY(Int, start_ns), VEXOL_KEY(Int, end_ns), VEXOL_KEY(Int, corr_id),
        VEXOL_KEY(Str, user_scope), VEXOL_KEY(Int, scope_depth), VEXOL_KEY(Str, stack_trace));
};

// A stall-reason row carries the stall keys, an instruction-metric row the
// metric keys; the source keys are always written.
template <>
struct Layout<ProfileSampleEvent> {
    using Record = ProfileSampleEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(profile_sample), RecordHeadKeys::keys, VEXOL_KEY(Int, ts_ns),
        VEXOL_KEY(Int, device_id), VEXOL_KEY(Int, corr_id), VEXOL_KEY(Str, sample_kind),
        VEXOL_KEYS_WHEN(sample_count, VEXOL_KEY(Int, sample_count), VEXOL_KEY(Int, stall_reason),
                        VEXOL_KEY(Str, reason_name)),
        VEXOL_KEYS_WHEN(metric_name, VEXOL_KEY(Str, metric_name), VEXOL_KEY(Int, metric_value),
                        VEXOL_KEY(HexString, pc_offset)),
        VEXOL_KEY(Str, source_file), VEXOL_KEY(Str, function_name), VEXOL_KEY(Int, source_line));
};

template <>
struct Layout<PerfMetricEvent> {
    using Record = PerfMetricEvent;
    static constexpr auto table = makeTable(
        VEXOL_RECORD_TYPE(perf_metric_event), RecordHeadKeys::keys, VEXOL_KEY(Str, name),
        VEXOL_KEY(Int, start_ns), VEXOL_KEY(Int, end_ns), VEXOL_KEY(Int, device_id),
        VEXOL_KEY(Fixed4, sm_throughput_pct), VEXOL_KEY(Fixed4, l1_hit_rate_pct),
        VEXOL_KEY(Fixed4, l2_hit_rate_pct), VEXOL_KEY(Int, dram_read_bytes),
        VEXOL_KEY(Int, dram_write_bytes), VEXOL_KEY(Fixed4, tensor_active_pct),
        VEXOL_KEY(Str, user_scope), VEXOL_KEY(Int, scope_depth));
};

// Every record and nested object with a table, for code that lists them all.
using RecordTypes = std::tuple<InitEvent, ShutdownEvent, DiagnosticEvent, SystemStartEvent, SystemStopEvent,
                               SystemSampleEvent, ScopeBeginEvent, ScopeEndEvent, MonitorOverheadEvent,
                               SessionOptionsEvent, KernelEvent, MemcpyEvent, MemsetEvent, ApiEvent,
                               ProfileSampleEvent, PerfMetricEvent>;
using ObjectTypes = std::tuple<HostSample, DeviceSample, CudaStaticDeviceInfo>;

}  // namespace vexol::model
