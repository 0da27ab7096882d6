// Kernel launches on the simulated device and its occupancy query.

#include "sim/device/simulated_device.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// The smallest shared-memory carveout (KiB steps of a Hopper SM) that holds
// one block's shared memory.
uint32_t carveoutFor(size_t bytesPerBlock, size_t smPerSm) {
    static constexpr uint32_t kSteps[] = {0, 8, 16, 32, 64, 100, 132, 164, 196, 228};
    for (uint32_t kib : kSteps) {
        const size_t bytes = size_t{kib} * 1024;
        if (bytes >= bytesPerBlock && bytes <= std::max(smPerSm, bytes)) return uint32_t(bytes);
    }
    return uint32_t(smPerSm);
}

}  // namespace

void SimulatedDevice::registerKernel(const SimKernel& kernel) {
    std::lock_guard lock(impl_->mu);
    impl_->kernels[&kernel] = kernel;
}

cudaError_t SimulatedDevice::occupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks,
                                                                       const void* func,
                                                                       int blockSize,
                                                                       size_t dynamicSMemSize) {
    auto injected = impl_->enter("cudaOccupancyMaxActiveBlocksPerMultiprocessor");
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050_params params{numBlocks, func, blockSize,
                                                                      dynamicSMemSize};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API,
        CUPTI_RUNTIME_TRACE_CBID_cudaOccupancyMaxActiveBlocksPerMultiprocessor_v6050,
        "cudaOccupancyMaxActiveBlocksPerMultiprocessor", &params, nullptr, nullptr, corr,
        [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!numBlocks) return cudaErrorInvalidValue;
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            // Only the figures the calculation needs (the name is not copied).
            struct {
                int staticSharedBytes;
                int registersPerThread;
            } k;
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->kernels.find(func);
                if (it == impl_->kernels.end()) return cudaErrorInvalidDeviceFunction;
                k = {it->second.staticSharedBytes, it->second.registersPerThread};
            }
            if (blockSize <= 0) return cudaErrorInvalidValue;
            const auto& d = impl_->devices[size_t(device)];
            *numBlocks = 0;
            const size_t smemPerBlock = size_t(std::max(0, k.staticSharedBytes)) + dynamicSMemSize;
            if (blockSize > d.maxThreadsPerBlock || smemPerBlock > d.sharedMemPerBlockOptin)
                return cudaSuccess;
            // Quotients of non-negative figures that fit in 32 bits (all real
            // ones) are taken in 32 bits: this runs on every traced launch.
            auto quot = [](long a, long b) -> long {
                if (a >= 0 && b > 0 && a <= INT32_MAX && b <= INT32_MAX)
                    return long(uint32_t(a) / uint32_t(b));
                return a / b;
            };
            const int warp = d.warpSize > 0 ? d.warpSize : 32;
            const int warpsPerBlock = (blockSize + warp - 1) / warp;
            long limit = d.maxBlocksPerMultiProcessor;
            limit = std::min<long>(limit, quot(quot(d.maxThreadsPerMultiProcessor, warp), warpsPerBlock));
            if (k.registersPerThread > 0) {
                // Registers are allocated per warp in units of 256.
                const long regsPerWarp = ((long(k.registersPerThread) * warp + 255) / 256) * 256;
                if (regsPerWarp * warpsPerBlock > d.regsPerBlock) return cudaSuccess;
                limit = std::min(limit, quot(quot(d.regsPerMultiprocessor, regsPerWarp), warpsPerBlock));
            }
            const size_t smemWithReserve = smemPerBlock + d.reservedSharedMemPerBlock;
            if (smemWithReserve > 0) {
                const size_t perSm = d.sharedMemPerMultiprocessor;
                limit = std::min<long>(limit, perSm <= UINT32_MAX && smemWithReserve <= UINT32_MAX
                                                  ? long(uint32_t(perSm) / uint32_t(smemWithReserve))
                                                  : long(perSm / smemWithReserve));
            }
            *numBlocks = int(std::max(0L, limit));
            return cudaSuccess;
        });
}

// ======================================================== kernel launch

