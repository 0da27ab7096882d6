// The simulated NVML: the management library's entry points (under the
// symbol names nvml.h maps its calls to) over the simulated device. The
// model and the failures it can inject are described in sim_nvml_control.h.
#include <nvml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "sim/stack/nvml/sim_nvml_control.h"
#include "sim/stack/process_device.h"

// Answers NVML queries with figures worked out from the recent work of a simulated device. A
// device query first goes through enterDevice(), which under one lock applies holds, the init
// count, handle checks, lost devices and injected statuses, then fills a Target. The lock is
// released before the query computes its figures, mostly through loadOf(). Handles are pointers
// into a static table, so they are never freed and stay valid across nvmlShutdown. The
// vexolSimNvml control functions change the same State that the queries read.
struct nvmlDevice_st {
    unsigned int index;
};

namespace {

using vexol::sim::SimulatedDevice;

// Must match the initialisers of g_handles: with a larger value the added entries would all get
// index 0 and stand for the first device.
constexpr unsigned int kMaxDevices = 16;
constexpr uint64_t kWindowNs = 100'000'000;    // utilisation, clocks, PCIe
constexpr uint64_t kLoadWindowNs = 1'000'000'000;  // temperature, power
// Temperature and power run in a straight line from the idle value to the maximum with the kernel
// share of the last second.
constexpr unsigned int kIdleTempC = 30;
constexpr unsigned int kMaxTempC = 75;
// Power is in milliwatts, so the range is 70 W to 700 W.
constexpr unsigned int kIdlePowerMw = 70'000;
constexpr unsigned int kPowerLimitMw = 700'000;
constexpr unsigned int kBusyClockMhz = 1980;
constexpr unsigned int kIdleClockMhz = 345;
constexpr unsigned int kMemClockMhz = 2619;

// Each entry's index equals its position. Handles are checked by their address in this table and
// then read for the index.
nvmlDevice_st g_handles[kMaxDevices] = {{0}, {1}, {2},  {3},  {4},  {5},  {6},  {7},
                                        {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};

// mu guards the fields below, and functions whose names end in Locked expect the caller to hold
// it. The maps use std::less<> so that a string_view can be looked up without building a string.
struct State {
    std::mutex mu;
    SimulatedDevice* attached = nullptr;
    int inits = 0;  // nvmlInit minus nvmlShutdown
    // Function name to the status it must return. Zero is never stored, so finding an entry means
    // a forced failure.
    std::map<std::string, nvmlReturn_t, std::less<>> statuses;
    // Device indices as NVML counts them, not CUDA ordinals.
    std::set<unsigned int> lost;
    std::map<std::string, unsigned int, std::less<>> holdsUs;  // calls held open, by name

    // The environment is read once, when state() is first used. vexolSimNvmlReset clears these
    // entries and does not read them again.
    State() { parseStatuses(std::getenv("VEXOL_SIM_NVML_STATUS")); }

    // "fn=status,fn=status"
    void parseStatuses(const char* text) {
        if (text == nullptr) return;
        std::string_view rest(text);
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            // The npos case must be handled apart: npos + 1 wraps to 0, and the loop would start
            // over on the same text for ever.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            const size_t eq = item.find('=');
            // An item without "=" or without a name before it is skipped, and parsing goes on with
            // the next one.
            if (eq == std::string_view::npos || eq == 0) continue;
            // atoi needs a terminated string, which a string_view does not promise, hence the
            // copy. For "a=3,b=x" the first item stores 3 under "a"; "x" converts to 0 and is
            // dropped below.
            const int status = std::atoi(std::string(item.substr(eq + 1)).c_str());
            if (status != 0) statuses[std::string(item.substr(0, eq))] = nvmlReturn_t(status);
        }
    }
};

State& state() {
    // Never destroyed (queries may come from exit handlers), and not on the
    // heap: a tool that unloads the library must not leave it unreachable.
    alignas(State) static unsigned char storage[sizeof(State)];
    // Initialisation of a local static runs once even if several threads arrive together. Only the
    // pointer is static, so no destructor of State is run at exit.
    static State* const s = new (storage) State();
    return *s;
}

// The reference is used after the lock is gone, because Target keeps the pointer.
SimulatedDevice& deviceLocked(State& s) {
    return s.attached != nullptr ? *s.attached : vexol::sim::processDevice();
}

std::optional<nvmlReturn_t> injectedLocked(State& s, std::string_view fn) {
    auto it = s.statuses.find(fn);
    if (it == s.statuses.end()) return std::nullopt;
    return it->second;
}

// A call held open on request keeps the library's lock that long.
void holdLocked(State& s, std::string_view fn) {
    if (s.holdsUs.empty()) return;
    auto it = s.holdsUs.find(fn);
    // The sleep happens with mu held, so calls on other threads that need the lock wait as well,
    // the control functions included. nvmlInitWithFlags and nvmlShutdown do not call this and
    // cannot be held open by name.
    if (it != s.holdsUs.end()) std::this_thread::sleep_for(std::chrono::microseconds(it->second));
}

// The common checks of a library call: initialised, and no injected status.
nvmlReturn_t enter(const char* fn) {
    State& s = state();
    std::lock_guard lock(s.mu);
    holdLocked(s, fn);
    // The injected status is tested before the init count, so it is returned even when the library
    // is not initialised. enterDevice uses the other order.
    if (auto injected = injectedLocked(s, fn)) return *injected;
    return s.inits > 0 ? NVML_SUCCESS : NVML_ERROR_UNINITIALIZED;
}

// The device an NVML index stands for. An attached device is listed as it
// is. The process-wide device is what CUDA shows the program; NVML, like
// NVML, lists every device of the machine (CUDA_VISIBLE_DEVICES does not
// apply to it), in reverse order unless VEXOL_SIM_NVML_ORDER=cuda.
struct Target {
    // Not owned. With a cudaIndex of -1 it must not be asked about load or memory, which is why
    // loadOf and allocatedOn test the index first.
    SimulatedDevice* device = nullptr;
    int cudaIndex = -1;  // -1: a device CUDA does not show this process (idle here)
    vexol::sim::SimDeviceProps props;
};

bool nvmlReversed() {
    // Read once per process; later changes to the variable have no effect. Any value other than
    // "cuda" keeps the reverse order.
    static const bool reversed = [] {
        const char* order = std::getenv("VEXOL_SIM_NVML_ORDER");
        return order == nullptr || std::strcmp(order, "cuda") != 0;
    }();
    return reversed;
}

unsigned int deviceCountLocked(State& s) {
    if (s.attached != nullptr) return unsigned(s.attached->deviceCount());
    // Counts the machine's devices, including those that the visible list leaves out.
    return unsigned(vexol::sim::processDeviceSettings().devices);
}

Target targetLocked(State& s, unsigned int index) {
    Target t;
    t.device = &deviceLocked(s);
    if (s.attached != nullptr) {
        // An attached device uses one numbering for both sides, so neither the reversal nor the
        // visible list applies.
        t.cudaIndex = int(index);
        t.props = t.device->deviceProps(int(index));
        return t;
    }
    const auto settings = vexol::sim::processDeviceSettings();
    // With 4 devices in reverse order, NVML index 0 is physical device 3 and index 3 is physical
    // device 0.
    const int physical = nvmlReversed() ? settings.devices - 1 - int(index) : int(index);
    t.props = vexol::sim::machineDeviceProps(physical);
    // A position in the visible list is the CUDA ordinal. With the list {2, 0}, physical device 0
    // gets cudaIndex 1, and physical device 1 matches nothing and keeps -1.
    for (size_t v = 0; v < settings.visible.size(); ++v)
        if (settings.visible[v] == physical) t.cudaIndex = int(v);
    return t;
}

// The checks of a device query; on success `target` says which.
nvmlReturn_t enterDevice(const char* fn, nvmlDevice_t handle, Target* target) {
    State& s = state();
    std::lock_guard lock(s.mu);
    holdLocked(s, fn);
    // The order of the checks decides which error the caller sees: not initialised, then a bad
    // handle, then a lost device, then an injected status. The target is written only when all of
    // them pass.
    if (s.inits <= 0) return NVML_ERROR_UNINITIALIZED;
    // The address range is tested before handle->index is read, so a foreign pointer is not
    // dereferenced. An entry of the table beyond the current device count is refused too, which
    // matters when an attached device changes that count.
    if (handle == nullptr || handle < g_handles || handle >= g_handles + kMaxDevices ||
        handle->index >= deviceCountLocked(s)) {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    if (s.lost.count(handle->index) != 0) return NVML_ERROR_GPU_IS_LOST;
    if (auto injected = injectedLocked(s, fn)) return *injected;
    *target = targetLocked(s, handle->index);
    return NVML_SUCCESS;
}

nvmlReturn_t copyText(const std::string& text, char* out, unsigned int length) {
    if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // The terminator needs room as well: a text of 5 characters takes a length of 6. A buffer that
    // is too short is left untouched.
    if (length < text.size() + 1) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return NVML_SUCCESS;
}

std::string uuidText(const std::array<uint8_t, 16>& bytes) {
    // The text takes 41 bytes: "GPU-", 32 hex digits, 4 hyphens and the terminator.
    char text[48];
    std::snprintf(text, sizeof(text),
                  "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// What the model derives from the device's recent work.
struct Load {
    unsigned int utilGpu = 0;     // percent, last 100 ms
    unsigned int utilMem = 0;     // percent, last 100 ms
    double lastSecond = 0;        // kernel share of the last second, 0..1
    uint64_t toDeviceBytes = 0;   // last 100 ms
    uint64_t fromDeviceBytes = 0;
};

Load loadOf(const Target& target) {
    Load load;
    // A device that CUDA does not show has no work in this process, so all figures stay zero and
    // it reads as idle.
    if (target.cudaIndex < 0) return load;
    SimulatedDevice& device = *target.device;
    const int index = target.cudaIndex;
    // One timestamp serves both windows, so they end at the same moment.
    const uint64_t now = device.gpuNow();
    // Early in the device's life the window would start before zero, and the unsigned subtraction
    // would wrap. The start is then 0.
    auto since = [now](uint64_t span) { return now > span ? now - span : 0; };
    const SimulatedDevice::BusyTime recent = device.busyTime(index, since(kWindowNs), now);
    const SimulatedDevice::BusyTime second = device.busyTime(index, since(kLoadWindowNs), now);
    auto percent = [](uint64_t busy, uint64_t window) {
        // Rounds to the nearest percent: 2.5 ms busy in 100 ms gives (250,000,000 + 50,000,000) /
        // 100,000,000 = 3. Busy time beyond the window is capped at 100. The divisor is the full
        // window even when less time than that has passed.
        return unsigned(std::min<uint64_t>(100, (busy * 100 + window / 2) / window));
    };
    load.utilGpu = percent(recent.compute, kWindowNs);
    // Half of the kernel time counts as memory activity: 10 ms of copies and 40 ms of kernels in
    // the window give 30 percent.
    load.utilMem = percent(recent.memory + recent.compute / 2, kWindowNs);
    load.lastSecond = std::min(1.0, double(second.compute) / double(kLoadWindowNs));
    load.toDeviceBytes = recent.toDeviceBytes;
    load.fromDeviceBytes = recent.fromDeviceBytes;
    return load;
}

unsigned int temperatureOf(const Load& load) {
    // The 0.5 rounds to the nearest degree. At half load this is 30 + 23 = 53.
    return kIdleTempC + unsigned(double(kMaxTempC - kIdleTempC) * load.lastSecond + 0.5);
}

unsigned int powerOf(const Load& load) {
    // At half load this is 70,000 + 315,000 = 385,000 mW; at full load it equals the power limit.
    return kIdlePowerMw + unsigned(double(kPowerLimitMw - kIdlePowerMw) * load.lastSecond + 0.5);
}

int pcieWaitMs() {
    static const int ms = [] {
        const char* text = std::getenv("VEXOL_SIM_NVML_PCIE_MS");
        // A negative value or text that is not a number means no wait; an unset variable means 20
        // ms. The value is read once per process.
        return text != nullptr ? std::max(0, std::atoi(text)) : 20;
    }();
    return ms;
}

size_t allocatedOn(const Target& target) {
    return target.cudaIndex < 0 ? 0 : target.device->allocatedBytes(target.cudaIndex);
}

// Declares target and returns from the enclosing function on failure, so it must be a statement of
// its own at the start of a query and can appear once per scope. fn is the key for holds and
// injected statuses and has to be the exported name.
#define VEXOL_DEVICE_QUERY(fn, handle) \
    Target target;                     \
    if (nvmlReturn_t st = enterDevice(fn, handle, &target); st != NVML_SUCCESS) return st

}  // namespace

extern "C" {

// ------------------------------------------------------------ controls

void vexolSimNvmlAttach(SimulatedDevice* device) {
    // The device is not owned. It must outlive every query that may be using it, since queries go
    // on with the pointer after releasing the lock. Null goes back to the process-wide device.
    State& s = state();
    std::lock_guard lock(s.mu);
    s.attached = device;
}

void vexolSimNvmlSetStatus(const char* function, int status) {
    if (function == nullptr) return;
    State& s = state();
    std::lock_guard lock(s.mu);
    // Zero removes the entry, which gives the function its normal answer back.
    if (status == 0) {
        s.statuses.erase(std::string(function));
    } else {
        s.statuses[function] = nvmlReturn_t(status);
    }
}

void vexolSimNvmlLoseDevice(unsigned int index) {
    State& s = state();
    std::lock_guard lock(s.mu);
    // The index is not checked against the device count. The device stays lost until
    // vexolSimNvmlReset.
    s.lost.insert(index);
}

void vexolSimNvmlHoldCalls(const char* function, unsigned int microseconds) {
    if (function == nullptr) return;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (microseconds == 0) {
        s.holdsUs.erase(std::string(function));
    } else {
        s.holdsUs[function] = microseconds;
    }
}

void vexolSimNvmlReset(void) {
    State& s = state();
    std::lock_guard lock(s.mu);
    // The init count is left alone, so a program that has initialised the library stays
    // initialised through a reset.
    s.holdsUs.clear();
    s.statuses.clear();
    s.lost.clear();
    s.attached = nullptr;
}

// ------------------------------------------------------ initialisation

nvmlReturn_t nvmlInitWithFlags(unsigned int /*flags*/) {
    // Not usable from inside CUDA's initialisation (the injection entry).
    if (vexol::sim::cudaInitState().initialising && !vexol::sim::lenientInitialisation())
        return NVML_ERROR_DRIVER_NOT_LOADED;
    State& s = state();
    std::lock_guard lock(s.mu);
    // nvmlInit_v2 comes through here too, so a status injected under either name fails both entry
    // points. The count goes up only when neither is set.
    if (auto injected = injectedLocked(s, "nvmlInitWithFlags")) return *injected;
    if (auto injected = injectedLocked(s, "nvmlInit_v2")) return *injected;
    ++s.inits;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlInit_v2(void) { return nvmlInitWithFlags(0); }

nvmlReturn_t nvmlShutdown(void) {
    State& s = state();
    std::lock_guard lock(s.mu);
    // An injected failure leaves the count as it was, so the library stays initialised and a later
    // shutdown can still balance the init.
    if (auto injected = injectedLocked(s, "nvmlShutdown")) return *injected;
    if (s.inits <= 0) return NVML_ERROR_UNINITIALIZED;
    --s.inits;
    return NVML_SUCCESS;
}

const char* nvmlErrorString(nvmlReturn_t result) {
    switch (result) {
        case NVML_SUCCESS: return "Success";
        case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
        case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
        case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
        case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
        case NVML_ERROR_NOT_FOUND: return "Not Found";
        case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
        case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
        case NVML_ERROR_TIMEOUT: return "Timeout";
        case NVML_ERROR_LIB_RM_VERSION_MISMATCH: return "RM has detected an NVML/RM version mismatch.";
        case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
        case NVML_ERROR_FUNCTION_NOT_FOUND: return "Function Not Found";
        // Codes without a case end here, such as an arbitrary number injected by a test. The
        // strings are literals and must not be freed.
        default: return "Unknown Error";
    }
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
    if (nvmlReturn_t st = enter("nvmlSystemGetDriverVersion"); st != NVML_SUCCESS) return st;
    // The text has 18 characters, so a length below 19 gets NVML_ERROR_INSUFFICIENT_SIZE.
    return copyText("590.00 (simulated)", version, length);
}

nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
    if (nvmlReturn_t st = enter("nvmlSystemGetNVMLVersion"); st != NVML_SUCCESS) return st;
    return copyText("13.590.00", version, length);
}

// ------------------------------------------------------------- devices

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    if (nvmlReturn_t st = enter("nvmlDeviceGetCount_v2"); st != NVML_SUCCESS) return st;
    if (deviceCount == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    State& s = state();
    // enter() has released mu by now. It is not a recursive mutex, so holding it across both would
    // deadlock. The count is capped at the number of entries in g_handles.
    std::lock_guard lock(s.mu);
    *deviceCount = std::min(kMaxDevices, deviceCountLocked(s));
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    if (nvmlReturn_t st = enter("nvmlDeviceGetHandleByIndex_v2"); st != NVML_SUCCESS) return st;
    // The status of the count call is not looked at. If it fails, for example through an injected
    // status, count stays 0 and every index is refused as an invalid argument. A hold on
    // nvmlDeviceGetCount_v2 also delays this call.
    unsigned int count = 0;
    nvmlDeviceGetCount_v2(&count);
    if (device == nullptr || index >= count) return NVML_ERROR_INVALID_ARGUMENT;
    *device = &g_handles[index];
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetIndex(nvmlDevice_t device, unsigned int* out) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetIndex", device);
    (void)target;
    if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *out = device->index;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetName", device);
    return copyText(target.props.name, name, length);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetUUID", device);
    // The UUID comes from the device's properties, so it identifies the same device whichever
    // order NVML lists it in.
    return copyText(uuidText(target.props.uuid), uuid, length);
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetPciInfo_v3", device);
    if (pci == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *pci = nvmlPciInfo_t{};
    pci->domain = 0;
    pci->bus = unsigned(target.props.pciBusID);
    pci->device = 0;
    pci->pciDeviceId = 0x233010de;  // vendor 0x10de in the low half
    // The two forms differ only in the width of the domain, 4 digits here and 8 below. Bus 26
    // gives "0000:1A:00.0".
    std::snprintf(pci->busIdLegacy, sizeof(pci->busIdLegacy), "0000:%02X:00.0", pci->bus);
    std::snprintf(pci->busId, sizeof(pci->busId), "00000000:%02X:00.0", pci->bus);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetMemoryInfo", device);
    if (memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    const unsigned long long total = target.props.totalGlobalMem;
    // Capped at the total, so that the subtraction for free memory cannot wrap below zero.
    const unsigned long long used = std::min<unsigned long long>(total, uint64_t(allocatedOn(target)));
    memory->total = total;
    memory->used = used;
    memory->free = total - used;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetMemoryInfo_v2", device);
    if (memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // The caller has to set version before the call; it tells which layout the structure has, so
    // nothing is written when it does not match.
    if (memory->version != nvmlMemory_v2) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    const unsigned long long total = target.props.totalGlobalMem;
    const unsigned long long used = std::min<unsigned long long>(total, uint64_t(allocatedOn(target)));
    memory->total = total;
    memory->reserved = 0;
    memory->used = used;
    memory->free = total - used;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetUtilizationRates", device);
    if (utilization == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Both rates come from one Load and so describe the same 100 ms.
    const Load load = loadOf(target);
    utilization->gpu = load.utilGpu;
    utilization->memory = load.utilMem;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTemperatureV(nvmlDevice_t device, nvmlTemperature_t* temperature) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetTemperatureV", device);
    if (temperature == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // version and sensorType are inputs in the caller's structure; only the temperature field is
    // written.
    if (temperature->version != nvmlTemperature_v1) return NVML_ERROR_ARGUMENT_VERSION_MISMATCH;
    if (temperature->sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    temperature->temperature = int(temperatureOf(loadOf(target)));
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                      unsigned int* temp) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetTemperature", device);
    if (temp == nullptr || sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    *temp = temperatureOf(loadOf(target));
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetPowerUsage", device);
    if (power == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *power = powerOf(loadOf(target));
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetEnforcedPowerLimit", device);
    if (limit == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *limit = kPowerLimitMw;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetClockInfo", device);
    if (clock == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    switch (type) {
        case NVML_CLOCK_GRAPHICS:
        // The clock has two levels and no steps between. utilGpu is rounded, so less than 0.5 ms
        // of kernel time in the last 100 ms still reads as idle.
        case NVML_CLOCK_SM:
            *clock = loadOf(target).utilGpu > 0 ? kBusyClockMhz : kIdleClockMhz;
            return NVML_SUCCESS;
        case NVML_CLOCK_MEM: *clock = kMemClockMhz; return NVML_SUCCESS;
        default: return NVML_ERROR_NOT_SUPPORTED;
    }
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetMaxClockInfo", device);
    if (clock == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // The maximum does not depend on load: it is the clock that nvmlDeviceGetClockInfo reports for
    // a busy device.
    switch (type) {
        case NVML_CLOCK_GRAPHICS:
        case NVML_CLOCK_SM: *clock = kBusyClockMhz; return NVML_SUCCESS;
        case NVML_CLOCK_MEM: *clock = kMemClockMhz; return NVML_SUCCESS;
        default: return NVML_ERROR_NOT_SUPPORTED;
    }
}

nvmlReturn_t nvmlDeviceGetCurrentClocksEventReasons(nvmlDevice_t device, unsigned long long* reasons) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetCurrentClocksEventReasons", device);
    if (reasons == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    const Load load = loadOf(target);
    unsigned long long r = nvmlClocksEventReasonNone;
    if (load.utilGpu == 0) r |= nvmlClocksEventReasonGpuIdle;
    // The limit for the power cap is 700,000 / 100 * 95 = 665,000 mW, reached when kernels fill
    // about 94.4 percent of the last second. The idle test above looks at the last 100 ms only.
    if (powerOf(load) >= kPowerLimitMw / 100 * 95) r |= nvmlClocksEventReasonSwPowerCap;
    *reasons = r;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* reasons) {
    // Holds and injected statuses for this call are looked up under the event-reasons name, since
    // the other function does the checks.
    return nvmlDeviceGetCurrentClocksEventReasons(device, reasons);
}

nvmlReturn_t nvmlDeviceGetPcieThroughput(nvmlDevice_t device, nvmlPcieUtilCounter_t counter,
                                         unsigned int* value) {
    VEXOL_DEVICE_QUERY("nvmlDeviceGetPcieThroughput", device);
    if (value == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // NVML reads the byte counter over a 20 ms interval: the call takes that
    // long (VEXOL_SIM_NVML_PCIE_MS sets another wait).
    std::this_thread::sleep_for(std::chrono::milliseconds(pcieWaitMs()));
    // Taken after the wait, so transfers made during it are counted. The library's lock is not
    // held while sleeping, and other calls can go on.
    const Load load = loadOf(target);
    // The directions are seen from the device: it receives what is copied to it. The sum over 100
    // ms is multiplied by 10 and divided by 1024, so 1,048,576 bytes give 10,240 KB/s, and the
    // result is capped to fit an unsigned int.
    uint64_t bytes = 0;
    switch (counter) {
        case NVML_PCIE_UTIL_RX_BYTES: bytes = load.toDeviceBytes; break;
        case NVML_PCIE_UTIL_TX_BYTES: bytes = load.fromDeviceBytes; break;
        default: return NVML_ERROR_INVALID_ARGUMENT;
    }
    // KB/s over the window.
    *value = unsigned(std::min<uint64_t>(UINT32_MAX, bytes * (1'000'000'000 / kWindowNs) / 1024));
    return NVML_SUCCESS;
}

}  // extern "C"
