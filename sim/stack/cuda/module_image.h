#pragma once
// A module image as cuModuleLoadData, cuModuleLoadFatBinary and
// cuLibraryLoadData receive it (an ELF cubin, a fat binary or PTX text),
// read into what the simulated driver needs: the bytes the device loads and
// reports to the subscriber, and each kernel's and variable's facts.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "sim/stack/cudart/fatbin_reader.h"

namespace vexol::sim::driver {

struct ModuleImage {
    enum class Kind { Cubin, Ptx, Unreadable };
    Kind kind = Kind::Unreadable;
    std::string bytes;  // the cubin (also from a fat binary), the PTX, or what was given
    std::map<std::string, cudart::KernelResources, std::less<>> kernels;
    std::map<std::string, size_t, std::less<>> variables;  // sizes
};

// Reads the image at `data`. A fat binary's first uncompressed cubin is
// used; one with none (compressed, or PTX only) is Unreadable.
ModuleImage readModuleImage(const void* data);
// The same from bytes of a known length (a file, a linker's input).
ModuleImage readModuleImage(std::string_view bytes);

}  // namespace vexol::sim::driver
