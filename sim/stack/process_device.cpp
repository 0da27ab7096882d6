#include "sim/stack/process_device.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vexol::sim {

namespace {
constexpr int kMaxDevices = 16;
}

ProcessDeviceSettings parseProcessDeviceSettings(const char* devices, const char* clock) {
    ProcessDeviceSettings s;
    if (devices != nullptr && *devices != '\0') {
        char* end = nullptr;
        const long n = std::strtol(devices, &end, 10);
        if (end != nullptr && *end == '\0' && n >= 1 && n <= kMaxDevices) s.devices = int(n);
    }
    if (clock != nullptr && std::strcmp(clock, "manual") == 0) s.clock = ClockMode::Manual;
    return s;
}

ProcessDeviceSettings processDeviceSettings() {
    static const ProcessDeviceSettings settings = parseProcessDeviceSettings(
        std::getenv("VEXOL_SIM_DEVICES"), std::getenv("VEXOL_SIM_CLOCK"));
    return settings;
}

SimulatedDevice& processDevice() {
    // Leaked on purpose (see the header); a function-local static so that
    // concurrent first callers wait for one construction.
    static SimulatedDevice* const device = [] {
        const ProcessDeviceSettings s = processDeviceSettings();
        std::vector<SimDeviceProps> devices(size_t(s.devices));
        for (size_t d = 0; d < devices.size(); ++d) {
            // Distinct identities per device, as real boards have.
            devices[d].uuid[15] = uint8_t(devices[d].uuid[15] + d);
            devices[d].pciBusID += int(d);
        }
        SimOptions options;
        options.clock = s.clock;
        return new SimulatedDevice(std::move(devices), options);
    }();
    return *device;
}

}  // namespace vexol::sim
