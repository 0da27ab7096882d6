/*
 * Checks how device UUIDs are written as text and how the collector turns the platform's device
 * properties into static device entries. A collector test fills a fake platform with a count, a
 * status and a map of properties, installs it for its own scope, and compares what sampleAll()
 * returns. An index missing from the map stands for a device that cannot be read. The fake is
 * declared before the scoped installer, so it outlives the installation.
 */
#include "backends/nvidia/cuda_collector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "support/fake_platform.h"

namespace vexol::nvidia {
namespace {

using vexol::testing::FakePlatform;
using vexol::testing::ScopedPlatform;

TEST(FormatGpuUuidTest, HexPairsWithDashes) {
    struct Case {
        unsigned char bytes[16];
        const char* want;
    } cases[] = {
        {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
          0x0e, 0x0f},
         "GPU-00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {{0xff, 0xfe, 0x80, 0x7f, 0xab, 0xcd, 0xef, 0x10, 0x00, 0x00, 0x90, 0xa0, 0xb0, 0xc0,
          0xd0, 0xe0},
         "GPU-fffe807f-abcd-ef10-0000-90a0b0c0d0e0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        std::string text = formatGpuUuid(c.bytes);
        EXPECT_EQ(text, c.want);
        // "GPU-" is 4 characters, the 16 bytes give 32 digits, and 4 dashes between the groups
        // make 40.
        EXPECT_EQ(text.size(), 40u);
    }
}

class DevicesPlatform : public FakePlatform {
public:
    cudaError_t getDeviceCount(int* count) override {
        *count = deviceCount;
        // The count is written even when the status is a failure, so a collector that ignored the
        // status would go on to read devices.
        return countStatus;
    }
    cudaError_t getDeviceProperties(cudaDeviceProp* prop, int device) override {
        auto it = props.find(device);
        if (it == props.end()) return cudaErrorInvalidDevice;
        *prop = it->second;
        return cudaSuccess;
    }
    cudaError_t countStatus = cudaSuccess;
    int deviceCount = 0;
    std::map<int, cudaDeviceProp> props;
};

cudaDeviceProp h100Like(const char* name, unsigned char uuidSeed) {
    cudaDeviceProp p{};
    std::strncpy(p.name, name, sizeof(p.name) - 1);
    // The cast keeps the low 8 bits: with seed 0x80, byte 8 is 0x80 + 0x88 = 0x108, stored as
    // 0x08.
    for (int i = 0; i < 16; ++i) p.uuid.bytes[i] = static_cast<char>(uuidSeed + 0x11 * i);
    p.major = 9;
    p.minor = 0;
    p.l2CacheSize = 52428800;
    p.sharedMemPerBlock = 49152;
    p.regsPerBlock = 65536;
    p.multiProcessorCount = 132;
    p.warpSize = 32;
    return p;
}

TEST(CudaCollectorTest, OneEntryPerReadableDevice) {
    DevicesPlatform gpu;
    gpu.deviceCount = 3;
    gpu.props[0] = h100Like("NVIDIA H100 80GB HBM3", 0x00);
    gpu.props[2] = h100Like("NVIDIA H100 PCIe", 0x80);  // device 1 fails and is skipped
    gpu.props[2].sharedMemPerBlock = (size_t{1} << 32) + 1024;
    ScopedPlatform installed(&gpu);

    std::vector<CudaStaticDeviceInfo> devices = CudaCollector().sampleAll();
    ASSERT_EQ(devices.size(), 2u);
    const CudaStaticDeviceInfo& d0 = devices[0];
    EXPECT_EQ(d0.id, 0);
    EXPECT_EQ(d0.name, "NVIDIA H100 80GB HBM3");
    EXPECT_EQ(d0.uuid, "GPU-00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(d0.compute_major, 9);
    EXPECT_EQ(d0.compute_minor, 0);
    EXPECT_EQ(d0.l2_cache_size, 52428800);
    EXPECT_EQ(d0.shared_mem_per_block, 49152);
    EXPECT_EQ(d0.regs_per_block, 65536);
    EXPECT_EQ(d0.multi_processor_count, 132);
    EXPECT_EQ(d0.warp_size, 32);

    // The id is the platform's device index, not the position in the result, so it stays 2
    // although device 1 was skipped.
    EXPECT_EQ(devices[1].id, 2);
    EXPECT_EQ(devices[1].name, "NVIDIA H100 PCIe");
    EXPECT_EQ(devices[1].uuid, "GPU-8091a2b3-c4d5-e6f7-0819-2a3b4c5d6e7f");
    EXPECT_EQ(devices[1].shared_mem_per_block, 1024);  // narrowed to 32 bits
}

TEST(CudaCollectorTest, EmptyWhenCountingFails) {
    struct Case {
        const char* label;
        cudaError_t status;
        int count;
    } cases[] = {
        {"count fails", cudaErrorInsufficientDriver, 2},
        {"zero devices", cudaSuccess, 0},
        {"negative count", cudaSuccess, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DevicesPlatform gpu;
        gpu.countStatus = c.status;
        gpu.deviceCount = c.count;
        // Device 0 is readable in each case, so an empty result can come only from the count or
        // its status.
        gpu.props[0] = h100Like("x", 0);
        ScopedPlatform installed(&gpu);
        EXPECT_TRUE(CudaCollector().sampleAll().empty());
    }
}

TEST(CudaCollectorTest, UnterminatedNameIsBounded) {
    DevicesPlatform gpu;
    gpu.deviceCount = 1;
    gpu.props[0] = h100Like("", 0);
    // Overwrites the terminator h100Like() left as well, so the copy has to stop at the array's
    // size; the expected name is the whole array and nothing past it.
    std::memset(gpu.props[0].name, 'n', sizeof(gpu.props[0].name));
    ScopedPlatform installed(&gpu);
    std::vector<CudaStaticDeviceInfo> devices = CudaCollector().sampleAll();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, std::string(sizeof(gpu.props[0].name), 'n'));
}

}  // namespace
}  // namespace vexol::nvidia
