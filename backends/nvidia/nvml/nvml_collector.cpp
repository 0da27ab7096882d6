/*
 * Reads telemetry for the machine's NVIDIA GPUs through an NVML library opened at run time and
 * returns one DeviceSample per usable device. A collector either starts NVML at once or waits
 * until a sample finds CUDA devices to match by UUID. Concurrent sampleAll calls share work: one
 * thread runs the queries while the others wait for its result. turnMutex_ guards that sharing,
 * mutex_ the library and device list, cudaMutex_ only the UUID map. Failed queries all pass
 * through ok_, which decides what is logged and when a device is dropped for good.
 */
#include "backends/nvidia/nvml/nvml_collector.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "backends/nvidia/platform/library_calls.h"
#include "core/debug_logger.h"

namespace vexol::nvidia::nvml {

namespace {

constexpr const char* kUnit = "backends/nvidia/nvml/nvml_collector";

// The clock-event reasons that mean "slowed for power" and "slowed for heat"
// (the hardware slowdown bit alone does not say which, so it counts as
// neither).
constexpr unsigned long long kPowerReasons = nvmlClocksEventReasonSwPowerCap |
                                             nvmlClocksThrottleReasonHwPowerBrakeSlowdown;
constexpr unsigned long long kThermalReasons = nvmlClocksEventReasonSwThermalSlowdown |
                                               nvmlClocksThrottleReasonHwThermalSlowdown;

// A text NVML wrote into a fixed buffer, which it need not have terminated.
std::string bufferText(const char* buffer, size_t size) { return std::string(buffer, strnlen(buffer, size)); }

}  // namespace

std::shared_ptr<NvmlCollector> NvmlCollector::create(const std::string& library) {
    // Declared before the gate and the lock, so a null return releases both before the collector
    // and its mutex are destroyed.
    std::shared_ptr<NvmlCollector> collector(new NvmlCollector(library, false));
    // The gate first, then the lock, as in sampleAll.
    platform::LibraryCall call;
    std::lock_guard<std::mutex> lock(collector->mutex_);
    collector->startLocked_();
    // library_ is set only once the library opened, init succeeded and the device count was read.
    // A machine with zero devices still gets a collector, whose samples are empty.
    if (!collector->library_) return nullptr;
    return collector;
}

// A deferred collector reports only devices that CUDA lists. The other kind reports what NVML
// lists, under NVML's indexes, unless setCudaDevices has supplied a map.
NvmlCollector::NvmlCollector(std::string libraryName, bool deferred)
    : libraryName_(std::move(libraryName)), matchCuda_(deferred) {}

// Touches no NVML: the library is opened by the first sample that has a non-empty CUDA map, so a
// failure to open it shows up as empty samples, not as a null pointer here.
std::shared_ptr<NvmlCollector> NvmlCollector::createDeferred(const std::string& library) {
    return std::shared_ptr<NvmlCollector>(new NvmlCollector(library, true));
}

NvmlCollector::~NvmlCollector() {
    // library_ is non-null only after a successful init that has not been shut down, so this
    // shutdown balances exactly that one.
    if (!library_) return;
    platform::LibraryCall call;
    library_->api().shutdown();
    library_.reset();
}

// The caller holds the gate and mutex_. started_ is set before anything can fail, so a failed
// start is not retried; devices_ then stays empty and the sampling loop never reaches the null
// library_.
void NvmlCollector::startLocked_() {
    started_ = true;
    std::string why;
    std::unique_ptr<NvmlLibrary> lib = NvmlLibrary::open(libraryName_, &why);
    // No library: silently no telemetry (the session says so where it must).
    if (!lib) return;
    const nvmlReturn_t init = lib->api().init();
    if (init != NVML_SUCCESS) {
        logLocatedError(kUnit, __LINE__, "[NVML] ", VEXOL_NVML_SYMBOL(nvmlInit), " failed: ",
                        lib->errorText(init), " (", static_cast<int>(init), ")");
        return;
    }
    unsigned int count = 0;
    const nvmlReturn_t listed = lib->api().deviceGetCount(&count);
    if (listed != NVML_SUCCESS) {
        logLocatedError(kUnit, __LINE__, "[NVML] ", VEXOL_NVML_SYMBOL(nvmlDeviceGetCount), " failed: ",
                        lib->errorText(listed), " (", static_cast<int>(listed), ")");
        // init has succeeded but library_ is still null, so the destructor would skip the
        // shutdown; it has to happen here.
        lib->api().shutdown();
        return;
    }
    // Must come before the loop, because addDevice_ reaches the API and the error texts through
    // library_.
    library_ = std::move(lib);
    for (unsigned int i = 0; i < count; ++i) addDevice_(i);
    logDebug("NVML telemetry: ", devices_.size(), " device(s)");
}

// The source later runs inside a sample with mutex_ held, so it must not call this method or
// sampleAll: either would wait for itself.
void NvmlCollector::setCudaDeviceSource(std::function<std::vector<CudaStaticDeviceInfo>()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    cudaSource_ = std::move(source);
}

// Builds a new map and swaps the pointer, so a sample already holding the old map keeps a
// consistent view. For a repeated UUID the first id wins. An empty list stores an empty map, not
// null, which stops sampleNow_ from asking the source. Takes cudaMutex_ alone because sampleNow_
// calls it while holding mutex_; the reverse order of those two locks could deadlock.
void NvmlCollector::setCudaDevices(const std::vector<CudaStaticDeviceInfo>& devices) {
    auto ids = std::make_shared<std::map<std::string, int32_t>>();
    for (const CudaStaticDeviceInfo& d : devices) ids->emplace(d.uuid, d.id);
    std::lock_guard<std::mutex> lock(cudaMutex_);
    cudaIds_ = std::move(ids);
}

// Fills the identity that later samples start from as a copy. Only a missing handle rejects the
// device; a failed name, UUID or PCI query leaves that field at its default.
void NvmlCollector::addDevice_(unsigned int index) {
    const NvmlApi& api = library_->api();
    Device device;
    const nvmlReturn_t got = api.deviceGetHandleByIndex(index, &device.handle);
    if (got != NVML_SUCCESS) {
        logLocatedError(kUnit, __LINE__, "[NVML] ", VEXOL_NVML_SYMBOL(nvmlDeviceGetHandleByIndex),
                        " failed for device ", index, ": ", library_->errorText(got), " (",
                        static_cast<int>(got), "); the device is left out");
        return;
    }
    DeviceSample& id = device.identity;
    // Set before the first ok_ call, which prints it in error messages. It is the NVML index,
    // replaced in each sample by the CUDA id when a map exists.
    id.id = static_cast<int32_t>(index);
    id.vendor = "NVIDIA";

    char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE > NVML_DEVICE_NAME_V2_BUFFER_SIZE
                  ? NVML_DEVICE_UUID_V2_BUFFER_SIZE
                  : NVML_DEVICE_NAME_V2_BUFFER_SIZE] = {};
    // An entry point the library lacks is a null pointer; turning it into FUNCTION_NOT_FOUND lets
    // ok_ treat it as an unsupported, unlogged query. The queries below follow the same pattern.
    if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetName),
            api.deviceGetName ? api.deviceGetName(device.handle, text, sizeof(text))
                              : NVML_ERROR_FUNCTION_NOT_FOUND)) {
        id.name = bufferText(text, sizeof(text));
    }
    // The buffer is shared with the name, so it is cleared to keep leftover name bytes out of an
    // unterminated UUID.
    std::memset(text, 0, sizeof(text));
    if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetUUID),
            api.deviceGetUUID ? api.deviceGetUUID(device.handle, text, sizeof(text))
                              : NVML_ERROR_FUNCTION_NOT_FOUND)) {
        id.uuid = bufferText(text, sizeof(text));
    }
    nvmlPciInfo_t pci{};
    if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetPciInfo),
            api.deviceGetPciInfo ? api.deviceGetPciInfo(device.handle, &pci) : NVML_ERROR_FUNCTION_NOT_FOUND)) {
        id.pci_bus = static_cast<int32_t>(pci.bus);
    }
    devices_.push_back(std::move(device));
}

