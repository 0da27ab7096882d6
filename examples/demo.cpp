// vexol demo: a small "training job" on a simulated GPU, monitored end to end.
//
//   demo [LOG_DIR]        (default ./vexol-demo)
//
// Two host threads run epochs of steps. Each step launches kernels whose
// limiting resources differ (registers, shared memory, warps, blocks), copies
// a batch in from pageable and pinned host memory, copies results back,
// clears gradients with memsets and exchanges a shard with the second GPU.
// The optimizer update is timed on the GPU with a range, a module is loaded,
// and a final "profile" scope collects PC-sampling stall reasons with source
// lines. Everything is written to LOG_DIR/demo.{device,scope,system}.log.
#include <vexol/sim.h>
#include <vexol/vexol.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// A named namespace (not an anonymous one): the workload's functions keep
// external linkage, so call stacks captured at launches can name them.
namespace demo {

using vexol::sim::SimKernel;
using vexol::sim::SimMemcpy;
using vexol::sim::SimulatedDevice;

// Kernels chosen so that each resource limits one of them on an H100.
const SimKernel kGemm{"gemm_tile_128x128", 128, 0, 0, 180'000};         // registers
const SimKernel kLayerNorm{"layernorm_fwd", 32, 48 * 1024, 0, 40'000};  // shared memory
const SimKernel kSoftmax{"softmax_fwd", 32, 0, 0, 25'000};              // warps
const SimKernel kBiasAdd{"bias_add", 16, 0, 0, 6'000};                  // blocks
const SimKernel kAdam{"adam_update", 40, 0, 16, 60'000};
const SimKernel kAttention{"flash_attention_fwd", 168, 64 * 1024, 0, 320'000};

void copyIn(SimulatedDevice& gpu, cudaStream_t stream, bool pinned) {
    SimMemcpy c;
    c.bytes = 8u << 20;
    c.kind = cudaMemcpyHostToDevice;
    c.srcKind = pinned ? CUPTI_ACTIVITY_MEMORY_KIND_PINNED : CUPTI_ACTIVITY_MEMORY_KIND_PAGEABLE;
    c.async = pinned;
    c.stream = stream;
    gpu.memcpy(c);
}

void copyOut(SimulatedDevice& gpu, cudaStream_t stream) {
    SimMemcpy c;
    c.bytes = 256u << 10;
    c.kind = cudaMemcpyDeviceToHost;
    c.dstKind = CUPTI_ACTIVITY_MEMORY_KIND_PINNED;
    c.async = true;
    c.stream = stream;
    gpu.memcpy(c);
}

void trainStep(SimulatedDevice& gpu, cudaStream_t stream, int step) {
    vexol::ScopedMonitor scope("step", "step=" + std::to_string(step));
    copyIn(gpu, stream, step % 2 == 1);
    {
        vexol::ScopedMonitor fwd("forward");
        gpu.launchKernel(kLayerNorm, dim3(512), dim3(128), 0, stream);
        gpu.launchKernel(kGemm, dim3(64, 32), dim3(256), 0, stream);
        gpu.launchKernel(kAttention, dim3(96, 8), dim3(128), 16 * 1024, stream);
        gpu.launchKernel(kSoftmax, dim3(256), dim3(1024), 0, stream);
        gpu.launchKernel(kBiasAdd, dim3(4096), dim3(32), 0, stream);
    }
    {
        vexol::ScopedMonitor bwd("backward");
        vexol::sim::SimMemset zero;
        zero.bytes = 64u << 20;
        zero.async = true;
        zero.stream = stream;
        gpu.memset(zero);
        gpu.launchKernel(kGemm, dim3(64, 32), dim3(256), 0, stream);
        gpu.launchKernel(kGemm, dim3(32, 64), dim3(256), 0, stream);
        gpu.launchKernel(kLayerNorm, dim3(512), dim3(128), 0, stream);
    }
    {
        vexol::ScopedMonitor opt("optimizer");
        vexol::Monitor::PushRange("adam");
        gpu.launchKernel(kAdam, dim3(1024), dim3(256), 0, stream);
        vexol::Monitor::PopRange();
    }
    copyOut(gpu, stream);
}

void worker(SimulatedDevice& gpu, int rank) {
    cudaStream_t stream = nullptr;
    gpu.streamCreate(&stream);
    vexol::ScopedMonitor train("train", "rank=" + std::to_string(rank));
    for (int epoch = 0; epoch < 2; ++epoch) {
        vexol::ScopedMonitor e("epoch", "epoch=" + std::to_string(epoch));
        for (int step = 0; step < 3; ++step) trainStep(gpu, stream, step);
        gpu.streamSynchronize(stream);
    }
    gpu.streamDestroy(stream);
}

}  // namespace demo

using namespace demo;

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "vexol-demo";
    std::filesystem::create_directories(dir);
    for (const char* ch : {"device", "scope", "system"})
        std::filesystem::remove(dir + "/demo." + ch + ".log");

    // Two H100s: the second only takes part in the peer copy.
    vexol::sim::SimDeviceProps peer;
    peer.uuid[15] ^= 0x01;
    peer.pciBusID = 0x2a;
    SimulatedDevice gpu({vexol::sim::SimDeviceProps{}, peer});
    vexol::platform::setPlatform(&gpu);

    // The model's kernels live in one module; its cubin is kept for source lines.
    const std::string cubin = "demo-model.cubin: ELF image of the model's kernels";
    const uint64_t crc = SimulatedDevice::cubinCrc(cubin.data(), cubin.size());

    vexol::InitOptions opts;
    opts.app_name = "demo";
    opts.log_path = dir + "/demo.log";
    opts.profiling_engine = vexol::ProfilingEngine::PcSampling;
    if (!vexol::init(opts)) {
        std::fprintf(stderr, "demo: could not open a session at %s\n", opts.log_path.c_str());
        return 1;
    }

    auto module = gpu.loadModule(cubin);
    vexol::systemStart("training");
    std::thread second(worker, std::ref(gpu), 1);
    worker(gpu, 0);
    second.join();

    // A device-to-device copy and an exchange with the second GPU.
    gpu.memcpy(4u << 20, cudaMemcpyDeviceToDevice);
    gpu.memcpyPeer(16u << 20, 1, 0);
    vexol::systemStop("training");

    // Profile one step with PC sampling: stall reasons per instruction, with
    // the source lines the module's cubin maps them to.
    vexol::sim::SimPcSamplingScript pc;
    pc.samples = {
        {crc, 0x1a0, 3, "gemm_tile_128x128", 0, {{4, 37}, {6, 12}, {1, 5}}},
        {crc, 0x2f0, 3, "gemm_tile_128x128", 0, {{4, 21}, {9, 8}}},
        {crc, 0x080, 5, "softmax_fwd", 0, {{2, 14}, {4, 3}}},
    };
    gpu.setPcSamplingScript(pc);
    gpu.addSourceLine({crc, "gemm_tile_128x128", 0x1a0, "gemm.cu", "/src/model", 88});
    gpu.addSourceLine({crc, "gemm_tile_128x128", 0x2f0, "gemm.cu", "/src/model", 95});
    gpu.addSourceLine({crc, "softmax_fwd", 0x080, "softmax.cu", "/src/model", 41});
    {
        vexol::ScopedMonitor profile("profile");
        gpu.launchKernel(kGemm, dim3(64, 32), dim3(256));
        gpu.launchKernel(kSoftmax, dim3(256), dim3(1024));
        gpu.deviceSynchronize();
    }
    gpu.unloadModule(module);

    vexol::shutdown();
    vexol::platform::setPlatform(nullptr);

    std::printf("vexol demo: logs written to %s/demo.{device,scope,system}.log\n", dir.c_str());
    return 0;
}
