#pragma once
// What nvcc's host stubs register with the runtime: fat binaries (modules),
// kernels and device variables. A module is loaded on the device lazily, at
// the first use of one of its kernels or variables, as CUDA does by default
// since 12.2 (CUDA_MODULE_LOADING=EAGER loads every registered module at
// the first initialising call instead); the load fires the resource callback
// with the module's cubin.

#include <cuda_runtime_api.h>

#include <cstddef>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device/simulated_device.h"
#include "sim/stack/cudart/fatbin_reader.h"

namespace vexol::sim::cudart {

struct Module;

struct Kernel {
    SimKernel sim;                 // the device's kernel
    const void* hostFun = nullptr; // the host stub's address (what <<<>>> and cudaLaunchKernel name)
    Module* module = nullptr;
    cudaKernel_t handle = nullptr;  // __cudaGetKernel / cudaGetKernel
    CUfunction function = nullptr;  // cudaGetFuncBySymbol / cuKernelGetFunction
    // A launch sets sim.durationNs from its shape and hands sim to the
    // device, which reads it during the call: launches of one kernel take
    // turns.
    std::mutex launchMu;
    std::atomic<int> maxDynamicSharedBytes{-1};  // cudaFuncSetAttribute; -1: not set
};

struct Variable {
    std::string name;
    std::unique_ptr<char[]> storage;  // the variable's "device" memory
    size_t size = 0;
    bool constant = false;
    Module* module = nullptr;
};

struct Module {
    void* handleSlot = nullptr;    // &handleSlot is the void** nvcc keeps
    std::string image;             // the bytes the device loads (the cubin, else the fat binary)
    std::map<std::string, KernelResources, std::less<>> resources;
    ImageArchitectures architectures;  // what cudaFuncGetAttributes reports
    bool loaded = false;
    SimModule sim;
};

class Registry {
public:
    static Registry& instance();

    void** registerFatBinary(const void* fatCubin);
    void unregisterFatBinary(void** handle);
    void registerFunction(void** handle, const void* hostFun, const char* deviceName);
    Variable* registerVar(void** handle, char* hostVar, const char* deviceName, size_t size,
                          bool constant);
    void loadAll();  // eager module loading

    // A kernel by host stub, SimKernel address, cudaKernel_t or CUfunction
    // (all name one kernel); its module is loaded first. Null when unknown.
    Kernel* kernel(const void* func);
    // A device variable by its host shadow's address or by its device
    // address; its module is loaded first. Null when unknown.
    Variable* variable(const void* symbol);
    // A kernel of a module the driver loaded (cuModuleGetFunction): from
    // now on known by its SimKernel, cudaKernel_t and CUfunction like the
    // registered ones, so every launch interface reaches it.
    Kernel* adoptKernel(std::unique_ptr<Kernel> kernel);

private:
    void loadLocked(Module& module, std::unique_lock<std::mutex>& lock);
    Module* findLocked(void** handle);

    std::mutex mu_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::map<const void*, std::unique_ptr<Kernel>> byHost_;
    std::map<const void*, Kernel*> byHandle_;
    std::map<const void*, std::unique_ptr<Variable>> varsByHost_;
    std::map<const void*, Variable*> varsByAddress_;
    std::vector<std::unique_ptr<Kernel>> adopted_;
};

// Per-kernel defaults where the cubin says nothing readable.
constexpr int kDefaultRegistersPerThread = 32;

// The duration model of a simulated kernel: 2 us of launch latency plus
// 1 ns per thread block of 128 threads' worth of work, i.e. proportional to
// the grid's total thread count (at least 2 us, at most 100 ms).
uint64_t modelDurationNs(dim3 grid, dim3 block);

}  // namespace vexol::sim::cudart
