#pragma once
// The device timeline of the simulated device: the devices it models, its
// GPU clock, its streams (one timeline each) with the work placed on them,
// its events, and the busy time and bytes a management library reads off
// it. Not part of the public API. Its state is guarded by the device's mu
// (sim_device_impl.h); the clock is lock-free.

#include "sim/device/simulated_device.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace vexol::sim {

// Handles (streams, events, modules) as map keys.
inline uintptr_t key(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// What a piece of GPU work keeps busy, for the device's telemetry: kernels
// (the default) occupy the SMs, copies across PCIe move their bytes one way,
// memsets and on-device copies occupy memory only, host-to-host copies
// nothing of the device.
enum class WorkEngine : uint8_t { Compute, Memory, HostToDevice, DeviceToHost, None };

struct SimTimeline {
    SimTimeline(std::vector<SimDeviceProps> devs, ClockMode clock, uint64_t clockBaseNs)
        : devices(std::move(devs)), clockMode(clock), clockBaseNs(clockBaseNs),
          t0(std::chrono::steady_clock::now()) {}

    // A piece of GPU work on a stream: it lasts `duration` and, when scheduled,
    // `emit(start, end)` writes its records (outside mu). An event mark is work
    // of duration 0 that stamps the event.
    struct Work {
        uint64_t duration = 0;
        std::function<void(uint64_t start, uint64_t end)> emit;
        uintptr_t event = 0;
        uint64_t notBefore = 0; // GPU time it may start at the earliest (stream waits)
        WorkEngine engine = WorkEngine::Compute;
        uint64_t bytes = 0;
        // A kernel while CUPTI_ACTIVITY_KIND_KERNEL is enabled: that kind
        // serialises every kernel of the device.
        bool serialize = false;
    };

    struct Stream {
        int device = 0;
        uint32_t id = 0;
        bool isDefault = false;
        uint64_t tail = 0;      // GPU time when the stream's last work ends
        bool held = false;
        std::vector<Work> parked;
        bool nonBlocking = false;  // cudaStreamNonBlocking: no legacy default-stream sync
        int priority = 0;
    };

    struct Event {
        bool recorded = false;
        bool parked = false;    // recorded on a held stream, not yet scheduled
        uint64_t time = 0;      // GPU time at which the event completes
        unsigned flags = 0;     // cudaEventCreateWithFlags
    };

    std::vector<SimDeviceProps> devices;
    const ClockMode clockMode;
    const uint64_t clockBaseNs;         // GPU clock at construction
    std::chrono::steady_clock::time_point t0;
    std::atomic<uint64_t> skewNs{0};    // advanceClock and manual-mode blocking

    // streams and events, under mu
    std::vector<std::unique_ptr<Stream>> defaultStreams;  // per device
    std::map<uintptr_t, std::unique_ptr<Stream>> streams;
    uint32_t nextStreamId = 13;
    std::map<uintptr_t, std::unique_ptr<Event>> events;

    // telemetry (sim_telemetry.cpp), under mu
    // Disjoint busy spans of one engine on one device, [start, end) of the
    // GPU clock, merged as they are added; spans older than the longest
    // window anyone asks about are dropped.
    struct BusySpans {
        std::map<uint64_t, uint64_t> spans;  // start -> end
        void add(uint64_t start, uint64_t end, uint64_t keepFrom);
        uint64_t covered(uint64_t from, uint64_t to) const;
    };
    // Transfers across PCIe: (start, end, bytes) in order of start.
    struct Transfer {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t bytes = 0;
    };
    struct Telemetry {
        BusySpans compute;
        BusySpans memory;                   // memsets and on-device copies
        std::deque<Transfer> toDevice;
        std::deque<Transfer> fromDevice;
    };
    std::vector<Telemetry> telemetry = std::vector<Telemetry>(devices.size());  // per device
    void noteWorkLocked(int device, const Work& work, uint64_t start, uint64_t end);

    // ------------------------------------------------------------- clock
    uint64_t now() const;

    // ----------------------------------------------------------- streams
    bool validDevice(int device) const { return device >= 0 && device < int(devices.size()); }
    Stream* findStreamLocked(cudaStream_t stream, int device);
    // Places work on the stream's timeline (or parks it on a held stream);
    // returns the emit to run after unlocking, bound to its times.
    std::function<void()> scheduleLocked(Stream& stream, Work work);
    uint64_t readyTimeLocked(const Stream& stream) const;
};

}  // namespace vexol::sim
