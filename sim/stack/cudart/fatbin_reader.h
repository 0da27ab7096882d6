#pragma once
// Reads what the simulated runtime needs from the fat binaries nvcc embeds:
// the device code (the first uncompressed ELF cubin of a fat binary) and,
// from the cubin, each kernel's registers, static shared memory and local
// memory. Everything is bounds-checked: a truncated or unexpected image
// yields nothing rather than a fault.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexol::sim::cudart {

// The bytes of one fat binary as the wrapper nvcc emits points at them
// (header and entries), or an empty view when `fatCubin` is not a wrapper
// of a fat binary this runtime understands.
std::string_view fatBinaryImage(const void* fatCubin);

// The first entry of the fat binary that is an uncompressed ELF cubin.
std::optional<std::string_view> firstCubin(std::string_view fatBinary);

// The architectures an image was built for, as cudaFuncAttributes reports
// them (sm_75 -> 75; 0 when unknown): the SM of its cubin (the first ELF
// entry, as firstCubin picks it) and the virtual architecture of its PTX
// entry. A fat binary without PTX reports the cubin's SM for both: the
// cubin does not record the virtual architecture it was compiled from.
struct ImageArchitectures {
    int binary = 0;
    int ptx = 0;
};
ImageArchitectures imageArchitectures(std::string_view fatBinary);

// A kernel's resources as the cubin records them: registers per thread
// (EIATTR_REGCOUNT of .nv.info), static shared memory (the size of its
// .nv.shared.<kernel> section) and local memory per thread (EIATTR_FRAME_SIZE).
struct KernelResources {
    std::optional<int> registersPerThread;
    std::optional<int> staticSharedBytes;
    std::optional<int> localBytesPerThread;
    std::optional<uint32_t> codeBytes;  // the size of its .text.<kernel> section
};

// Resources of every kernel the cubin describes, by mangled name.
std::map<std::string, KernelResources, std::less<>> readKernelResources(std::string_view cubin);

}  // namespace vexol::sim::cudart