std::vector<DeviceSample> NvmlCollector::sampleAll() {
    // The gate first, then the locks: a thread that holds one is always
    // inside the gate, so a fork never copies a lock held.
    platform::LibraryCall call;
    std::unique_lock<std::mutex> turn(turnMutex_);
    // A sample under way began before this call: the next one is ours.
    // Whoever finds none under way takes it, for every call waiting.
    uint64_t wanted = samplesBegun_ + 1;
    SampleList sample;
    // Example: sample 5 is running when two calls arrive, so both want 6. When 5 ends, the first
    // to get the lock finds sampling_ false and runs 6; the other waits until samplesEnded_ is 6
    // and takes the same list.
    for (;;) {
        if (samplesEnded_ >= wanted) {
            if (lastSample_) {
                sample = lastSample_;
                break;
            }
            wanted = samplesBegun_ + 1;  // it threw: the waiting calls try again
        }
        if (!sampling_) {
            std::exception_ptr failure;
            // The counter goes up while turn is still locked, so a call arriving during this
            // sample sees the new number and asks for the one after it.
            sample = runSample_(turn, ++samplesBegun_, &failure);
            if (!sample) std::rethrow_exception(failure);  // to the call that ran it
            break;
        }
        sampleEnded_.wait(turn);
    }
    // The list is const and kept alive by the shared pointer, so the copy can be made without
    // holding up other callers.
    turn.unlock();
    return *sample;
}

