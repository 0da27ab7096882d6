/*
 * Finds the CUDA runtime and CUPTI for the process and fills the tables of entry points called
 * through them. The paths of the objects already loaded yield candidate Python package
 * directories, which go into the search places of both libraries. The runtime is searched for
 * first, because the path it was found under adds places to the CUPTI search. Each search leaves a
 * trace of what it tried, which goes to the debug log, and the places it looked in, from which the
 * report of missing libraries is worded. The process-wide result is made once and shared by
 * reference.
 */
#include "backends/nvidia/platform/cuda_libraries.h"

#include <link.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/debug_logger.h"

namespace vexol::platform {

namespace {

constexpr const char* kToolkitLib = "/usr/local/cuda/lib64";
constexpr const char* kToolkitCuptiLib = "/usr/local/cuda/extras/CUPTI/lib64";
constexpr const char* kPipLibSuffix = "nvidia/cu13/lib";

// Purely textual: "/a/b.so" gives "/a", "/b.so" keeps the root as "/", and a bare "b.so" gives an
// empty string, which callers take as no directory known.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// Follows every symbolic link before cutting off the file name, so the result can differ from
// directoryOf for the same path. Empty when the path is empty or cannot be resolved.
std::string realDirectoryOf(const std::string& path) {
    char resolved[PATH_MAX] = {};
    if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return {};
    return directoryOf(resolved);
}

void appendPython(std::vector<SearchPlace>& places, const std::vector<std::string>& pythonLibraryDirs) {
    for (const std::string& dir : pythonLibraryDirs) {
        places.push_back({SearchPlace::Kind::Directory, dir, "Python environment"});
    }
}

void logTried(const char* soname, const FoundLibrary& found) {
    for (const std::string& line : found.tried) logDebug(soname, ": ", line);
}

std::string missingText(const char* soname, const char* role, const FoundLibrary& found) {
    std::string text = soname;
    text += " (";
    text += role;
    text += ") not found; looked: ";
    for (size_t i = 0; i < found.places.size(); ++i) {
        if (i != 0) text += "; ";
        text += found.places[i];
    }
    return text;
}

}  // namespace

std::vector<SearchPlace> runtimeSearchPlaces(const std::vector<std::string>& pythonLibraryDirs) {
    std::vector<SearchPlace> places{{SearchPlace::Kind::Loaded, {}, {}}};
    appendPython(places, pythonLibraryDirs);
    places.push_back({SearchPlace::Kind::LoaderPath, {}, {}});
    places.push_back({SearchPlace::Kind::Directory, kToolkitLib, "CUDA toolkit"});
    return places;
}

std::vector<SearchPlace> cuptiSearchPlaces(const std::string& runtimePath,
                                           const std::vector<std::string>& pythonLibraryDirs) {
    std::vector<SearchPlace> places{{SearchPlace::Kind::Loaded, {}, {}}};
    // The directory the runtime was loaded through, then the one its file
    // really is in (a toolkit's lib64 is a link to targets/<arch>/lib).
    const std::string besideRuntime = directoryOf(runtimePath);
    // An empty runtime path, or one without a slash, adds none of these neighbouring places; the
    // general ones below still apply.
    if (!besideRuntime.empty()) {
        places.push_back({SearchPlace::Kind::Directory, besideRuntime, "beside the runtime in use"});
        const std::string real = realDirectoryOf(runtimePath);
        // Without links both spellings agree, and the directory is listed once.
        if (!real.empty() && real != besideRuntime) {
            places.push_back({SearchPlace::Kind::Directory, real, "beside the runtime in use"});
        }
        // A toolkit that keeps CUPTI apart: <toolkit>/extras/CUPTI/lib64
        // beside <toolkit>/lib64 (named only where the toolkit has it).
        const std::string toolkitCupti = besideRuntime + "/../extras/CUPTI/lib64";
        if (std::filesystem::is_directory(toolkitCupti)) {
            places.push_back({SearchPlace::Kind::Directory, toolkitCupti, "the runtime's toolkit"});
        }
    }
    appendPython(places, pythonLibraryDirs);
    places.push_back({SearchPlace::Kind::LoaderPath, {}, {}});
    places.push_back({SearchPlace::Kind::Directory, kToolkitLib, "CUDA toolkit"});
    places.push_back({SearchPlace::Kind::Directory, kToolkitCuptiLib, "CUDA toolkit"});
    return places;
}

// Derives the directory from the text of each path and does not check that it exists:
// "/env/lib/python3.12/site-packages/pkg/m.so" gives
// "/env/lib/python3.12/site-packages/nvidia/cu13/lib".
std::vector<std::string> pythonLibraryDirsOf(const std::vector<std::string>& paths) {
    std::vector<std::string> dirs;
    for (const std::string& path : paths) {
        for (const char* packages : {"/site-packages/", "/dist-packages/"}) {
            const size_t at = path.find(packages);
            if (at == std::string::npos) continue;
            // Up to and with the package directory's slash.
            std::string dir = path.substr(0, at + std::char_traits<char>::length(packages)) + kPipLibSuffix;
            // Many modules of one environment map to the same directory; it is kept once, in the
            // order first seen.
            if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
            // One directory per path at most: a path holding both names counts as site-packages.
            break;
        }
    }
    return dirs;
}

std::vector<std::string> loadedObjectPaths() {
    std::vector<std::string> paths;
    // The callback has to be a plain C function pointer, so the lambda captures nothing and the
    // vector travels through the void pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            // The main program is reported with an empty name and is skipped.
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            }
            // A nonzero return would end the walk at this object.
            return 0;
        },
        &paths);
    return paths;
}

