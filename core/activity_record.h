#pragma once
// The fixed-size record every GPU observation travels in, from the thread that
// observed it to the collector.

#include <driver_types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "core/monitor_types.h"
#include "core/name_table.h"

namespace vexol {

struct ActivityRecord {
    int32_t device_id = 0;
    // NameTable ids (core/name_table.h): the record's name (kernel name,
    // "memcpy", "memset", range name, API function), and its scope path as
    // two parts written one after the other: the open scopes each followed
    // by "|" ("global|" outside any scope; 0 when the record has no scope
    // path), then the name that ends the path.
    uint32_t name_id = 0;
    uint32_t scope_prefix_id = 0;
    uint32_t scope_leaf_id = 0;
    // The OS thread that made the call (api_event records).
    int32_t tid = 0;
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

    ActivityRecord() = default;
    ActivityRecord(const ActivityRecord& other) : reason_name(other.reason_name) { copyFixedFrom(other); }
    ActivityRecord(ActivityRecord&& other) noexcept : reason_name(std::move(other.reason_name)) {
        copyFixedFrom(other);
    }
    ActivityRecord& operator=(const ActivityRecord& other) {
        if (this != &other) {
            copyFixedFrom(other);
            reason_name = other.reason_name;
        }
        return *this;
    }
    ActivityRecord& operator=(ActivityRecord&& other) noexcept {
        if (this != &other) {
            copyFixedFrom(other);
            reason_name = std::move(other.reason_name);
        }
        return *this;
    }

private:
    // Records are copied on every push and pop. The implicit copy moves the
    // character arrays byte by byte at -O2 (about 0.7 us per record); whole-
    // array memcpy is a handful of vector moves.
    void copyFixedFrom(const ActivityRecord& o) {
        device_id = o.device_id;
        name_id = o.name_id;
        scope_prefix_id = o.scope_prefix_id;
        scope_leaf_id = o.scope_leaf_id;
        tid = o.tid;
        type = o.type;
        stream = o.stream;
        start_event = o.start_event;
        stop_event = o.stop_event;
        start_ns = o.start_ns;
        api_start_ns = o.api_start_ns;
        api_exit_ns = o.api_exit_ns;
        duration_ns = o.duration_ns;
        has_details = o.has_details;
        grid_x = o.grid_x;
        grid_y = o.grid_y;
        grid_z = o.grid_z;
        block_x = o.block_x;
        block_y = o.block_y;
        block_z = o.block_z;
        dyn_shared_bytes = o.dyn_shared_bytes;
        static_shared_bytes = o.static_shared_bytes;
        local_bytes = o.local_bytes;
        const_bytes = o.const_bytes;
        num_regs = o.num_regs;
        occupancy = o.occupancy;
        reg_occupancy = o.reg_occupancy;
        smem_occupancy = o.smem_occupancy;
        warp_occupancy = o.warp_occupancy;
        block_occupancy = o.block_occupancy;
        std::memcpy(limiting_resource, o.limiting_resource, sizeof limiting_resource);
        max_active_blocks = o.max_active_blocks;
        corr_id = o.corr_id;
        std::memcpy(source_file, o.source_file, sizeof source_file);
        source_line = o.source_line;
        std::memcpy(function_name, o.function_name, sizeof function_name);
        std::memcpy(sample_kind, o.sample_kind, sizeof sample_kind);
        sample_count = o.sample_count;
        stall_reason = o.stall_reason;
        pc_offset = o.pc_offset;
        metric_value = o.metric_value;
        std::memcpy(metric_name, o.metric_name, sizeof metric_name);
        scope_depth = o.scope_depth;
        stack_id = o.stack_id;
        local_mem_total = o.local_mem_total;
        cache_config_requested = o.cache_config_requested;
        cache_config_executed = o.cache_config_executed;
        shared_mem_executed = o.shared_mem_executed;
        bytes = o.bytes;
        copy_kind = o.copy_kind;
        src_kind = o.src_kind;
        dst_kind = o.dst_kind;
    }
};

// A member added to ActivityRecord must also be copied by copyFixedFrom.
static_assert(sizeof(ActivityRecord) == 864 + sizeof(std::string),
              "ActivityRecord changed: update ActivityRecord::copyFixedFrom");

// The record's name and scope path as the log writes them.
inline std::string_view recordName(const ActivityRecord& r) { return NameTable::instance().text(r.name_id); }
inline void assignUserScope(std::string& out, const ActivityRecord& r) {
    const NameTable& names = NameTable::instance();
    out.assign(names.text(r.scope_prefix_id));
    if (r.scope_prefix_id != NameTable::kEmpty) out.append(names.text(r.scope_leaf_id));
}
inline std::string recordUserScope(const ActivityRecord& r) {
    std::string out;
    assignUserScope(out, r);
    return out;
}

// Where to cut text of len bytes so that it fits in room bytes without
// splitting a UTF-8 character: a cut that would fall inside one backs off to
// its first byte, so the kept text stays valid UTF-8 when the whole was (a
// JSON reader refuses a half character). Text that fits is kept whole.
inline size_t utf8CutLength(const char* text, size_t len, size_t room) {
    if (len <= room) return len;
    size_t cut = room;
    // At most three continuation bytes follow a character's first byte;
    // anything longer is not UTF-8 and is cut where it is.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
         ++back) {
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return room;
    return cut;
}

// Copies NUL-terminated text into a fixed character array, truncating to fit
// (at a UTF-8 character boundary).
template <size_t N>
inline void copyText(char (&dst)[N], const char* src) {
    size_t len = 0;
    if (src) {
        while (len < N && src[len] != '\0') ++len;  // N is enough to know it must be cut
    }
    const size_t n = utf8CutLength(src, len, N - 1);
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace vexol
