// Theoretical occupancy at launch time and its per-resource breakdown.

#include "backends/nvidia/occupancy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backends/nvidia/cupti_utils.h"
#include "support/fake_platform.h"

namespace vexol {
namespace {

// One device with configurable multiprocessor limits.
class OccupancyPlatform : public testing::FakePlatform {
public:
    cudaError_t getDeviceProperties(cudaDeviceProp* prop, int) override {
        // Zeroed first, so a property not set below reads as 0. The device index is ignored: every
        // device reports the same limits.
        std::memset(prop, 0, sizeof(*prop));
        prop->maxThreadsPerMultiProcessor = maxThreads;
        prop->warpSize = warpSize;
        prop->regsPerMultiprocessor = regs;
        prop->sharedMemPerMultiprocessor = sharedMem;
        prop->maxBlocksPerMultiProcessor = maxBlocks;
        return cudaSuccess;
    }

    // With the defaults, a multiprocessor holds 2048 / 32 = 64 warps, the denominator behind the
    // ratios in the table below.
    int maxThreads = 2048, warpSize = 32, regs = 65536, maxBlocks = 32;
    size_t sharedMem = 65536;
};

class OccupancyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Limits remembered from an earlier test must not stand in for those of this test's
        // device.
        detail::ResetSMPropsCacheForTesting();
        platform::setPlatform(&device);
    }
    void TearDown() override {
        platform::setPlatform(nullptr);
        detail::ResetSMPropsCacheForTesting();
    }
    OccupancyPlatform device;
};

TEST_F(OccupancyTest, LimitsTable) {
    // Inputs first, then the expected ratios and the name of the limit. Each ratio is the blocks a
    // resource admits times the warps per block, over 64, capped at 1. For the worked example, 100
    // threads round up to 4 warps, and 65536 / 8192 registers admit 8 blocks, so 8 * 4 / 64 = 0.5.
    // A launch_active_blocks of 0 means no answer from the runtime; an answer of 3 gives 3 * 4 /
    // 64 = 0.1875.
    struct Case {
        const char* what;
        int block_x;
        int num_regs;
        int dyn_shared, static_shared;
        int launch_active_blocks;
        int max_blocks_per_sm;
        float reg, smem, warp, block;
        const char* limiting;
    };
    const Case cases[] = {
        // 4 warps per block, 64 warps at most; 8192 registers per block.
        {"worked example", 100, 64, 0, 0, 0, 32, 0.5f, 1.0f, 1.0f, 1.0f, "registers"},
        // 32 registers: 16 blocks by registers and by warps.
        {"equal registers and warps name warps", 128, 32, 0, 0, 0, 32, 1.0f, 1.0f, 1.0f, 1.0f,
         "warps"},
        // 8 blocks by registers, 8 by shared memory (64 KiB / 8 KiB): no displacement.
        {"equal shared memory keeps registers", 128, 64, 4096, 4096, 0, 32, 0.5f, 0.5f, 1.0f,
         1.0f, "registers"},
        {"shared memory limits", 128, 16, 16384, 0, 0, 32, 1.0f, 0.25f, 1.0f, 1.0f, "shared_mem"},
        // The runtime's answer below the other limits stands for shared memory.
        {"runtime answer overrides shared limit", 128, 16, 1024, 0, 3, 32, 1.0f, 0.1875f, 1.0f,
         1.0f, "shared_mem"},
        {"blocks limit small blocks", 32, 0, 0, 0, 0, 16, 1.0f, 1.0f, 1.0f, 0.25f, "blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed on each pass, because maxBlocks changes between cases and the last one expects 16
        // where the others expect 32.
        detail::ResetSMPropsCacheForTesting();
        device.maxBlocks = c.max_blocks_per_sm;
        ActivityRecord rec;
        rec.block_x = c.block_x;
        // With y and z at 1, block_x alone is the number of threads per block.
        rec.block_y = rec.block_z = 1;
        rec.num_regs = c.num_regs;
        rec.dyn_shared_bytes = c.dyn_shared;
        rec.static_shared_bytes = c.static_shared;
        LaunchMeta meta;
        meta.max_active_blocks = c.launch_active_blocks;
        ComputeOccupancyLimits(rec, meta);
        EXPECT_FLOAT_EQ(rec.reg_occupancy, c.reg);
        EXPECT_FLOAT_EQ(rec.smem_occupancy, c.smem);
        EXPECT_FLOAT_EQ(rec.warp_occupancy, c.warp);
        EXPECT_FLOAT_EQ(rec.block_occupancy, c.block);
        EXPECT_STREQ(rec.limiting_resource, c.limiting);
    }
}

TEST_F(OccupancyTest, DegenerateDevicesNeverDivideByZero) {
    // Zero warp size or zero threads per multiprocessor from the device.
    for (auto [warp, threads] : {std::pair{0, 2048}, std::pair{32, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE(std::to_string(warp) + " " + std::to_string(threads));
        detail::ResetSMPropsCacheForTesting();
        device.warpSize = warp;
        device.maxThreads = threads;
        ActivityRecord rec;
        rec.block_x = 128;
        rec.block_y = rec.block_z = 1;
        rec.num_regs = 32;
        ComputeOccupancyLimits(rec, LaunchMeta{});
        // The two bounds together also reject NaN, which fails every ordered comparison, and
        // infinity, which a division by zero could yield.
        EXPECT_GE(rec.warp_occupancy, 0.0f);
        EXPECT_LE(rec.warp_occupancy, 1.0f);
        EXPECT_NE(rec.limiting_resource[0], '\0');
    }
    // A zero-sized block: no warps, all ratios 0, "warps".
    ActivityRecord empty;
    // The device still has the zero warp size and zero thread count of the last pass, so block and
    // device are degenerate at once.
    ComputeOccupancyLimits(empty, LaunchMeta{});
    EXPECT_EQ(empty.reg_occupancy, 0.0f);
    EXPECT_EQ(empty.block_occupancy, 0.0f);
    // With every ratio equal at 0, the tie goes to warps, as it does in the table when all are 1.
    EXPECT_STREQ(empty.limiting_resource, "warps");
}

}  // namespace
}  // namespace vexol
