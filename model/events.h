#pragma once
// Plain event structs. Member names are the JSON keys they feed; the order of
// the keys and their JSON forms are in model/record_layouts.h.

#include <cstdint>
#include <string>
#include <vector>

namespace vexol {

// Who wrote a record: every record of a session starts with these keys.
struct RecordHead {
    int32_t pid = 0;
    std::string app;
    std::string session_id;
};

struct HostSample {
    double cpu_pct = 0.0;
    // Used and total are both in MiB: 16 GiB is 16384.
    uint64_t ram_used_mib = 0;
    uint64_t ram_total_mib = 0;
};

// One device's live telemetry (declared order differs from the JSON order).
struct DeviceSample {
    // Starts at 0, which is also a valid device index, so an unfilled sample looks like the first
    // device.
    int32_t id = 0;
    std::string name;
    std::string uuid;
    std::string vendor;
    int32_t pci_bus = 0;
    // Three separate readings: nothing here makes free and used add up to total.
    uint64_t free_mib = 0;
    uint64_t total_mib = 0;
    uint64_t used_mib = 0;
    uint32_t util_gpu = 0;
    uint32_t util_mem = 0;
    uint32_t temp_c = 0;
    // Milliwatts, so 250 W is stored as 250000.
    uint32_t power_mw = 0;
    uint32_t clk_gfx = 0;
    uint32_t clk_sm = 0;
    uint32_t clk_mem = 0;
    bool throttle_pwr = false;
    bool throttle_therm = false;
    uint64_t pcie_rx_bw = 0;
    uint64_t pcie_tx_bw = 0;
};

// Static properties of one CUDA device.
struct CudaStaticDeviceInfo {
    int32_t id = 0;
    std::string name;
    std::string uuid;
    // The two halves of CUDA's compute capability: 8.6 is major 8 and minor 6.
    int32_t compute_major = 0;
    int32_t compute_minor = 0;
    int32_t l2_cache_size = 0;
    int32_t shared_mem_per_block = 0;
    int32_t regs_per_block = 0;
    int32_t multi_processor_count = 0;
    int32_t warp_size = 0;
};

struct InitEvent : RecordHead {
    std::string log_path;
    int64_t ts_ns = 0;
    HostSample host;
    std::vector<DeviceSample> devices;
    std::vector<CudaStaticDeviceInfo> cuda_static_devices;
};

struct ShutdownEvent : RecordHead {
    int64_t ts_ns = 0;
};

// Something the session lost or refused (records dropped, bytes not
// written, a subscription refused): counted in the log itself, so a reader
// knows the log is incomplete and by how much.
struct DiagnosticEvent : RecordHead {
    int64_t ts_ns = 0;
    std::string kind;
    uint64_t count = 0;
    std::string detail;
};

// system_start, system_stop and system_sample: one layout, three types.
struct SystemMarkerEvent : RecordHead {
    std::string name;
    int64_t ts_ns = 0;
    HostSample host;
    std::vector<DeviceSample> devices;
};
struct SystemStartEvent : SystemMarkerEvent {};
struct SystemStopEvent : SystemMarkerEvent {};
struct SystemSampleEvent : SystemMarkerEvent {};

// scope_begin and scope_end: one layout, two types.
struct ScopeMarkEvent : RecordHead {
    std::string name;
    std::string tag;
    int64_t ts_ns = 0;
    HostSample host;
    std::vector<DeviceSample> devices;
    std::string user_scope;
    int32_t scope_depth = 0;
};
struct ScopeBeginEvent : ScopeMarkEvent {};
struct ScopeEndEvent : ScopeMarkEvent {};

struct KernelEvent : RecordHead {
    std::string name;
    std::string platform;
    uint32_t device_id = 0;
    uint32_t stream_id = 0;
    // CUDA launches are normally asynchronous, so the span from start_ns to end_ns may lie wholly
    // after api_exit_ns; do not assume it nests inside the API call.
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int64_t api_start_ns = 0;
    int64_t api_exit_ns = 0;
    std::string grid;
    std::string block;
    bool has_details = false;
    int32_t dyn_shared_bytes = 0;
    int32_t num_regs = 0;
    uint64_t static_shared_bytes = 0;
    uint64_t local_bytes = 0;
    uint64_t const_bytes = 0;
    float occupancy = 0.0f;
    float reg_occupancy = 0.0f;
    float smem_occupancy = 0.0f;
    float warp_occupancy = 0.0f;
    float block_occupancy = 0.0f;
    std::string limiting_resource;
    int32_t max_active_blocks = 0;
    uint32_t corr_id = 0;
    uint32_t local_mem_total = 0;
    uint8_t cache_config_requested = 0;
    uint8_t cache_config_executed = 0;
    uint32_t shared_mem_executed = 0;
    std::string user_scope;
    int32_t scope_depth = 0;
    std::string stack_trace;
};

// memcpy_event and memset_event: a copy is a memset's keys and the kinds of
// memory on either side.
struct TransferEvent : RecordHead {
    std::string name;
    std::string platform;
    uint32_t device_id = 0;
    uint32_t stream_id = 0;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    int64_t api_start_ns = 0;
    int64_t api_exit_ns = 0;
    uint32_t corr_id = 0;
    std::string user_scope;
    int32_t scope_depth = 0;
    std::string stack_trace;
    uint64_t bytes = 0;
};

struct MemsetEvent : TransferEvent {};

struct MemcpyEvent : TransferEvent {
    std::string copy_kind;
    std::string src_kind;
    std::string dst_kind;
};

// One host API call: a synchronising or allocating call, or (when asked) a
// launch, from entry to exit on the calling thread.
struct ApiEvent : RecordHead {
    std::string name;
    int32_t tid = 0;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    uint32_t corr_id = 0;
    std::string user_scope;
    int32_t scope_depth = 0;
    std::string stack_trace;
};

struct ProfileSampleEvent : RecordHead {
    int64_t ts_ns = 0;
    uint32_t device_id = 0;
    uint32_t corr_id = 0;
    // Acts as a switch in ProfileSampleModel: 0 leaves out the count, stall_reason and
    // reason_name.
    uint32_t sample_count = 0;
    uint32_t stall_reason = 0;
    std::string reason_name;
    std::string sample_kind;
    std::string source_file;
    std::string function_name;
    uint32_t source_line = 0;
    // The other switch: while it is empty, metric_value and pc_offset are not written.
    std::string metric_name;
    uint64_t metric_value = 0;
    uint32_t pc_offset = 0;
};

struct PerfMetricEvent : RecordHead {
    std::string name;
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    // Signed here, though the kernel, copy, memset and profile events use uint32_t, so comparing
    // them mixes signedness.
    int32_t device_id = 0;
    double sm_throughput_pct = 0.0;
    double l1_hit_rate_pct = 0.0;
    double l2_hit_rate_pct = 0.0;
    uint64_t dram_read_bytes = 0;
    uint64_t dram_write_bytes = 0;
    double tensor_active_pct = 0.0;
    std::string user_scope;
    int32_t scope_depth = 0;
};

// An interval in which vexol held an application thread (monitor_overhead).
struct MonitorOverheadEvent : RecordHead {
    std::string kind;  // "engine_collect", "flush_wait", "ring_backoff"
    int64_t tid = 0;   // the held thread, as the kernel numbers it
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    std::string detail;
};

// The options that shape a session's log, as the session got them. Each
// member is named after its InitOptions member; the enumerations are written
// as their names.
struct SessionOptionsEvent : RecordHead {
    int64_t ts_ns = 0;
    int32_t system_sample_rate_ms = 0;
    int32_t kernel_sample_rate_ms = 0;
    std::string backend;
    bool sampling_auto_start = false;
    bool enable_kernel_details = false;
    bool enable_stack_trace = true;
    std::string profiling_engine;
};

}  // namespace vexol
