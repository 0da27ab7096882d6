#pragma once
// CUDA's runtime and CUPTI as this process uses them, found at run time
// (libvexol links neither, so it loads where no CUDA toolkit is installed,
// and it never brings a CUPTI of its own into a process that has one).
//
// Each library is looked for in this order:
//   1. the copy the process has already loaded (by soname);
//   2. for CUPTI, the directory of the runtime the process uses;
//   3. the NVIDIA pip packages (site-packages/nvidia/cu13/lib) of the Python
//      environments whose modules the process has loaded (vexol's own, when
//      it is used from Python or is the one vexol-run attaches);
//   4. the dynamic loader's search path, then the CUDA toolkit's usual places.
// The first copy found serves the whole process: a library the application
// loads later by the same soname is given that copy by the loader.

#include <cstdint>
#include <string>
#include <vector>

#include "backends/nvidia/platform/cuda_calls.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "backends/nvidia/platform/library_search.h"

namespace vexol::platform {

inline constexpr const char* kRuntimeSoname = "libcudart.so.13";
inline constexpr const char* kCuptiSoname = "libcupti.so.13";

// The places tried for each library, in order. `runtimePath`: where the
// runtime in use was loaded from (empty if none was found).
std::vector<SearchPlace> runtimeSearchPlaces(const std::vector<std::string>& pythonLibraryDirs);
std::vector<SearchPlace> cuptiSearchPlaces(const std::string& runtimePath,
                                           const std::vector<std::string>& pythonLibraryDirs);

// site-packages/nvidia/cu13/lib of every Python environment one of `paths`
// lies in (in order, each once).
std::vector<std::string> pythonLibraryDirsOf(const std::vector<std::string>& paths);
// The paths of the objects loaded in this process.
std::vector<std::string> loadedObjectPaths();

struct CudaLibraries {
    FoundLibrary runtimeLibrary;
    FoundLibrary cuptiLibrary;
    RuntimeCalls runtime;
    CuptiCalls cupti;

    MissingLibraries missing() const;
};

// Looks for both libraries through `opener`, printing each place tried as a
// debug line.
CudaLibraries findCudaLibraries(LibraryOpener& opener, const std::vector<std::string>& pythonLibraryDirs);

// The process's libraries: looked for once, at the first use.
const CudaLibraries& processCudaLibraries();

}  // namespace vexol::platform
