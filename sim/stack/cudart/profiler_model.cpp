/*
 * Builds profiler data from each kernel's code size alone. A module load works out instruction
 * counts, keeps them by kernel name in one process-wide model and extends a PC-sampling script
 * that goes to the device. A later launch looks its kernel up by name and queues SASS records, so
 * a kernel that was not loaded with a known code size yields none. The model's mutex guards both
 * the map and the script.
 */
#include "sim/stack/cudart/profiler_model.h"

#include <mutex>
#include <vector>

#include "sim/stack/cudart/runtime.h"

namespace vexol::sim::cudart {
namespace {

constexpr uint32_t kInstructionBytes = 16;

struct ModelKernel {
    uint64_t crc = 0;
    uint32_t functionIndex = 0;
    uint32_t instructions = 0;
};

struct Model {
    std::mutex mu;
    SimPcSamplingScript pc;
    std::map<std::string, ModelKernel, std::less<>> kernels;  // by mangled name
};

Model& model() {
    static Model* const m = new Model;  // used until the process ends
    return *m;
}

}  // namespace

void modelModuleLoaded(std::string_view cubin,
                       const std::map<std::string, KernelResources, std::less<>>& kernels) {
    const uint64_t crc = SimulatedDevice::cubinCrc(cubin.data(), cubin.size());
    Model& m = model();
    std::lock_guard lock(m.mu);
    const auto& reasons = m.pc.stallReasons;
    uint32_t functionIndex = 0;
    for (const auto& [name, resources] : kernels) {
        if (!resources.codeBytes) continue;
        // The division rounds down, so 40 bytes give 2 instructions; code under 16 bytes still
        // counts as one.
        const uint32_t instructions = std::max<uint32_t>(1, *resources.codeBytes / kInstructionBytes);
        m.kernels[name] = {crc, functionIndex, instructions};
        for (uint32_t i = 0; i < instructions && !reasons.empty(); ++i) {
            SimPcSample sample;
            sample.cubinCrc = crc;
            sample.pcOffset = uint64_t(i) * kInstructionBytes;
            sample.functionIndex = functionIndex;
            sample.functionName = name;
            // With 3 reasons, instruction 5 gets 2 samples of the reason at position 2.
            sample.stalls = {{reasons[i % reasons.size()].index, 1 + i % 4}};
            m.pc.samples.push_back(std::move(sample));
        }
        ++functionIndex;
    }
    // The script grows with every load, so samples of earlier modules are passed again with the
    // new ones.
    device().setPcSamplingScript(m.pc);
}

void modelLaunch(const SimKernel& kernel, dim3 grid, dim3 block) {
    if (!device().sassMetricsEnabled()) return;
    // Copied out so that the model's lock is not held during the device calls below.
    ModelKernel k;
    {
        Model& m = model();
        std::lock_guard lock(m.mu);
        auto it = m.kernels.find(kernel.name);
        if (it == m.kernels.end()) return;
        k = it->second;
    }
    const auto metrics = device().sassConfig(uint32_t(currentDevice()));
    const uint64_t threadsPerBlock = uint64_t(block.x) * block.y * block.z;
    // A partly filled warp counts as a whole one: 100 threads per block make 4 warps, so 2 blocks
    // give 8.
    const uint64_t warps = uint64_t(grid.x) * grid.y * grid.z * ((threadsPerBlock + 31) / 32);
    std::vector<SimSassRecord> records;
    records.reserve(k.instructions);
    for (uint32_t i = 0; i < k.instructions; ++i) {
        SimSassRecord r;
        r.cubinCrc = uint32_t(k.crc);
        r.functionIndex = k.functionIndex;
        r.functionName = kernel.name;
        r.pcOffset = i * kInstructionBytes;
        for (const auto& metric : metrics) r.instances.push_back({metric.metricId, warps});
        records.push_back(std::move(r));
    }
    device().queueSassRecords(std::move(records));
}

}  // namespace vexol::sim::cudart
