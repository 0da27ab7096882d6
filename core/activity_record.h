#pragma once
// The fixed-size record every GPU observation travels in, from the thread that
// observed it to the collector.

#include <driver_types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/monitor_types.h"
#include "core/name_table.h"

namespace vexol {

// Text a record carries by reference: its NameTable id (the text whole,
// interned once per distinct text), so that the record has fixed-size fields
// only. Reads as the NUL-terminated text.
struct TextId {
    uint32_t id = NameTable::kEmpty;

    std::string_view view() const { return NameTable::instance().text(id); }
    // The table keeps a NUL after every text; the empty text is "".
    const char* c_str() const {
        const std::string_view text = view();
        return text.data() != nullptr ? text.data() : "";
    }
    operator const char*() const { return c_str(); }  // NOLINT: reads as the text it names
    bool empty() const { return id == NameTable::kEmpty; }
    TextId& operator=(std::string_view text) {
        id = NameTable::instance().intern(text);
        return *this;
    }
    friend bool operator==(const TextId& a, const char* b) { return a.view() == std::string_view(b ? b : ""); }
    friend bool operator==(const TextId& a, const std::string& b) { return a.view() == b; }
};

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
    TextId limiting_resource;
    int32_t max_active_blocks = 0;
    uint32_t corr_id = 0;
    // Profile samples (PC sampling, SASS metrics): where and what.
    TextId source_file;
    uint32_t source_line = 0;
    TextId function_name;
    TextId sample_kind;
    uint32_t sample_count = 0;
    uint32_t stall_reason = 0;
    TextId reason_name;
    uint32_t pc_offset = 0;
    uint64_t metric_value = 0;
    TextId metric_name;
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

// Every record crosses the ring by plain copy: fixed-size fields and
// references only.
static_assert(std::is_trivially_copyable_v<ActivityRecord>, "ActivityRecord carries no owning member");
static_assert(sizeof(ActivityRecord) <= 256, "an ActivityRecord fits 256 bytes");

// Sets a record's text field (interned whole; null reads as empty).
inline void copyText(TextId& dst, const char* src) {
    dst.id = src != nullptr ? NameTable::instance().internCached(src) : NameTable::kEmpty;
}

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
