#pragma once
// Live device telemetry from NVML: one DeviceSample per device NVML lists.
//
// Each sample is a dozen NVML queries per device (tens of milliseconds in
// all: the PCIe counters take 20 ms a call), so it is taken on background
// threads only: the session's sample cache and the sampler. Concurrent
// sampleAll calls share samples: a call made while a sample is under way
// waits for it to end and takes the next one, which one of the waiting
// calls takes for all of them. So every call gets a sample begun after it
// was made, and none is starved by another thread sampling back to back (a
// sampler whose samples take longer than its period).
//
// Queries and what a failure does:
// - identity (name, UUID, PCI bus) is read once when the collector is made;
//   memory, utilisation, temperature, power, clocks, clock-event reasons and
//   PCIe throughput on every sample;
// - a query the device or driver does not support leaves its field 0, with
//   no message; any other failed query leaves its field 0 too and is
//   reported once per device and query; the rest of the sample is kept;
// - a device that has fallen off the bus (NVML_ERROR_GPU_IS_LOST) is
//   reported once and left out of every later sample.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backends/nvidia/nvml/nvml_library.h"
#include "core/system/system_collector.h"
#include "model/events.h"

namespace vexol::nvidia::nvml {

class NvmlCollector final : public ISystemCollector<DeviceSample> {
public:
    static constexpr const char* kLibraryName = "libnvidia-ml.so.1";

    // Loads the library and initialises NVML. Null when the library cannot
    // be loaded (silently: the caller reports telemetry as unavailable) or
    // when initialisation or device enumeration fails (reported).
    static std::shared_ptr<NvmlCollector> create(const std::string& library = kLibraryName);

    // A collector that loads and initialises NVML at its first sample (on
    // the sampling thread, so no application thread waits for NVML) and
    // samples only the devices named by setCudaDevices: none until then.
    // Never null; without NVML its samples stay empty (reported once).
    static std::shared_ptr<NvmlCollector> createDeferred(const std::string& library = kLibraryName);

    // From now on only the devices matched to CUDA ids are sampled (none
    // until setCudaDevices names them).
    void matchCudaDevices() { matchCuda_.store(true); }

    // Where the CUDA devices come from when nobody named them: asked once,
    // on the sampling thread, at the first sample that needs them (for a
    // session that cannot see CUDA's contexts being created).
    void setCudaDeviceSource(std::function<std::vector<CudaStaticDeviceInfo>()> source);

    // The CUDA devices of this process. NVML lists every device of the
    // machine in its own order, so they are matched by UUID: from now on
    // only the NVML devices with one of these UUIDs are sampled, each under
    // its CUDA id. Never waits for a sample in progress.
    void setCudaDevices(const std::vector<CudaStaticDeviceInfo>& devices);

    // Ends NVML (nvmlShutdown) and unloads the library.
    ~NvmlCollector() override;
    NvmlCollector(const NvmlCollector&) = delete;
    NvmlCollector& operator=(const NvmlCollector&) = delete;

    std::vector<DeviceSample> sampleAll() override;

private:
    struct Device {
        nvmlDevice_t handle = nullptr;
        DeviceSample identity;            // id, name, uuid, vendor, pci_bus
        bool lost = false;
        std::set<std::string> reported;   // calls whose failure was reported
    };

    using SampleList = std::shared_ptr<const std::vector<DeviceSample>>;

    NvmlCollector(std::string libraryName, bool deferred);
    // One sample of every device, on the calling thread.
    std::vector<DeviceSample> sampleNow_();
    // Takes sample `id` for the calls waiting for it, with `turn` released
    // meanwhile. Null when it threw (`failure` says what).
    SampleList runSample_(std::unique_lock<std::mutex>& turn, uint64_t id, std::exception_ptr* failure);
    // Loads the library and initialises NVML (the deferred collector, at its
    // first sample). Caller holds mutex_.
    void startLocked_();
    void addDevice_(unsigned int index);
    void sampleDeviceLocked_(Device& device, DeviceSample& sample);
    // True for success. Otherwise leaves the field alone, marks a lost
    // device and reports what deserves it.
    bool ok_(Device& device, const char* call, nvmlReturn_t status);

    std::unique_ptr<NvmlLibrary> library_;  // null until started (deferred), or without NVML
    std::string libraryName_;
    bool started_ = false;       // guarded by mutex_
    std::atomic<bool> matchCuda_{false};  // sample only the devices matched to CUDA ids
    std::function<std::vector<CudaStaticDeviceInfo>()> cudaSource_;  // guarded by mutex_
    std::mutex mutex_;  // one sample at a time; guards devices_
    std::vector<Device> devices_;

    // UUID -> CUDA id, replaced whole by setCudaDevices. Its own lock, held
    // for a copy only, so setting it never waits for NVML.
    std::mutex cudaMutex_;
    std::shared_ptr<const std::map<std::string, int32_t>> cudaIds_;

    // The samples shared by concurrent calls, numbered from 1, all under
    // turnMutex_: the last one begun, whether it is still under way, and
    // the last one ended with its result (null when it threw).
    std::mutex turnMutex_;
    std::condition_variable sampleEnded_;
    uint64_t samplesBegun_ = 0;
    bool sampling_ = false;
    uint64_t samplesEnded_ = 0;
    SampleList lastSample_;
};

}  // namespace vexol::nvidia::nvml
