/*
 * Builds the process's one simulated device from environment settings and keeps the state that
 * goes with it. The first call of processDevice reads the settings, makes the visible devices and
 * registers the exit report. Settings, driver version and lenient mode are each read once, so
 * later changes to the environment do not affect them. The initialisation flags live apart from
 * the device, and the report combines them with the device's list of context creations.
 */
#include "sim/stack/process_device.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vexol::sim {

namespace {
constexpr int kMaxDevices = 16;

std::atomic<bool> g_initialising{false};
std::atomic<bool> g_initialised{false};

// "2,3" or "GPU-<uuid prefix>,...": CUDA stops at the first entry that
// names no device and shows each device once.
std::vector<int> parseVisible(const char* text, int devices) {
    // Holds physical indices in the order listed, which is also the order the devices are made in.
    // With 4 devices, "2,9,3" gives only 2, since 9 ends the list, and "1,0,1" gives 1,0.
    std::vector<int> visible;
    if (text == nullptr) {
        for (int d = 0; d < devices; ++d) visible.push_back(d);
        return visible;
    }
    std::string rest(text);
    size_t start = 0;
    // The <= lets a trailing comma or an empty text run one more pass, whose empty item names no
    // device and ends the loop.
    while (start <= rest.size()) {
        const size_t comma = rest.find(',', start);
        std::string item = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        int found = -1;
        if (item.rfind("GPU-", 0) == 0) {
            for (int d = 0; d < devices && found < 0; ++d) {
                const auto uuid = machineDeviceProps(d).uuid;
                char full[48];
                std::snprintf(full, sizeof(full),
                              "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                              uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9],
                              uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
                // Compares only as many characters as the item has, so a shortened UUID matches;
                // the first device that fits wins.
                if (std::strncmp(full, item.c_str(), item.size()) == 0) found = d;
            }
        } else if (!item.empty()) {
            char* end = nullptr;
            const long n = std::strtol(item.c_str(), &end, 10);
            // Text left over after the digits, as in "1x", makes the item name no device.
            if (end != nullptr && *end == '\0' && n >= 0 && n < devices) found = int(n);
        }
        if (found < 0) break;
        bool seen = false;
        for (int v : visible) seen = seen || v == found;
        if (seen) break;
        visible.push_back(found);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return visible;
}

void reportAtExit() { writeProcessReport(); }

}  // namespace

ProcessDeviceSettings parseProcessDeviceSettings(const char* devices, const char* clock,
                                                 const char* visibleDevices, const char* cuptiHolder) {
    ProcessDeviceSettings s;
    if (devices != nullptr && *devices != '\0') {
        char* end = nullptr;
        const long n = std::strtol(devices, &end, 10);
        // Anything but a whole number from 1 to 16 leaves the default count in place: "0", "17"
        // and "4x" are all ignored.
        if (end != nullptr && *end == '\0' && n >= 1 && n <= kMaxDevices) s.devices = int(n);
    }
    if (clock != nullptr && std::strcmp(clock, "manual") == 0) s.clock = ClockMode::Manual;
    // Comes after the count is settled, because the count bounds which entries name a device.
    s.visible = parseVisible(visibleDevices, s.devices);
    if (cuptiHolder != nullptr) s.cuptiHolder = cuptiHolder;
    return s;
}

ProcessDeviceSettings processDeviceSettings() {
    static const ProcessDeviceSettings settings = parseProcessDeviceSettings(
        std::getenv("VEXOL_SIM_DEVICES"), std::getenv("VEXOL_SIM_CLOCK"), std::getenv("CUDA_VISIBLE_DEVICES"),
        std::getenv("VEXOL_SIM_CUPTI_SUBSCRIBER"));
    return settings;
}

SimDeviceProps machineDeviceProps(int physical) {
    SimDeviceProps props;
    // Distinct identities per device, as real boards have.
    props.uuid[15] = uint8_t(props.uuid[15] + physical);
    props.pciBusID += physical;
    return props;
}

SimulatedDevice& processDevice() {
    // Leaked on purpose (see the header); a function-local static so that
    // concurrent first callers wait for one construction.
    static SimulatedDevice* const device = [] {
        const ProcessDeviceSettings s = processDeviceSettings();
        std::vector<SimDeviceProps> devices;
        for (int physical : s.visible) devices.push_back(machineDeviceProps(physical));
        SimOptions options;
        options.clock = s.clock;
        auto* made = new SimulatedDevice(std::move(devices), options);
        // Done before the pointer is handed out, so the first real subscriber already finds the
        // slot held.
        if (!s.cuptiHolder.empty()) made->holdSubscriberSlot(s.cuptiHolder);
        // Registered along with construction, so a process that never uses the device gets no exit
        // report.
        std::atexit(reportAtExit);
        return made;
    }();
    return *device;
}

CudaInitState cudaInitState() { return {g_initialising.load(), g_initialised.load()}; }

void setCudaInitialising(bool initialising) {
    // Set first and not cleared when initialising ends. Since cudaInitState loads the initialising
    // flag first, a reader that sees it true sees this one true as well.
    if (initialising) g_initialised.store(true);
    g_initialising.store(initialising);
}

bool lenientInitialisation() {
    static const bool lenient = [] {
        const char* text = std::getenv("VEXOL_SIM_LENIENT_INIT");
        return text != nullptr && std::strcmp(text, "1") == 0;
    }();
    return lenient;
}

int simulatedDriverVersion() {
    static const int version = [] {
        const char* text = std::getenv("VEXOL_SIM_DRIVER_VERSION");
        if (text == nullptr) return kDefaultDriverVersion;
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        // Takes whole numbers from 2000 to 99999: "12040" is used, while "12.4" stops at the dot
        // and falls back to the default.
        return end != text && *end == '\0' && v >= 2000 && v < 100000 ? int(v) : kDefaultDriverVersion;
    }();
    return version;
}

int unsupportedCall(const char* name, int status) noexcept {
    try {
        // Building the device or noting the name may throw, and an exception leaving a noexcept
        // function would end the process.
        processDevice().noteCall(name);
    } catch (...) {
    }
    return status;
}

void writeProcessReport() {
    const char* dir = std::getenv("VEXOL_SIM_REPORT_DIR");
    if (dir == nullptr || *dir == '\0') return;
    // The process id in the name gives a forked child its own file instead of overwriting its
    // parent's.
    const std::string path = std::string(dir) + "/sim." + std::to_string(::getpid());
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return;
    std::string contexts;
    int tool = 0;
    // A context on device 0, then one on device 1 made inside a callback, give contexts=0,1 and
    // tool_contexts=1.
    for (const auto& c : processDevice().contextCreations()) {
        if (!contexts.empty()) contexts += ',';
        contexts += std::to_string(c.device);
        if (c.insideCallback) ++tool;
    }
    std::fprintf(out, "cuda_initialised=%d\ncontexts=%s\ntool_contexts=%d\n", g_initialised.load() ? 1 : 0,
                 contexts.c_str(), tool);
    std::fclose(out);
}

}  // namespace vexol::sim