cudaError_t SimulatedDevice::launchKernel(const SimKernel& kernel, dim3 grid, dim3 block,
                                          size_t dynSmem, cudaStream_t stream) {
    auto injected = impl_->enter("cudaLaunchKernel");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    const char* symbol;
    {
        std::lock_guard lock(impl_->mu);
        auto [it, fresh] = impl_->kernels.try_emplace(&kernel, kernel);
        auto& known = it->second;
        if (!fresh && (known.name != kernel.name || known.registersPerThread != kernel.registersPerThread ||
                       known.staticSharedBytes != kernel.staticSharedBytes ||
                       known.localBytesPerThread != kernel.localBytesPerThread))
            known = kernel;  // another kernel now lives at this address
        symbol = impl_->intern(kernel.name);
    }
    void* noArgs[1] = {nullptr};
    cudaLaunchKernel_v7000_params rtParams{&kernel, grid, block, noArgs, dynSmem, stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000,
        "cudaLaunchKernel", &rtParams, symbol, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ctx || !impl_->validDevice(device)) return cudaErrorNoDevice;
            const auto& d = impl_->devices[size_t(device)];
            const uint64_t threads = uint64_t(block.x) * block.y * block.z;
            if (threads == 0 || threads > uint64_t(d.maxThreadsPerBlock) || grid.x == 0 ||
                grid.y == 0 || grid.z == 0)
                return cudaErrorInvalidConfiguration;
            if (size_t(std::max(0, kernel.staticSharedBytes)) + dynSmem > d.sharedMemPerBlockOptin)
                return cudaErrorInvalidValue;

            auto driverInjected = impl_->enter("cuLaunchKernel");
            cuLaunchKernel_params drvParams{reinterpret_cast<CUfunction>(const_cast<SimKernel*>(&kernel)),
                                            grid.x,
                                            grid.y,
                                            grid.z,
                                            block.x,
                                            block.y,
                                            block.z,
                                            unsigned(dynSmem),
                                            reinterpret_cast<CUstream>(stream),
                                            noArgs,
                                            nullptr};
            const CUresult drv = impl_->apiCall<CUresult>(
                CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel, "cuLaunchKernel",
                &drvParams, symbol, ctx, corr, [&]() -> CUresult {
                    if (driverInjected) return CUresult(*driverInjected);
                    std::function<void()> emit;
                    {
                        std::lock_guard lock(impl_->mu);
                        auto* s = impl_->findStreamLocked(stream, device);
                        if (!s) return CUDA_ERROR_INVALID_HANDLE;
                        CUpti_ActivityKernel10 rec{};
                        rec.cacheConfig.config.requested = 0;
                        rec.cacheConfig.config.executed = 0;
                        rec.sharedMemoryConfig = 1;
                        rec.registersPerThread = uint16_t(std::max(0, kernel.registersPerThread));
                        rec.partitionedGlobalCacheRequested =
                            CUPTI_ACTIVITY_PARTITIONED_GLOBAL_CACHE_CONFIG_NOT_SUPPORTED;
                        rec.partitionedGlobalCacheExecuted =
                            CUPTI_ACTIVITY_PARTITIONED_GLOBAL_CACHE_CONFIG_NOT_SUPPORTED;
                        rec.deviceId = uint32_t(device);
                        rec.contextId = impl_->contexts[size_t(device)]->uid;
                        rec.streamId = s->id;
                        rec.gridX = int32_t(grid.x);
                        rec.gridY = int32_t(grid.y);
                        rec.gridZ = int32_t(grid.z);
                        rec.blockX = int32_t(block.x);
                        rec.blockY = int32_t(block.y);
                        rec.blockZ = int32_t(block.z);
                        rec.staticSharedMemory = kernel.staticSharedBytes;
                        rec.dynamicSharedMemory = int32_t(dynSmem);
                        rec.localMemoryPerThread = uint32_t(std::max(0, kernel.localBytesPerThread));
                        const uint64_t localTotal = uint64_t(rec.localMemoryPerThread) *
                                                    uint64_t(std::max(0, d.maxThreadsPerMultiProcessor)) *
                                                    uint64_t(std::max(0, d.multiProcessorCount));
                        rec.localMemoryTotal = uint32_t(std::min<uint64_t>(localTotal, UINT32_MAX));
                        rec.localMemoryTotal_v2 = localTotal;
                        rec.correlationId = corr;
                        rec.gridId = impl_->nextGridId++;
                        rec.name = symbol;
                        rec.queued = CUPTI_TIMESTAMP_UNKNOWN;
                        rec.submitted = CUPTI_TIMESTAMP_UNKNOWN;
                        rec.launchType = CUPTI_ACTIVITY_LAUNCH_TYPE_REGULAR;
                        rec.sharedMemoryExecuted = carveoutFor(
                            size_t(std::max(0, kernel.staticSharedBytes)) + dynSmem +
                                d.reservedSharedMemPerBlock,
                            d.sharedMemPerMultiprocessor);
                        rec.shmemLimitConfig = CUPTI_FUNC_SHMEM_LIMIT_DEFAULT;
                        rec.channelID = 1;
                        rec.channelType = CUPTI_CHANNEL_TYPE_COMPUTE;
                        Impl* impl = impl_.get();
                        Impl::Work work;
                        work.duration = kernel.durationNs;
                        work.emit = [impl, rec](uint64_t start, uint64_t end) mutable {
                            if (impl->kindOn(CUPTI_ACTIVITY_KIND_PC_SAMPLING))
                                impl->emitPcActivityRecords(rec.correlationId, start);
                            // One record per launch: kind 3 serialises kernels
                            // and wins over 10 when both are enabled.
                            if (impl->kindOn(CUPTI_ACTIVITY_KIND_KERNEL))
                                rec.kind = CUPTI_ACTIVITY_KIND_KERNEL;
                            else if (impl->kindOn(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
                                rec.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
                            else
                                return;
                            rec.start = start;
                            rec.end = end;
                            rec.completed = end;
                            impl->writeRecord(&rec, sizeof(rec));
                        };
                        emit = impl_->scheduleLocked(*s, std::move(work));
                    }
                    if (emit) emit();
                    return CUDA_SUCCESS;
                });
            if (drv == CUDA_ERROR_INVALID_HANDLE) return cudaErrorInvalidResourceHandle;
            return drv == CUDA_SUCCESS ? cudaSuccess : cudaErrorLaunchFailure;
        });
}

}  // namespace vexol::sim
