#pragma once
// What the collector benchmarks share: a representative kernel record and a
// session runtime with a log but no collector thread, so a benchmark can
// stand in for the collector on its own thread.

#include <cstdint>
#include <memory>
#include <string>

#include "core/activity_record.h"
#include "core/logger/logger.h"
#include "core/runtime.h"
#include "vexol/vexol.h"

namespace vexol::bench {

// A detailed kernel of a training step; its line is about 770 bytes.
inline ActivityRecord kernelRecord(uint32_t i) {
    ActivityRecord r;
    r.type = TraceType::Kernel;
    r.name_id = NameTable::instance().intern("gemm_tile_128x128");
    r.stream = 7;
    r.start_ns = 1'765'789'200'000'000'000 + int64_t{i} * 181'000;
    r.duration_ns = 180'000;
    r.api_start_ns = r.start_ns - 9'000;
    r.api_exit_ns = r.start_ns - 4'000;
    r.has_details = true;
    r.grid_x = 64, r.grid_y = 32, r.grid_z = 1;
    r.block_x = 256, r.block_y = 1, r.block_z = 1;
    r.num_regs = 128;
    r.occupancy = 0.25f, r.reg_occupancy = 0.25f, r.smem_occupancy = 1.0f;
    r.warp_occupancy = 1.0f, r.block_occupancy = 1.0f;
    copyText(r.limiting_resource, "registers");
    r.max_active_blocks = 2;
    r.corr_id = i;
    r.scope_prefix_id = NameTable::instance().intern("train|epoch|step|forward|");
    r.scope_leaf_id = r.name_id;
    r.scope_depth = 4;
    return r;
}

// Installs a runtime whose logger writes below basePath (maxBytes per file).
inline void installRuntime(const std::string& basePath, uint64_t maxBytes = uint64_t{64} << 20,
                           bool compressRotated = true) {
    auto rt = std::make_unique<Runtime>();
    rt->app_name = "bench";
    rt->session_id = "3f2a9c1e-7b4d-4e21-9a0c-5d6e7f8a9b0c";
    rt->logger = std::make_shared<Logger>();
    Logger::Options options;
    options.basePath = basePath;
    options.maxBytes = maxBytes;
    options.compressRotated = compressRotated;
    rt->logger->open(options);
    set_runtime(std::move(rt));
}

}  // namespace vexol::bench
