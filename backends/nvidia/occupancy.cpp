#include "backends/nvidia/occupancy.h"

#include <algorithm>
#include <cstdint>

#include "backends/nvidia/cupti_utils.h"

namespace vexol {

namespace {

// a / b for b > 0, truncating toward zero. The figures are 64-bit so that a
// bogus launch shape cannot overflow, but real ones fit in 32 bits, where the
// division is several times cheaper; this runs for every kernel record.
// A power-of-two divisor (the warp size) is a shift.
inline int64_t quot(int64_t a, int64_t b) {
    if (static_cast<uint64_t>(a) <= UINT32_MAX && static_cast<uint64_t>(b) <= UINT32_MAX) {
        const auto ua = static_cast<uint32_t>(a);
        const auto ub = static_cast<uint32_t>(b);
        if ((ub & (ub - 1)) == 0) return ua >> __builtin_ctz(ub);
        return ua / ub;
    }
    return a / b;
}

float ratio(int64_t limit, int64_t warpsPerBlock, int64_t maxWarps) {
    const float r = static_cast<float>(limit * warpsPerBlock) / static_cast<float>(maxWarps);
    return std::min(1.0f, r);
}

}  // namespace

namespace {

// Active blocks per multiprocessor by the toolkit's header-only calculator
// (what the runtime's occupancy query computes), from the device's figures
// and the kernel's own resources; false when the device's figures are
// unknown or the calculator refuses them.
bool calculatorBlocks(const ActivityRecord& record, int64_t threads, int64_t* blocks) {
    cudaOccDeviceProp device;
    if (!GetOccupancyDeviceProps(record.device_id, &device)) return false;
    if (threads > INT32_MAX || record.num_regs < 0 || record.static_shared_bytes < 0 ||
        record.dyn_shared_bytes < 0) {
        return false;
    }
    cudaOccFuncAttributes kernel;
    kernel.maxThreadsPerBlock = INT32_MAX;
    kernel.numRegs = record.num_regs;
    kernel.sharedSizeBytes = static_cast<size_t>(record.static_shared_bytes);
    // The launch ran, so its dynamic shared memory was within the limit the
    // kernel had opted in to.
    kernel.shmemLimitConfig = FUNC_SHMEM_LIMIT_OPTIN;
    kernel.maxDynamicSharedSizeBytes = static_cast<size_t>(record.dyn_shared_bytes);
    kernel.numBlockBarriers = 1;
    cudaOccDeviceState state;
    cudaOccResult result{};
    if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &device, &kernel, &state, static_cast<int>(threads),
                                                static_cast<size_t>(record.dyn_shared_bytes)) !=
        CUDA_OCC_SUCCESS) {
        return false;
    }
    *blocks = result.activeBlocksPerMultiprocessor;
    return true;
}

}  // namespace

void OccupancyFromRecord(ActivityRecord& record) {
    const SmProps p = GetSMProps(record.device_id);
    const int64_t T = int64_t{record.block_x} * record.block_y * record.block_z;
    const int64_t W = p.warp_size;
    const int64_t S = int64_t{record.dyn_shared_bytes} + record.static_shared_bytes;
    record.max_active_blocks = 0;
    record.occupancy = 0.0f;
    if (T <= 0 || W <= 0 || p.max_threads_per_sm <= 0) return;
    if (int64_t blocks = 0; calculatorBlocks(record, T, &blocks)) {
        record.max_active_blocks = static_cast<int32_t>(blocks);
        record.occupancy = static_cast<float>(T * blocks) / static_cast<float>(p.max_threads_per_sm);
        return;
    }
    const int64_t warpsPerBlock = quot(T + W - 1, W);
    int64_t blocks = std::min<int64_t>(p.max_blocks_per_sm, quot(quot(p.max_threads_per_sm, W), warpsPerBlock));
    if (record.num_regs > 0) {
        const int64_t regsPerBlock = ((int64_t{record.num_regs} * W + 255) / 256) * warpsPerBlock * 256;
        blocks = std::min(blocks, quot(p.regs_per_sm, regsPerBlock));
    }
    if (S > 0) blocks = std::min(blocks, quot(p.shared_mem_per_sm, S));
    blocks = std::max<int64_t>(0, blocks);
    record.max_active_blocks = static_cast<int32_t>(blocks);
    record.occupancy = static_cast<float>(T * blocks) / static_cast<float>(p.max_threads_per_sm);
}

void ComputeOccupancyLimits(ActivityRecord& record, const LaunchMeta& meta) {
    const SmProps p = GetSMProps(record.device_id);
    const int64_t T = int64_t{record.block_x} * record.block_y * record.block_z;
    const int64_t W = p.warp_size;
    const int64_t S = int64_t{record.dyn_shared_bytes} + record.static_shared_bytes;

    // A zero warp size cannot size a warp; the record then carries no
    // breakdown rather than a division by zero.
    const int64_t warpsPerBlock = W > 0 ? quot(T + W - 1, W) : 0;
    const int64_t maxWarps = W > 0 ? quot(p.max_threads_per_sm, W) : 0;
    if (warpsPerBlock <= 0 || maxWarps <= 0) {
        record.reg_occupancy = record.smem_occupancy = 0.0f;
        record.warp_occupancy = record.block_occupancy = 0.0f;
        copyText(record.limiting_resource, "warps");
        return;
    }

    const int64_t limWarps = quot(maxWarps, warpsPerBlock);

    int64_t limRegs = limWarps;
    if (record.num_regs > 0) {
        const int64_t regsPerBlock = ((int64_t{record.num_regs} * W + 255) / 256) * warpsPerBlock * 256;
        if (regsPerBlock > 0) limRegs = quot(p.regs_per_sm, regsPerBlock);
    }

    int64_t limShared = S > 0 ? quot(p.shared_mem_per_sm, S) : limWarps;

    const int64_t base = std::min({limWarps, limRegs, int64_t{p.max_blocks_per_sm}});
    if (meta.max_active_blocks > 0 && S > 0 && meta.max_active_blocks < base) {
        limShared = meta.max_active_blocks;
    }

    record.reg_occupancy = ratio(limRegs, warpsPerBlock, maxWarps);
    record.smem_occupancy = ratio(limShared, warpsPerBlock, maxWarps);
    record.warp_occupancy = ratio(limWarps, warpsPerBlock, maxWarps);
    record.block_occupancy = ratio(p.max_blocks_per_sm, warpsPerBlock, maxWarps);

    const char* limiting = "warps";
    float m = record.warp_occupancy;
    if (record.warp_occupancy > record.reg_occupancy) {
        limiting = "registers";
        m = record.reg_occupancy;
    }
    if (record.smem_occupancy < m) {
        limiting = "shared_mem";
        m = record.smem_occupancy;
    }
    if (record.block_occupancy < m) limiting = "blocks";
    copyText(record.limiting_resource, limiting);
}

}  // namespace vexol
