#pragma once
// The fixed-size record every GPU observation travels in, from the thread that
// observed it to the collector.

#include <driver_types.h>

#include <cstdint>
#include <string>

#include "core/monitor_types.h"

namespace vexol {

struct ActivityRecord {
    int32_t device_id = 0;
    char name[128] = {};
    TraceType type = TraceType::Kernel;
    uint64_t stream = 0;
    cudaEvent_t start_event = nullptr;
    cudaEvent_t stop_event = nullptr;
    int64_t start_ns = 0;
    int64_t api_start_ns = 0;
    int64_t api_exit_ns = 0;
    int64_t duration_ns = 0;
    bool has_details = false;
    int32_t grid_x = 0;
    int32_t grid_y = 0;
    int32_t grid_z = 0;
    int32_t block_x = 0;
    int32_t block_y = 0;
    int32_t block_z = 0;
    int32_t dyn_shared_bytes = 0;
    int32_t static_shared_bytes = 0;
    int32_t local_bytes = 0;
    int32_t const_bytes = 0;
    int32_t num_regs = 0;
    float occupancy = 0.0f;
    float reg_occupancy = 0.0f;
    float smem_occupancy = 0.0f;
    float warp_occupancy = 0.0f;
    float block_occupancy = 0.0f;
    char limiting_resource[16] = {};
    int32_t max_active_blocks = 0;
    uint32_t corr_id = 0;
    char source_file[256] = {};
    uint32_t source_line = 0;
    char function_name[256] = {};
    char sample_kind[32] = {};
    uint32_t sample_count = 0;
    uint32_t stall_reason = 0;
    std::string reason_name;
    uint32_t pc_offset = 0;
    uint64_t metric_value = 0;
    char metric_name[64] = {};
    char user_scope[256] = {};
    int32_t scope_depth = 0;
    uint64_t stack_id = 0;
    uint32_t local_mem_total = 0;
    uint8_t cache_config_requested = 0;
    uint8_t cache_config_executed = 0;
    uint32_t shared_mem_executed = 0;
    uint64_t bytes = 0;
    uint32_t copy_kind = 0;
    uint32_t src_kind = 0;
    uint32_t dst_kind = 0;
};

// Copies NUL-terminated text into a fixed character array, truncating to fit.
template <size_t N>
inline void copyText(char (&dst)[N], const char* src) {
    size_t i = 0;
    if (src) {
        for (; i + 1 < N && src[i] != '\0'; ++i) dst[i] = src[i];
    }
    dst[i] = '\0';
}

}  // namespace vexol
