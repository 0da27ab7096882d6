#pragma once
// What the simulated driver reads from PTX text (what NVRTC, Numba and
// PyCUDA hand cuModuleLoadData): the kernels (.entry) with their parameter
// sizes and resources, and the module's variables. PTX names virtual
// registers, not the machine registers ptxas would allocate: a kernel's
// registers are its .maxnreg when given, else its .reg declarations counted
// in 32-bit registers (64-bit ones count twice, predicates not at all,
// at most 255), else none (the caller's default). Shared and local memory
// are the sizes of the .shared and .local variables declared in the kernel.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/stack/cudart/fatbin_reader.h"

namespace vexol::sim::driver {

struct PtxKernel {
    std::string name;
    std::vector<size_t> paramSizes;
    cudart::KernelResources resources;
};

struct PtxVariable {
    std::string name;
    size_t size = 0;
    bool constant = false;
};

struct PtxModule {
    std::vector<PtxKernel> kernels;
    std::vector<PtxVariable> variables;
};

// Whether `image` looks like PTX text (a .version directive before any
// other non-comment text).
bool isPtx(std::string_view image);

PtxModule readPtx(std::string_view ptx);

}  // namespace vexol::sim::driver
