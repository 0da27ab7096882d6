// Modules and libraries (cuModule*, cuLibrary*, cuLink*), their kernels and
// variables. A loaded image is loaded on the device (which reports it to the
// subscriber with its bytes); its kernels are adopted by the runtime's
// registry, so every launch interface of either library reaches them.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/stack/cuda/driver_api.h"
#include "sim/stack/cuda/driver_modules.h"
#include "sim/stack/cuda/module_image.h"
#include "sim/stack/cudart/registry.h"

using namespace vexol::sim;
using namespace vexol::sim::driver;

namespace vexol::sim::driver {
namespace {

// Host memory that stands in for a module variable on the device. The address of the storage is
// what moduleGlobal hands out as the CUdeviceptr, so it must not be reallocated while the module
// is loaded.
struct Variable {
    std::unique_ptr<char[]> storage;
    size_t size = 0;
};

// Everything kept for one loaded module. The image stays after loading because moduleKernel reads
// a kernel's resources from it on first lookup, and libraryKernelNames lists its kernels.
struct LoadedModule {
    ModuleImage image;
    SimModule sim;
    // These pointers do not own the kernels: moduleKernel gives each one to the runtime's registry
    // and keeps the pointer it gets back.
    std::map<std::string, cudart::Kernel*, std::less<>> kernels;  // made on first use
    std::map<std::string, Variable, std::less<>> variables;
};

// The mutex guards both maps and also the kernels map inside each module. byHandle owns the
// modules; byKernel points into them, which works because moving a unique_ptr does not move the
// object it holds. An entry of byKernel has to go before its module is freed.
struct Modules {
    std::mutex mu;
    std::map<CUmodule, std::unique_ptr<LoadedModule>> byHandle;
    std::map<const void*, LoadedModule*> byKernel;  // CUfunction and CUkernel
};
Modules& modules() {
    static Modules* const m = new Modules;  // used from atexit handlers
    return *m;
}

}  // namespace

// Loads an image that has already been read into the current context and writes the new handle to
// `out`. The checks come before any device call, so a rejected image leaves nothing behind and
// `out` untouched. cuLibraryLoadData and cuLibraryLoadFromFile end here too, since a library is a
// module under another handle type.
CUresult loadModule(CUmodule* out, ModuleImage image) {
    if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
    if (currentContext() == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
    // An empty image comes from a null pointer, an empty file, or data behind a bare pointer that
    // no reader recognised.
    if (image.bytes.empty()) return CUDA_ERROR_INVALID_IMAGE;
    // An image the simulation cannot read (compressed, or unknown): its
    // kernels get the defaults; the call log shows it.
    if (image.kind == ModuleImage::Kind::Unreadable) device().noteCall("cuModuleLoad: unreadable image");
    if (image.kind == ModuleImage::Kind::Ptx) device().noteCall("cuModuleLoad: PTX image");
    auto module = std::make_unique<LoadedModule>();
    // The image moves into the module first, so the steps below read module->image; the parameter
    // no longer holds the data.
    module->image = std::move(image);
    std::vector<uint8_t> bytes(module->image.bytes.begin(), module->image.bytes.end());
    module->sim = device().loadModule(std::move(bytes));
    // Only a cubin is passed on to the runtime here. PTX and unreadable images are loaded on the
    // device without this step.
    if (module->image.kind == ModuleImage::Kind::Cubin)
        runtime().modelModuleLoaded(module->image.bytes, module->image.kernels);
    for (const auto& [name, size] : module->image.variables) {
        Variable v;
        v.size = size;
        // A variable of size 0 still gets one byte, so that it has an address of its own. The size
        // recorded and reported stays 0.
        v.storage = std::make_unique<char[]>(std::max<size_t>(size, 1));
        std::fill_n(v.storage.get(), std::max<size_t>(size, 1), 0);
        device().addAllocation({v.storage.get(), size, CUPTI_ACTIVITY_MEMORY_KIND_DEVICE, device().threadDevice()});
        module->variables.emplace(name, std::move(v));
    }
    // The lock is taken only now, to publish the finished module, so the device and runtime calls
    // above run without it and other threads cannot find a half-built module.
    std::lock_guard lock(modules().mu);
    *out = module->sim.handle;
    // std::move is only a cast here: the index expression is evaluated before the assignment takes
    // the pointer, so reading module->sim.handle is still valid.
    modules().byHandle[module->sim.handle] = std::move(module);
    return CUDA_SUCCESS;
}

// Takes the module out of the maps under the lock, then tears it down without the lock. Once the
// entry is erased no lookup by handle finds the module, and a second unload of the same handle
// returns CUDA_ERROR_INVALID_HANDLE.
CUresult unloadModule(CUmodule hmod) {
    std::unique_ptr<LoadedModule> module;
    {
        std::lock_guard lock(modules().mu);
        auto it = modules().byHandle.find(hmod);
        if (it == modules().byHandle.end()) return CUDA_ERROR_INVALID_HANDLE;
        module = std::move(it->second);
        modules().byHandle.erase(it);
        // Undoes the two entries moduleKernel made for each kernel. If one stayed, moduleOf would
        // follow a pointer to a freed module.
        for (auto& [name, k] : module->kernels) {
            modules().byKernel.erase(k->function);
            modules().byKernel.erase(k->handle);
        }
    }
    // The allocation records are removed while the storage still exists; the memory itself is
    // freed when `module` goes out of scope on return.
    for (auto& [name, v] : module->variables) device().removeAllocation(v.storage.get());
    device().unloadModule(module->sim);
    // The kernels stay with the registry: handles a program still holds
    // name a kernel of an unloaded module, never freed memory. The module's
    // variables go.
    module->kernels.clear();
    return CUDA_SUCCESS;
}

// Finds a kernel by name, creating it on the first request. Later requests for the same name
// return the same cudart::Kernel, so the handles a program gets for one kernel compare equal.
// cuModuleGetFunction, cuLibraryGetKernel and cuLibraryEnumerateKernels all come through here.
CUresult moduleKernel(cudart::Kernel** out, CUmodule hmod, const char* name) {
    if (out == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::unique_lock lock(modules().mu);
    auto it = modules().byHandle.find(hmod);
    if (it == modules().byHandle.end()) return CUDA_ERROR_INVALID_HANDLE;
    LoadedModule& m = *it->second;
    if (auto k = m.kernels.find(std::string_view(name)); k != m.kernels.end()) {
        *out = k->second;
        return CUDA_SUCCESS;
    }
    auto resources = m.image.kernels.find(std::string_view(name));
    // The kernel list of an unreadable image is empty and proves nothing, so any name is accepted
    // for it and the kernel gets default resources. For a cubin or PTX, a name that is not listed
    // is an error.
    const bool readable = m.image.kind != ModuleImage::Kind::Unreadable;
    if (readable && resources == m.image.kernels.end()) return CUDA_ERROR_NOT_FOUND;
    auto k = std::make_unique<cudart::Kernel>();
    k->sim.name = name;
    k->sim.registersPerThread = cudart::kDefaultRegistersPerThread;
    if (readable) {
        const cudart::KernelResources& r = resources->second;
        // A resource the image does not state falls back on its own: a kernel that gives only its
        // shared memory keeps that figure and still gets the default register count and 0 local
        // bytes.
        k->sim.registersPerThread = r.registersPerThread.value_or(cudart::kDefaultRegistersPerThread);
        k->sim.staticSharedBytes = r.staticSharedBytes.value_or(0);
        k->sim.localBytesPerThread = r.localBytesPerThread.value_or(0);
    }
    lock.unlock();
    cudart::Kernel* adopted = runtime().adoptKernel(std::move(k));
    lock.lock();
    // emplace leaves an existing entry alone, so if another thread has added the same name
    // meanwhile, its kernel is the one returned through pos.
    auto [pos, inserted] = m.kernels.emplace(name, adopted);
    // Both the function and the handle are entered, because moduleOf may be asked with either one.
    modules().byKernel[adopted->function] = &m;
    modules().byKernel[adopted->handle] = &m;
    *out = pos->second;
    return CUDA_SUCCESS;
}

// Looks up a variable's address and size. Either output may be null when the caller wants just the
// other, but the name is required. The variables were all created by loadModule, so nothing is
// made here.
CUresult moduleGlobal(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name) {
    if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::lock_guard lock(modules().mu);
    auto it = modules().byHandle.find(hmod);
    if (it == modules().byHandle.end()) return CUDA_ERROR_INVALID_HANDLE;
    auto v = it->second->variables.find(std::string_view(name));
    if (v == it->second->variables.end()) return CUDA_ERROR_NOT_FOUND;
    if (dptr) *dptr = CUdeviceptr(reinterpret_cast<uintptr_t>(v->second.storage.get()));
    if (bytes) *bytes = v->second.size;
    return CUDA_SUCCESS;
}

// Maps a CUfunction or CUkernel back to its module. The result is null for a kernel that was not
// obtained through moduleKernel, or whose module has been unloaded.
CUmodule moduleOf(const void* kernelOrFunction) {
    std::lock_guard lock(modules().mu);
    auto it = modules().byKernel.find(kernelOrFunction);
    return it == modules().byKernel.end() ? nullptr : it->second->sim.handle;
}

}  // namespace vexol::sim::driver

namespace {

// Reads the whole file and parses it through the overload that takes a length, so a PTX file needs
// no terminator and a cubin's length is the file's size. An empty file opens without error and is
// then rejected by loadModule as an invalid image.
CUresult loadFile(CUmodule* module, const char* fname) {
    if (fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
    std::ifstream in(fname, std::ios::binary);
    if (!in) return CUDA_ERROR_FILE_NOT_FOUND;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return loadModule(module, readModuleImage(bytes));
}

// The JIT's log buffers: the image is not compiled here, so each log the
// caller asked for is empty (a lone terminator, "0 bytes filled" written back
// to its size option) rather than left as whatever the buffer held.
void emptyJitLogs(unsigned int numOptions, const CUjit_option* options, void** values) {
    if (options == nullptr || values == nullptr) return;
    for (unsigned int i = 0; i < numOptions; ++i) {
        // Pairs a log buffer option with the option that carries its size. Any other option maps
        // to itself, which the next test uses to skip it.
        const CUjit_option sizeOption = options[i] == CU_JIT_INFO_LOG_BUFFER    ? CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES
                                        : options[i] == CU_JIT_ERROR_LOG_BUFFER ? CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES
                                                                                : options[i];
        if (sizeOption == options[i] || values[i] == nullptr) continue;
        for (unsigned int j = 0; j < numOptions; ++j) {
            // A size option holds its number in the pointer value itself. For the options
            // {INFO_LOG_BUFFER, INFO_LOG_BUFFER_SIZE_BYTES} with values {buf, 1024}, i = 0 finds j
            // = 1, sets buf[0] to the terminator and turns 1024 into 0. With no size given, or a
            // size of 0, the buffer is not touched, as there may be no room for even one byte.
            if (options[j] != sizeOption || reinterpret_cast<uintptr_t>(values[j]) == 0) continue;
            static_cast<char*>(values[i])[0] = '\0';
            values[j] = reinterpret_cast<void*>(uintptr_t{0});
        }
    }
}

}  // namespace

// The entry points below share this shape: the arguments are packed into the CUPTI params struct
// for the function, and `call` receives its name, its callback id, the params and a lambda that
// does the work. Argument checks belong inside the lambda, so that a call with bad arguments still
// goes through `call`.
VEXOL_DRIVER_EXPORT CUresult cuModuleLoad(CUmodule* module, const char* fname) {
    cuModuleLoad_params params{module, fname};
    return call("cuModuleLoad", CUPTI_DRIVER_TRACE_CBID_cuModuleLoad, &params,
                [&] { return loadFile(module, fname); });
}

VEXOL_DRIVER_EXPORT CUresult cuModuleLoadData(CUmodule* module, const void* image) {
    cuModuleLoadData_params params{module, image};
    return call("cuModuleLoadData", CUPTI_DRIVER_TRACE_CBID_cuModuleLoadData, &params,
                [&] { return loadModule(module, readModuleImage(image)); });
}

VEXOL_DRIVER_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions,
                                                CUjit_option* options, void** optionValues) {
    cuModuleLoadDataEx_params params{module, image, numOptions, options, optionValues};
    return call("cuModuleLoadDataEx", CUPTI_DRIVER_TRACE_CBID_cuModuleLoadDataEx, &params, [&] {
        if (numOptions > 0 && (options == nullptr || optionValues == nullptr)) return CUDA_ERROR_INVALID_VALUE;
        // The logs are emptied before the load, so they are also valid strings when the load
        // fails, which is when a program is most likely to print them.
        emptyJitLogs(numOptions, options, optionValues);
        return loadModule(module, readModuleImage(image));
    });
}

VEXOL_DRIVER_EXPORT CUresult cuModuleLoadFatBinary(CUmodule* module, const void* fatCubin) {
    cuModuleLoadFatBinary_params params{module, fatCubin};
    return call("cuModuleLoadFatBinary", CUPTI_DRIVER_TRACE_CBID_cuModuleLoadFatBinary, &params,
                [&] { return loadModule(module, readModuleImage(fatCubin)); });
}

VEXOL_DRIVER_EXPORT CUresult cuModuleUnload(CUmodule hmod) {
    cuModuleUnload_params params{hmod};
    return call("cuModuleUnload", CUPTI_DRIVER_TRACE_CBID_cuModuleUnload, &params, [&] { return unloadModule(hmod); });
}

// Returns the kernel's `function`, while cuLibraryGetKernel returns the `handle` of the same
// cudart::Kernel. The two values are not interchangeable for the caller, but both lead back to one
// module through moduleOf.
VEXOL_DRIVER_EXPORT CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
    cuModuleGetFunction_params params{hfunc, hmod, name};
    return call("cuModuleGetFunction", CUPTI_DRIVER_TRACE_CBID_cuModuleGetFunction, &params, [&] {
        if (hfunc == nullptr) return CUDA_ERROR_INVALID_VALUE;
        cudart::Kernel* k = nullptr;
        if (CUresult r = moduleKernel(&k, hmod, name); r != CUDA_SUCCESS) return r;
        *hfunc = k->function;
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod,
                                                  const char* name) {
    cuModuleGetGlobal_v2_params params{dptr, bytes, hmod, name};
    return call("cuModuleGetGlobal_v2", CUPTI_DRIVER_TRACE_CBID_cuModuleGetGlobal_v2, &params,
                [&] { return moduleGlobal(dptr, bytes, hmod, name); });
}

VEXOL_DRIVER_EXPORT CUresult cuModuleGetLoadingMode(CUmoduleLoadingMode* mode) {
    cuModuleGetLoadingMode_params params{mode};
    return call("cuModuleGetLoadingMode", CUPTI_DRIVER_TRACE_CBID_cuModuleGetLoadingMode, &params, [&] {
        if (mode == nullptr) return CUDA_ERROR_INVALID_VALUE;
        *mode = CU_MODULE_LAZY_LOADING;
        return CUDA_SUCCESS;
    });
}

// ---- libraries: one module each, loaded in the current context -------------

VEXOL_DRIVER_EXPORT CUresult cuLibraryLoadData(CUlibrary* library, const void* code, CUjit_option* /*jitOptions*/,
                                               void** /*jitOptionsValues*/, unsigned int /*numJitOptions*/,
                                               CUlibraryOption* /*libraryOptions*/,
                                               void** /*libraryOptionValues*/, unsigned int /*numLibraryOptions*/) {
    // The JIT and library options have no effect on the load, and the params carry null and 0 in
    // their place.
    cuLibraryLoadData_params params{library, code, nullptr, nullptr, 0, nullptr, nullptr, 0};
    return call("cuLibraryLoadData", CUPTI_DRIVER_TRACE_CBID_cuLibraryLoadData, &params, [&] {
        if (library == nullptr || code == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // The handle goes into a local first, so `library` is written only when the load succeeds.
        CUmodule module = nullptr;
        if (CUresult r = loadModule(&module, readModuleImage(code)); r != CUDA_SUCCESS) return r;
        *library = reinterpret_cast<CUlibrary>(module);
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuLibraryLoadFromFile(CUlibrary* library, const char* fileName,
                                                   CUjit_option* /*jitOptions*/, void** /*jitOptionsValues*/,
                                                   unsigned int /*numJitOptions*/, CUlibraryOption* /*libraryOptions*/,
                                                   void** /*libraryOptionValues*/, unsigned int /*numLibraryOptions*/) {
    cuLibraryLoadFromFile_params params{library, fileName, nullptr, nullptr, 0, nullptr, nullptr, 0};
    return call("cuLibraryLoadFromFile", CUPTI_DRIVER_TRACE_CBID_cuLibraryLoadFromFile, &params, [&] {
        // A null fileName is caught by loadFile, so only the output pointer needs a check here.
        if (library == nullptr) return CUDA_ERROR_INVALID_VALUE;
        CUmodule module = nullptr;
        if (CUresult r = loadFile(&module, fileName); r != CUDA_SUCCESS) return r;
        *library = reinterpret_cast<CUlibrary>(module);
        return CUDA_SUCCESS;
    });
}

// Unloading the library unloads its module, so a CUmodule obtained from cuLibraryGetModule stops
// being valid as well.
VEXOL_DRIVER_EXPORT CUresult cuLibraryUnload(CUlibrary library) {
    cuLibraryUnload_params params{library};
    return call("cuLibraryUnload", CUPTI_DRIVER_TRACE_CBID_cuLibraryUnload, &params,
                [&] { return unloadModule(reinterpret_cast<CUmodule>(library)); });
}

VEXOL_DRIVER_EXPORT CUresult cuLibraryGetKernel(CUkernel* pKernel, CUlibrary library, const char* name) {
    cuLibraryGetKernel_params params{pKernel, library, name};
    return call("cuLibraryGetKernel", CUPTI_DRIVER_TRACE_CBID_cuLibraryGetKernel, &params, [&] {
        if (pKernel == nullptr) return CUDA_ERROR_INVALID_VALUE;
        cudart::Kernel* k = nullptr;
        if (CUresult r = moduleKernel(&k, reinterpret_cast<CUmodule>(library), name); r != CUDA_SUCCESS) return r;
        *pKernel = reinterpret_cast<CUkernel>(k->handle);
        return CUDA_SUCCESS;
    });
}

// The kernels the library's image names (none for an image the simulation
// cannot read), in name order.
namespace {
// Copies the names out under the lock, which is released on return. That lets the caller go on to
// moduleKernel, which locks the same mutex; std::mutex is not recursive, so holding it across that
// call would deadlock.
CUresult libraryKernelNames(CUlibrary library, std::vector<std::string>* names) {
    std::lock_guard lock(modules().mu);
    auto it = modules().byHandle.find(reinterpret_cast<CUmodule>(library));
    if (it == modules().byHandle.end()) return CUDA_ERROR_INVALID_HANDLE;
    for (const auto& [name, resources] : it->second->image.kernels) names->push_back(name);
    return CUDA_SUCCESS;
}
}  // namespace

// Counts the names in the image and creates no kernels. An unreadable image gives 0, even though
// kernels can still be looked up in it by name.
VEXOL_DRIVER_EXPORT CUresult cuLibraryGetKernelCount(unsigned int* count, CUlibrary lib) {
    cuLibraryGetKernelCount_params params{count, lib};
    return call("cuLibraryGetKernelCount", CUPTI_DRIVER_TRACE_CBID_cuLibraryGetKernelCount, &params, [&] {
        if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
        std::vector<std::string> names;
        if (CUresult r = libraryKernelNames(lib, &names); r != CUDA_SUCCESS) return r;
        *count = unsigned(names.size());
        return CUDA_SUCCESS;
    });
}

// "Returns in kernels a maximum number of numKernels kernel handles within lib."
VEXOL_DRIVER_EXPORT CUresult cuLibraryEnumerateKernels(CUkernel* kernels, unsigned int numKernels, CUlibrary lib) {
    cuLibraryEnumerateKernels_params params{kernels, numKernels, lib};
    return call("cuLibraryEnumerateKernels", CUPTI_DRIVER_TRACE_CBID_cuLibraryEnumerateKernels, &params, [&] {
        if (kernels == nullptr && numKernels > 0) return CUDA_ERROR_INVALID_VALUE;
        std::vector<std::string> names;
        if (CUresult r = libraryKernelNames(lib, &names); r != CUDA_SUCCESS) return r;
        // Stops at the smaller of the two counts. With 3 kernels in the library, numKernels = 2
        // fills the first two in name order, and numKernels = 5 fills three and leaves the last
        // two slots as they were. Kernels not looked up before are created on the way.
        for (unsigned i = 0; i < numKernels && i < names.size(); ++i) {
            cudart::Kernel* k = nullptr;
            if (CUresult r = moduleKernel(&k, reinterpret_cast<CUmodule>(lib), names[i].c_str()); r != CUDA_SUCCESS)
                return r;
            kernels[i] = reinterpret_cast<CUkernel>(k->handle);
        }
        return CUDA_SUCCESS;
    });
}

// A library handle is its module's handle under another type, so a cast is the whole conversion.
// The caller gets no separate module to unload.
VEXOL_DRIVER_EXPORT CUresult cuLibraryGetModule(CUmodule* pMod, CUlibrary library) {
    cuLibraryGetModule_params params{pMod, library};
    return call("cuLibraryGetModule", CUPTI_DRIVER_TRACE_CBID_cuLibraryGetModule, &params, [&] {
        if (pMod == nullptr) return CUDA_ERROR_INVALID_VALUE;
        *pMod = reinterpret_cast<CUmodule>(library);
        return CUDA_SUCCESS;
    });
}

VEXOL_DRIVER_EXPORT CUresult cuLibraryGetGlobal(CUdeviceptr* dptr, size_t* bytes, CUlibrary library,
                                                const char* name) {
    cuLibraryGetGlobal_params params{dptr, bytes, library, name};
    return call("cuLibraryGetGlobal", CUPTI_DRIVER_TRACE_CBID_cuLibraryGetGlobal, &params,
                [&] { return moduleGlobal(dptr, bytes, reinterpret_cast<CUmodule>(library), name); });
}

// ---- the linker: its output is its first cubin, else its PTX ---------------

namespace {

// What a CUlinkState points to. The inputs gather in `cubins` and `ptx`; `output` holds the
// result, so that the pointer given out by cuLinkComplete stays valid after that call returns.
struct LinkState {
    std::vector<std::string> cubins;
    std::string ptx;
    std::string output;
};

// Sorts one input by its content, using the same reader as module loading. The bytes are copied
// into the link state, so the caller may free its buffer once this returns.
CUresult addData(CUlinkState state, const void* data, size_t size) {
    if (state == nullptr || data == nullptr || size == 0) return CUDA_ERROR_INVALID_VALUE;
    auto* link = reinterpret_cast<LinkState*>(state);
    std::string_view bytes(static_cast<const char*>(data), size);
    const ModuleImage image = readModuleImage(bytes);
    if (image.kind == ModuleImage::Kind::Cubin) {
        // image.bytes is used rather than the input, because for a fat binary it holds the cubin
        // that was extracted from it.
        link->cubins.push_back(image.bytes);
    } else {
        while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
        // Trailing NULs were dropped above because a terminator in the middle would cut the joined
        // text short when it is later read as a C string. The newline keeps the last line of one
        // input apart from the first line of the next.
        link->ptx.append(bytes).append("\n");
    }
    return CUDA_SUCCESS;
}

}  // namespace

VEXOL_DRIVER_EXPORT CUresult cuLinkCreate_v2(unsigned int numOptions, CUjit_option* options, void** optionValues,
                                             CUlinkState* stateOut) {
    cuLinkCreate_v2_params params{numOptions, options, optionValues, stateOut};
    return call("cuLinkCreate_v2", CUPTI_DRIVER_TRACE_CBID_cuLinkCreate_v2, &params, [&] {
        if (stateOut == nullptr) return CUDA_ERROR_INVALID_VALUE;
        // Nothing is compiled later in the link, so the logs can be emptied once, at creation.
        emptyJitLogs(numOptions, options, optionValues);
        *stateOut = reinterpret_cast<CUlinkState>(new LinkState);
        return CUDA_SUCCESS;
    });
}

// `type` and `name` appear only in the params; addData decides from the bytes what the input is.
VEXOL_DRIVER_EXPORT CUresult cuLinkAddData_v2(CUlinkState state, CUjitInputType type, void* data, size_t size,
                                              const char* name, unsigned int numOptions, CUjit_option* options,
                                              void** optionValues) {
    cuLinkAddData_v2_params params{state, type, data, size, name, numOptions, options, optionValues};
    return call("cuLinkAddData_v2", CUPTI_DRIVER_TRACE_CBID_cuLinkAddData_v2, &params,
                [&] { return addData(state, data, size); });
}

VEXOL_DRIVER_EXPORT CUresult cuLinkAddFile_v2(CUlinkState state, CUjitInputType type, const char* path,
                                              unsigned int numOptions, CUjit_option* options, void** optionValues) {
    cuLinkAddFile_v2_params params{state, type, path, numOptions, options, optionValues};
    return call("cuLinkAddFile_v2", CUPTI_DRIVER_TRACE_CBID_cuLinkAddFile_v2, &params, [&] {
        if (path == nullptr) return CUDA_ERROR_INVALID_VALUE;
        std::ifstream in(path, std::ios::binary);
        if (!in) return CUDA_ERROR_FILE_NOT_FOUND;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An empty file has size 0, which addData refuses with CUDA_ERROR_INVALID_VALUE.
        return addData(state, bytes.data(), bytes.size());
    });
}

VEXOL_DRIVER_EXPORT CUresult cuLinkComplete(CUlinkState state, void** cubinOut, size_t* sizeOut) {
    cuLinkComplete_params params{state, cubinOut, sizeOut};
    return call("cuLinkComplete", CUPTI_DRIVER_TRACE_CBID_cuLinkComplete, &params, [&] {
        if (state == nullptr || cubinOut == nullptr) return CUDA_ERROR_INVALID_VALUE;
        auto* link = reinterpret_cast<LinkState*>(state);
        if (link->cubins.empty() && link->ptx.empty()) return CUDA_ERROR_INVALID_IMAGE;
        // The choice is copied into the link state, and the caller receives a pointer to that
        // copy. It is valid until the state is destroyed or completed again, so the program must
        // load or copy the image before cuLinkDestroy.
        link->output = !link->cubins.empty() ? link->cubins.front() : link->ptx;
        *cubinOut = link->output.data();
        // For PTX the size includes the terminator that std::string keeps after its last
        // character: 100 characters of text plus the added newline are reported as 102. A cubin is
        // binary and is reported at its exact size.
        if (sizeOut) *sizeOut = link->output.size() + (link->cubins.empty() ? 1 : 0);
        return CUDA_SUCCESS;
    });
}

// Frees the state made by cuLinkCreate_v2, together with the image cuLinkComplete returned.
// Modules already loaded from that image are unaffected, as they hold their own copy of the bytes.
VEXOL_DRIVER_EXPORT CUresult cuLinkDestroy(CUlinkState state) {
    cuLinkDestroy_params params{state};
    return call("cuLinkDestroy", CUPTI_DRIVER_TRACE_CBID_cuLinkDestroy, &params, [&] {
        if (state == nullptr) return CUDA_ERROR_INVALID_VALUE;
        delete reinterpret_cast<LinkState*>(state);
        return CUDA_SUCCESS;
    });
}
