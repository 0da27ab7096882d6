#include "model/activity_models.h"

#include "model/json_writer.h"

namespace vexol::model {
namespace {

// The keys memcpy_event and memset_event share, "pid" up to "bytes".
template <typename Event>
void writeTransferCommon(JsonWriter& w, const Event& e) {
    w.raw(",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"name\":");
    w.str(e.name);
    w.raw(",\"platform\":");
    w.str(e.platform);
    w.raw(",\"device_id\":");
    w.numString(e.device_id);
    w.raw(",\"stream_id\":");
    w.numString(e.stream_id);
    w.raw(",\"stack_trace\":");
    w.str(e.stack_trace);
    w.raw(",\"user_scope\":");
    w.str(e.user_scope);
    w.raw(",\"scope_depth\":");
    w.integer(e.scope_depth);
    w.raw(",\"start_ns\":");
    w.integer(e.start_ns);
    w.raw(",\"end_ns\":");
    w.integer(e.end_ns);
    w.raw(",\"api_start_ns\":");
    w.integer(e.api_start_ns);
    w.raw(",\"api_exit_ns\":");
    w.integer(e.api_exit_ns);
    w.raw(",\"corr_id\":");
    w.integer(e.corr_id);
    w.raw(",\"bytes\":");
    w.integer(e.bytes);
}

template <typename Event>
size_t transferGuess(const Event& e) {
    return 420 + e.app.size() + e.session_id.size() + e.name.size() + e.platform.size() +
           e.stack_trace.size() + e.user_scope.size();
}

}  // namespace

void KernelEventModel::appendJson(std::string& out) const {
    const KernelEvent& e = event_;
    JsonWriter w(out, 900 + e.app.size() + e.session_id.size() + e.name.size() +
                          e.platform.size() + e.stack_trace.size() + e.user_scope.size() +
                          e.grid.size() + e.block.size() + e.limiting_resource.size());
    w.raw("{\"type\":\"kernel_event\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"name\":");
    w.str(e.name);
    w.raw(",\"platform\":");
    w.str(e.platform);
    w.raw(",\"has_details\":");
    w.boolWord(e.has_details);
    w.raw(",\"device_id\":");
    w.numString(e.device_id);
    w.raw(",\"stream_id\":");
    w.numString(e.stream_id);
    w.raw(",\"stack_trace\":");
    w.str(e.stack_trace);
    w.raw(",\"user_scope\":");
    w.str(e.user_scope);
    w.raw(",\"scope_depth\":");
    w.integer(e.scope_depth);
    w.raw(",\"start_ns\":");
    w.integer(e.start_ns);
    w.raw(",\"end_ns\":");
    w.integer(e.end_ns);
    w.raw(",\"api_start_ns\":");
    w.integer(e.api_start_ns);
    w.raw(",\"api_exit_ns\":");
    w.integer(e.api_exit_ns);
    w.raw(",\"grid\":");
    w.str(e.grid);
    w.raw(",\"block\":");
    w.str(e.block);
    w.raw(",\"dyn_shared_bytes\":");
    w.integer(e.dyn_shared_bytes);
    w.raw(",\"num_regs\":");
    w.integer(e.num_regs);
    w.raw(",\"static_shared_bytes\":");
    w.integer(e.static_shared_bytes);
    w.raw(",\"local_bytes\":");
    w.integer(e.local_bytes);
    w.raw(",\"const_bytes\":");
    w.integer(e.const_bytes);
    w.raw(",\"occupancy\":");
    w.general6(e.occupancy);
    w.raw(",\"reg_occupancy\":");
    w.general6(e.reg_occupancy);
    w.raw(",\"smem_occupancy\":");
    w.general6(e.smem_occupancy);
    w.raw(",\"warp_occupancy\":");
    w.general6(e.warp_occupancy);
    w.raw(",\"block_occupancy\":");
    w.general6(e.block_occupancy);
    w.raw(",\"limiting_resource\":");
    w.str(e.limiting_resource);
    w.raw(",\"max_active_blocks\":");
    w.integer(e.max_active_blocks);
    w.raw(",\"corr_id\":");
    w.integer(e.corr_id);
    w.raw(",\"local_mem_total\":");
    w.integer(e.local_mem_total);
    w.raw(",\"cache_config_requested\":");
    w.byteNumber(e.cache_config_requested);
    w.raw(",\"cache_config_executed\":");
    w.byteNumber(e.cache_config_executed);
    w.raw(",\"shared_mem_executed\":");
    w.integer(e.shared_mem_executed);
    w.ch('}');
    w.finish();
}

void MemcpyEventModel::appendJson(std::string& out) const {
    const MemcpyEvent& e = event_;
    JsonWriter w(out, transferGuess(e) + 60 + e.copy_kind.size() + e.src_kind.size() +
                          e.dst_kind.size());
    w.raw("{\"type\":\"memcpy_event\"");
    writeTransferCommon(w, e);
    w.raw(",\"copy_kind\":");
    w.str(e.copy_kind);
    w.raw(",\"src_kind\":");
    w.str(e.src_kind);
    w.raw(",\"dst_kind\":");
    w.str(e.dst_kind);
    w.ch('}');
    w.finish();
}

void MemsetEventModel::appendJson(std::string& out) const {
    const MemsetEvent& e = event_;
    JsonWriter w(out, transferGuess(e));
    w.raw("{\"type\":\"memset_event\"");
    writeTransferCommon(w, e);
    w.ch('}');
    w.finish();
}

void ApiEventModel::appendJson(std::string& out) const {
    const ApiEvent& e = event_;
    JsonWriter w(out, 300 + e.app.size() + e.session_id.size() + e.name.size() + e.user_scope.size() +
                          e.stack_trace.size());
    w.raw("{\"type\":\"api_event\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"name\":");
    w.str(e.name);
    w.raw(",\"tid\":");
    w.integer(e.tid);
    w.raw(",\"start_ns\":");
    w.integer(e.start_ns);
    w.raw(",\"end_ns\":");
    w.integer(e.end_ns);
    w.raw(",\"corr_id\":");
    w.integer(e.corr_id);
    w.raw(",\"user_scope\":");
    w.str(e.user_scope);
    w.raw(",\"scope_depth\":");
    w.integer(e.scope_depth);
    w.raw(",\"stack_trace\":");
    w.str(e.stack_trace);
    w.ch('}');
    w.finish();
}

void ProfileSampleModel::appendJson(std::string& out) const {
    const ProfileSampleEvent& e = event_;
    JsonWriter w(out, 400 + e.app.size() + e.session_id.size() + e.sample_kind.size() +
                          e.reason_name.size() + e.metric_name.size() + e.source_file.size() +
                          e.function_name.size());
    w.raw("{\"type\":\"profile_sample\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"ts_ns\":");
    w.integer(e.ts_ns);
    w.raw(",\"device_id\":");
    w.integer(e.device_id);
    w.raw(",\"corr_id\":");
    w.integer(e.corr_id);
    w.raw(",\"sample_kind\":");
    w.str(e.sample_kind);
    if (e.sample_count != 0) {  // a stall-reason row
        w.raw(",\"sample_count\":");
        w.integer(e.sample_count);
        w.raw(",\"stall_reason\":");
        w.integer(e.stall_reason);
        w.raw(",\"reason_name\":");
        w.str(e.reason_name);
    }
    if (!e.metric_name.empty()) {  // an instruction-metric row
        w.raw(",\"metric_name\":");
        w.str(e.metric_name);
        w.raw(",\"metric_value\":");
        w.integer(e.metric_value);
        w.raw(",\"pc_offset\":");
        w.hexString(e.pc_offset);
    }
    w.raw(",\"source_file\":");
    w.str(e.source_file);
    w.raw(",\"function_name\":");
    w.str(e.function_name);
    w.raw(",\"source_line\":");
    w.integer(e.source_line);
    w.ch('}');
    w.finish();
}

void PerfMetricModel::appendJson(std::string& out) const {
    const PerfMetricEvent& e = event_;
    JsonWriter w(out, 420 + e.app.size() + e.session_id.size() + e.name.size() +
                          e.user_scope.size());
    w.raw("{\"type\":\"perf_metric_event\",\"pid\":");
    w.integer(e.pid);
    w.raw(",\"app\":");
    w.str(e.app);
    w.raw(",\"session_id\":");
    w.str(e.session_id);
    w.raw(",\"name\":");
    w.str(e.name);
    w.raw(",\"start_ns\":");
    w.integer(e.start_ns);
    w.raw(",\"end_ns\":");
    w.integer(e.end_ns);
    w.raw(",\"device_id\":");
    w.integer(e.device_id);
    w.raw(",\"sm_throughput_pct\":");
    w.fixed(e.sm_throughput_pct, 4);
    w.raw(",\"l1_hit_rate_pct\":");
    w.fixed(e.l1_hit_rate_pct, 4);
    w.raw(",\"l2_hit_rate_pct\":");
    w.fixed(e.l2_hit_rate_pct, 4);
    w.raw(",\"dram_read_bytes\":");
    w.integer(e.dram_read_bytes);
    w.raw(",\"dram_write_bytes\":");
    w.integer(e.dram_write_bytes);
    w.raw(",\"tensor_active_pct\":");
    w.fixed(e.tensor_active_pct, 4);
    w.raw(",\"user_scope\":");
    w.str(e.user_scope);
    w.raw(",\"scope_depth\":");
    w.integer(e.scope_depth);
    w.ch('}');
    w.finish();
}

}  // namespace vexol::model
