/*
 * Turns a library name into a table of NVML function pointers tied to one dlopen handle. open
 * loads the library, insists on the entry points needed to start, enumerate and stop NVML, then
 * fills in the rest as found. The resulting object owns the handle, so pointers taken from its
 * table are valid only while it lives. Nothing here calls init or shutdown; that pairing is left
 * to the holder.
 */
#include "backends/nvidia/nvml/nvml_library.h"

#include <dlfcn.h>

namespace vexol::nvidia::nvml {

namespace {

// Fn is deduced from the table field, so the cast always matches its declared signature. A symbol
// dlsym cannot find leaves the field null, which is how absence is recorded.
template <typename Fn>
void resolve(void* handle, const char* symbol, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(handle, symbol));
}

}  // namespace

std::unique_ptr<NvmlLibrary> NvmlLibrary::open(const std::string& name, std::string* error) {
    // Clears any earlier loader error, so the text read below belongs to this dlopen.
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error != nullptr) {
            // Read once into a variable, because dlerror clears its message when it returns it.
            const char* why = dlerror();
            *error = why != nullptr ? why : name + ": cannot be loaded";
        }
        return nullptr;
    }

    NvmlApi api;
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlInit), api.init);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlShutdown), api.shutdown);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetCount), api.deviceGetCount);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetHandleByIndex), api.deviceGetHandleByIndex);
    if (!api.init || !api.shutdown || !api.deviceGetCount || !api.deviceGetHandleByIndex) {
        if (error != nullptr) *error = name + ": not a usable NVML library (entry points missing)";
        // No NvmlLibrary owns the handle yet, so it must be closed here.
        dlclose(handle);
        return nullptr;
    }

    resolve(handle, VEXOL_NVML_SYMBOL(nvmlErrorString), api.errorString);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetName), api.deviceGetName);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetUUID), api.deviceGetUUID);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetPciInfo), api.deviceGetPciInfo);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetMemoryInfo), api.deviceGetMemoryInfo);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetUtilizationRates), api.deviceGetUtilizationRates);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetTemperatureV), api.deviceGetTemperatureV);
    resolve(handle, "nvmlDeviceGetTemperature", api.deviceGetTemperature);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetPowerUsage), api.deviceGetPowerUsage);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetClockInfo), api.deviceGetClockInfo);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetCurrentClocksEventReasons),
            api.deviceGetCurrentClocksEventReasons);
    resolve(handle, "nvmlDeviceGetCurrentClocksThrottleReasons", api.deviceGetCurrentClocksThrottleReasons);
    resolve(handle, VEXOL_NVML_SYMBOL(nvmlDeviceGetPcieThroughput), api.deviceGetPcieThroughput);

    return std::unique_ptr<NvmlLibrary>(new NvmlLibrary(handle, api));
}

// Only unloads: a holder that initialised NVML must call shutdown through the table first.
NvmlLibrary::~NvmlLibrary() { dlclose(handle_); }

const char* NvmlLibrary::errorText(nvmlReturn_t status) const {
    const char* text = api_.errorString ? api_.errorString(status) : nullptr;
    return text != nullptr ? text : "NVML error";
}

}  // namespace vexol::nvidia::nvml
