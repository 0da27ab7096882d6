#pragma once
// Live device telemetry from NVML: one DeviceSample per device NVML lists.
//
// Each sample is a dozen NVML queries per device (tens to hundreds of
// microseconds in all), so it is taken on background threads only: the
// session's sample cache and the sampler. Concurrent sampleAll calls are
// serialised.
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

    NvmlCollector(std::string libraryName, bool deferred);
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
};

}  // namespace vexol::nvidia::nvml
