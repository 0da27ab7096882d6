// What a management library reads off the simulated device: how long each
// engine was busy in a window of the GPU clock and the bytes moved across
// PCIe (the memory the application holds is the memory table's).
#include <algorithm>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

void SimTimeline::BusySpans::add(uint64_t start, uint64_t end, uint64_t keepFrom) {
    // Merge with every span that overlaps or touches [start, end).
    auto it = spans.upper_bound(start);
    if (it != spans.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {
            start = prev->first;
            end = std::max(end, prev->second);
            it = spans.erase(prev);
        }
    }
    while (it != spans.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = spans.erase(it);
    }
    spans.emplace(start, end);
    while (!spans.empty() && spans.begin()->second < keepFrom) spans.erase(spans.begin());
}

uint64_t SimTimeline::BusySpans::covered(uint64_t from, uint64_t to) const {
    if (to <= from) return 0;
    uint64_t total = 0;
    auto it = spans.upper_bound(from);
    if (it != spans.begin()) --it;
    for (; it != spans.end() && it->first < to; ++it) {
        const uint64_t a = std::max(from, it->first);
        const uint64_t b = std::min(to, it->second);
        if (b > a) total += b - a;
    }
    return total;
}

namespace {

// (Templates: the transfer list is a private type of the device.)
template <typename Transfers>
void addTransfer(Transfers& transfers, uint64_t start, uint64_t end, uint64_t bytes, uint64_t keepFrom) {
    transfers.push_back({start, end, bytes});
    while (!transfers.empty() && transfers.front().end < keepFrom) transfers.pop_front();
}

// The bytes of the transfers that fall into [from, to), each spread evenly
// over its duration.
template <typename Transfers>
uint64_t bytesIn(const Transfers& transfers, uint64_t from, uint64_t to) {
    double total = 0;
    for (const auto& t : transfers) {
        const uint64_t a = std::max(from, t.start);
        const uint64_t b = std::min(to, t.end);
        if (b <= a) continue;
        total += double(t.bytes) * double(b - a) / double(t.end - t.start);
    }
    return uint64_t(total);
}

}  // namespace

void SimTimeline::noteWorkLocked(int device, const Work& work, uint64_t start, uint64_t end) {
    if (!validDevice(device) || end <= start) return;
    Telemetry& t = telemetry[size_t(device)];
    constexpr uint64_t history = SimulatedDevice::kTelemetryHistoryNs;
    const uint64_t keepFrom = end > history ? end - history : 0;
    switch (work.engine) {
        case WorkEngine::Compute: t.compute.add(start, end, keepFrom); break;
        case WorkEngine::Memory: t.memory.add(start, end, keepFrom); break;
        case WorkEngine::HostToDevice: addTransfer(t.toDevice, start, end, work.bytes, keepFrom); break;
        case WorkEngine::DeviceToHost: addTransfer(t.fromDevice, start, end, work.bytes, keepFrom); break;
        case WorkEngine::None: break;
    }
}

SimulatedDevice::BusyTime SimulatedDevice::busyTime(int device, uint64_t from, uint64_t to) const {
    BusyTime busy;
    std::lock_guard lock(impl_->mu);
    if (!impl_->validDevice(device)) return busy;
    const Impl::Telemetry& t = impl_->telemetry[size_t(device)];
    busy.compute = t.compute.covered(from, to);
    busy.memory = t.memory.covered(from, to);
    busy.toDeviceBytes = bytesIn(t.toDevice, from, to);
    busy.fromDeviceBytes = bytesIn(t.fromDevice, from, to);
    return busy;
}

int SimulatedDevice::deviceCount() const { return int(impl_->devices.size()); }

SimDeviceProps SimulatedDevice::deviceProps(int device) const {
    return impl_->validDevice(device) ? impl_->devices[size_t(device)] : SimDeviceProps{};
}

}  // namespace vexol::sim
