/*
 * Asks the CUDA runtime, through the platform layer, for the device count and then each device's
 * properties, and copies a subset of them into a list the caller owns. No state is kept here
 * between calls. The UUID formatter works on bytes alone.
 */
#include "backends/nvidia/cuda_collector.h"

#include <cstring>

#include "backends/nvidia/platform/gpu_platform.h"

namespace vexol::nvidia {

std::string formatGpuUuid(const unsigned char (&bytes)[16]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "GPU-";
    // Four prefix characters, 32 hex digits and four dashes: the appends below never outgrow this.
    text.reserve(40);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        // High nibble first: 0xa7 gives index 10, 'a', then index 7, '7'. Unsigned bytes keep both
        // within the table.
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0f];
    }
    return text;
}

std::vector<CudaStaticDeviceInfo> CudaCollector::sampleAll() {
    std::vector<CudaStaticDeviceInfo> devices;
    platform::GpuPlatform& gpu = platform::gpu();
    int count = 0;
    if (gpu.getDeviceCount(&count) != cudaSuccess || count <= 0) return devices;

    devices.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        cudaDeviceProp prop{};
        if (gpu.getDeviceProperties(&prop, i) != cudaSuccess) continue;

        CudaStaticDeviceInfo info;
        // The runtime's index, not the position in the result: if device 0 of two cannot be read,
        // the only element has id 1.
        info.id = i;
        // The name field need not be terminated by a misbehaving driver.
        info.name.assign(prop.name, strnlen(prop.name, sizeof(prop.name)));
        // cudaUUID_t holds plain (signed) chars; format them as raw bytes.
        unsigned char uuid[16];
        static_assert(sizeof(prop.uuid.bytes) == sizeof(uuid));
        std::memcpy(uuid, prop.uuid.bytes, sizeof(uuid));
        info.uuid = formatGpuUuid(uuid);
        info.compute_major = prop.major;
        info.compute_minor = prop.minor;
        info.l2_cache_size = prop.l2CacheSize;
        info.shared_mem_per_block = static_cast<int32_t>(prop.sharedMemPerBlock);
        info.regs_per_block = prop.regsPerBlock;
        info.multi_processor_count = prop.multiProcessorCount;
        info.warp_size = prop.warpSize;
        devices.push_back(std::move(info));
    }
    return devices;
}

}  // namespace vexol::nvidia
