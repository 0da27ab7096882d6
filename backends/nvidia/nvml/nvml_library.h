#pragma once
// NVML reached at run time. libvexol never links the management library: it
// is opened with dlopen when a session starts, so the library loads (and
// everything but device telemetry works) on machines without a driver.
//
// Entry points are resolved under the names nvml.h maps the calls to (for
// example nvmlInit -> "nvmlInit_v2"), so a caller writes the plain call
// names and gets the ABI the header describes. Only initialisation, device
// enumeration and shutdown are required; every other entry point may be
// missing (an older driver), and the query it serves then reads as
// NVML_ERROR_FUNCTION_NOT_FOUND.

#include <nvml.h>

#include <memory>
#include <string>

// The symbol name of an NVML call as nvml.h maps it: VEXOL_NVML_SYMBOL(nvmlInit)
// is "nvmlInit_v2". (Two steps, so the mapping macro expands before the text
// is made.)
#define VEXOL_NVML_TEXT(symbol) #symbol
#define VEXOL_NVML_SYMBOL(call) VEXOL_NVML_TEXT(call)

namespace vexol::nvidia::nvml {

struct NvmlApi {
    // Required.
    decltype(&::nvmlInit) init = nullptr;
    decltype(&::nvmlShutdown) shutdown = nullptr;
    decltype(&::nvmlDeviceGetCount) deviceGetCount = nullptr;
    decltype(&::nvmlDeviceGetHandleByIndex) deviceGetHandleByIndex = nullptr;

    // Optional.
    decltype(&::nvmlErrorString) errorString = nullptr;
    decltype(&::nvmlDeviceGetName) deviceGetName = nullptr;
    decltype(&::nvmlDeviceGetUUID) deviceGetUUID = nullptr;
    decltype(&::nvmlDeviceGetPciInfo) deviceGetPciInfo = nullptr;
    decltype(&::nvmlDeviceGetMemoryInfo) deviceGetMemoryInfo = nullptr;
    decltype(&::nvmlDeviceGetUtilizationRates) deviceGetUtilizationRates = nullptr;
    decltype(&::nvmlDeviceGetTemperatureV) deviceGetTemperatureV = nullptr;
    // The pre-13 temperature and clock-reason calls (deprecated in the
    // header), used where the driver lacks the newer ones.
    nvmlReturn_t (*deviceGetTemperature)(nvmlDevice_t, nvmlTemperatureSensors_t, unsigned int*) = nullptr;
    decltype(&::nvmlDeviceGetPowerUsage) deviceGetPowerUsage = nullptr;
    decltype(&::nvmlDeviceGetClockInfo) deviceGetClockInfo = nullptr;
    decltype(&::nvmlDeviceGetCurrentClocksEventReasons) deviceGetCurrentClocksEventReasons = nullptr;
    nvmlReturn_t (*deviceGetCurrentClocksThrottleReasons)(nvmlDevice_t, unsigned long long*) = nullptr;
    decltype(&::nvmlDeviceGetPcieThroughput) deviceGetPcieThroughput = nullptr;
};

class NvmlLibrary {
public:
    // The library as the dynamic loader finds it by this name (a path works
    // too). Null when it cannot be loaded or lacks a required entry point;
    // `error` then says why.
    static std::unique_ptr<NvmlLibrary> open(const std::string& name, std::string* error);

    ~NvmlLibrary();
    NvmlLibrary(const NvmlLibrary&) = delete;
    NvmlLibrary& operator=(const NvmlLibrary&) = delete;

    const NvmlApi& api() const { return api_; }

    // NVML's text for a status ("Unknown Error" style), or "NVML error" when
    // the library offers none.
    const char* errorText(nvmlReturn_t status) const;

private:
    NvmlLibrary(void* handle, const NvmlApi& api) : handle_(handle), api_(api) {}

    void* handle_;
    NvmlApi api_;
};

}  // namespace vexol::nvidia::nvml