// Enters and returns with turn locked, but releases it during the queries so other calls can
// queue. Exceptions are caught because one that escaped would leave sampling_ true and the waiting
// calls stuck. A null result means failure is set.
NvmlCollector::SampleList NvmlCollector::runSample_(std::unique_lock<std::mutex>& turn, uint64_t id,
                                                    std::exception_ptr* failure) {
    sampling_ = true;
    turn.unlock();
    SampleList sample;
    try {
        sample = std::make_shared<const std::vector<DeviceSample>>(sampleNow_());
    } catch (...) {
        *failure = std::current_exception();
    }
    turn.lock();
    sampling_ = false;
    // Advances after a failure too; waiting calls tell the two apart by the null lastSample_.
    samplesEnded_ = id;
    lastSample_ = sample;
    sampleEnded_.notify_all();
    return sample;
}

std::vector<DeviceSample> NvmlCollector::sampleNow_() {
    std::shared_ptr<const std::map<std::string, int32_t>> cudaIds;
    {
        std::lock_guard<std::mutex> lock(cudaMutex_);
        cudaIds = cudaIds_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceSample> samples;
    if (matchCuda_ && !cudaIds && cudaSource_) {
        // Moved out before the call, so a source is asked once even if it throws. The exception
        // travels through runSample_ to the call that ran the sample.
        auto source = std::move(cudaSource_);
        cudaSource_ = nullptr;
        setCudaDevices(source());
        std::lock_guard<std::mutex> ids(cudaMutex_);
        cudaIds = cudaIds_;
    }
    // Returns before startLocked_, so a deferred collector in a process without CUDA devices does
    // not open NVML. A later sample checks again.
    if (matchCuda_ && (!cudaIds || cudaIds->empty())) return samples;
    if (!started_) startLocked_();
    samples.reserve(devices_.size());
    for (Device& device : devices_) {
        if (device.lost) continue;
        DeviceSample sample = device.identity;
        // With a map, the UUID links the two numberings: NVML device 2 whose UUID CUDA lists as
        // device 0 is reported with id 0.
        if (cudaIds) {
            auto it = cudaIds->find(sample.uuid);
            if (it == cudaIds->end()) continue;  // a device this process cannot see
            sample.id = it->second;
        } else if (matchCuda_) {
            continue;
        }
        sampleDeviceLocked_(device, sample);
        // A device lost partway through is dropped whole, not returned with half its fields
        // filled.
        if (!device.lost) samples.push_back(std::move(sample));
    }
    // In CUDA's order.
    std::sort(samples.begin(), samples.end(),
              [](const DeviceSample& a, const DeviceSample& b) { return a.id < b.id; });
    return samples;
}

void NvmlCollector::sampleDeviceLocked_(Device& device, DeviceSample& sample) {
    const NvmlApi& api = library_->api();
    const nvmlDevice_t h = device.handle;
    // Each query below stands alone: a failure zeroes its own fields only.
    // A lost device stops the sample at once (every later query would fail
    // the same way).

    nvmlMemory_t memory{};
    if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetMemoryInfo),
            api.deviceGetMemoryInfo ? api.deviceGetMemoryInfo(h, &memory) : NVML_ERROR_FUNCTION_NOT_FOUND)) {
        // Bytes to MiB, rounded down: 1,572,864 bytes becomes 1. Used plus free can therefore fall
        // slightly short of total.
        sample.total_mib = memory.total >> 20;
        sample.free_mib = memory.free >> 20;
        sample.used_mib = memory.used >> 20;
    }
    if (device.lost) return;

    nvmlUtilization_t util{};
    if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetUtilizationRates),
            api.deviceGetUtilizationRates ? api.deviceGetUtilizationRates(h, &util)
                                          : NVML_ERROR_FUNCTION_NOT_FOUND)) {
        sample.util_gpu = util.gpu;
        sample.util_mem = util.memory;
    }
    if (device.lost) return;

    // The choice depends on whether the newer entry point exists, not on whether it succeeds: if
    // it fails, the older call is not tried.
    if (api.deviceGetTemperatureV) {
        nvmlTemperature_t temp{};
        temp.version = nvmlTemperature_v1;
        temp.sensorType = NVML_TEMPERATURE_GPU;
        if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetTemperatureV), api.deviceGetTemperatureV(h, &temp))) {
            // The reading is signed; without the clamp, -5 would be stored as 4294967291.
            sample.temp_c = temp.temperature > 0 ? static_cast<uint32_t>(temp.temperature) : 0;
        }
    } else {
        unsigned int temp = 0;
        if (ok_(device, "nvmlDeviceGetTemperature",
                api.deviceGetTemperature ? api.deviceGetTemperature(h, NVML_TEMPERATURE_GPU, &temp)
                                         : NVML_ERROR_FUNCTION_NOT_FOUND)) {
            sample.temp_c = temp;
        }
    }
    if (device.lost) return;

    unsigned int power = 0;
    if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetPowerUsage),
            api.deviceGetPowerUsage ? api.deviceGetPowerUsage(h, &power) : NVML_ERROR_FUNCTION_NOT_FOUND)) {
        sample.power_mw = power;
    }
    if (device.lost) return;

    struct Clock {
        nvmlClockType_t type;
        uint32_t DeviceSample::*field;
    };
    // Each clock goes to its own field through the member pointer, and a failed one does not stop
    // the next. All three share one call name, so ok_ logs at most one ordinary error for them per
    // device.
    for (const Clock clock : {Clock{NVML_CLOCK_GRAPHICS, &DeviceSample::clk_gfx},
                              Clock{NVML_CLOCK_SM, &DeviceSample::clk_sm},
                              Clock{NVML_CLOCK_MEM, &DeviceSample::clk_mem}}) {
        unsigned int mhz = 0;
        if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetClockInfo),
                api.deviceGetClockInfo ? api.deviceGetClockInfo(h, clock.type, &mhz)
                                       : NVML_ERROR_FUNCTION_NOT_FOUND)) {
            sample.*clock.field = mhz;
        }
        if (device.lost) return;
    }

    unsigned long long reasons = 0;
    const bool haveReasons =
        api.deviceGetCurrentClocksEventReasons
            ? ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetCurrentClocksEventReasons),
                  api.deviceGetCurrentClocksEventReasons(h, &reasons))
            : ok_(device, "nvmlDeviceGetCurrentClocksThrottleReasons",
                  api.deviceGetCurrentClocksThrottleReasons
                      ? api.deviceGetCurrentClocksThrottleReasons(h, &reasons)
                      : NVML_ERROR_FUNCTION_NOT_FOUND);
    if (haveReasons) {
        // Both flags come from the same mask, so a device can be limited by power and heat at
        // once.
        sample.throttle_pwr = (reasons & kPowerReasons) != 0;
        sample.throttle_therm = (reasons & kThermalReasons) != 0;
    }
    if (device.lost) return;

    struct Pcie {
        nvmlPcieUtilCounter_t counter;
        uint64_t DeviceSample::*field;
    };
    for (const Pcie pcie : {Pcie{NVML_PCIE_UTIL_RX_BYTES, &DeviceSample::pcie_rx_bw},
                            Pcie{NVML_PCIE_UTIL_TX_BYTES, &DeviceSample::pcie_tx_bw}}) {
        unsigned int kbPerSecond = 0;
        if (ok_(device, VEXOL_NVML_SYMBOL(nvmlDeviceGetPcieThroughput),
                api.deviceGetPcieThroughput ? api.deviceGetPcieThroughput(h, pcie.counter, &kbPerSecond)
                                            : NVML_ERROR_FUNCTION_NOT_FOUND)) {
            sample.*pcie.field = kbPerSecond;
        }
        if (device.lost) return;
    }
}

// True means the caller may use the value it queried. Callers must also check device.lost after a
// false result, since only that failure ends the sample.
bool NvmlCollector::ok_(Device& device, const char* call, nvmlReturn_t status) {
    if (status == NVML_SUCCESS) return true;
    // Not every board has every sensor, and older drivers lack newer calls:
    // a plain zero, nothing to report.
    if (status == NVML_ERROR_NOT_SUPPORTED || status == NVML_ERROR_FUNCTION_NOT_FOUND) return false;
    if (status == NVML_ERROR_GPU_IS_LOST) {
        if (!device.lost) {
            device.lost = true;
            logLocatedError(kUnit, __LINE__, "[NVML] device ", device.identity.id, " lost (", call,
                            ": ", library_->errorText(status), " (", static_cast<int>(status),
                            ")); left out of later samples");
        }
        return false;
    }
    // insert succeeds only the first time, so a query that fails in every sample is logged once
    // per device, even if its status changes later.
    if (device.reported.insert(call).second) {
        logLocatedError(kUnit, __LINE__, "[NVML] ", call, " failed for device ", device.identity.id, ": ",
                        library_->errorText(status), " (", static_cast<int>(status), ")");
    }
    return false;
}

}  // namespace vexol::nvidia::nvml