// Counts the libraries without a handle and joins their descriptions with ". ", CUPTI first; with
// both found, the count stays as initialised and the detail empty.
MissingLibraries CudaLibraries::missing() const {
    MissingLibraries result;
    auto add = [&result](const char* soname, const char* role, const FoundLibrary& found) {
        if (found.handle != nullptr) return;
        ++result.count;
        if (!result.detail.empty()) result.detail += ". ";
        result.detail += missingText(soname, role, found);
    };
    add(kCuptiSoname, "CUPTI: no kernel, memory or profiling records", cuptiLibrary);
    add(kRuntimeSoname, "CUDA runtime: no device properties or GPU-timed ranges", runtimeLibrary);
    return result;
}

CudaLibraries findCudaLibraries(LibraryOpener& opener, const std::vector<std::string>& pythonLibraryDirs) {
    CudaLibraries libraries;
    libraries.runtimeLibrary = findLibrary(kRuntimeSoname, runtimeSearchPlaces(pythonLibraryDirs), opener);
    logTried(kRuntimeSoname, libraries.runtimeLibrary);
    libraries.cuptiLibrary = findLibrary(
        kCuptiSoname, cuptiSearchPlaces(libraries.runtimeLibrary.path, pythonLibraryDirs), opener);
    logTried(kCuptiSoname, libraries.cuptiLibrary);
    // A null handle is fine here: binding then resets the table and leaves its pointers null.
    bindRuntimeCalls(opener, libraries.runtimeLibrary.handle, libraries.runtime);
    bindCuptiCalls(opener, libraries.cuptiLibrary.handle, libraries.cupti);
    return libraries;
}

// The search runs on the first call, and concurrent first callers wait for it. Libraries loaded
// afterwards do not change the result.
const CudaLibraries& processCudaLibraries() {
    // Never destroyed: CUPTI's threads may call in while the process exits.
    static const CudaLibraries* const libraries =
        new CudaLibraries(findCudaLibraries(systemOpener(), pythonLibraryDirsOf(loadedObjectPaths())));
    return *libraries;
}

}  // namespace vexol::platform
