/*
 * Turns cumulative CPU counters into a load percentage and joins it with memory figures from
 * sysinfo. Each successful sampleCpu call measures against the counters stored by the one before
 * and then replaces them, so callers sharing a collector also split the measured time between
 * them. sampleHost adds the memory part, and hostSampleSource wraps it for repeated use.
 */
#include "core/system/host_collector.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <utility>

namespace vexol {

namespace {

bool readProcStatFirstLine(std::string& line) {
    std::ifstream in("/proc/stat");
    if (!in.is_open()) return false;
    std::getline(in, line);
    return true;
}

// Up to eight decimal counters after the "cpu " label; missing ones stay 0.
CpuTimes parseCpuCounters(const std::string& line) {
    CpuTimes t;
    uint64_t* fields[] = {&t.user, &t.nice,   &t.system,  &t.idle,
                          &t.iowait, &t.irq, &t.softirq, &t.steal};
    if (line.size() <= 4) return t;
    const char* p = line.data() + 4;
    const char* end = line.data() + line.size();
    for (uint64_t* field : fields) {
        while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        auto [next, ec] = std::from_chars(p, end, *field);
        if (ec != std::errc()) {
            *field = 0;
            // Parsing stops at the first field that is not a number, so later values cannot slip
            // into the wrong counter.
            break;
        }
        p = next;
    }
    return t;
}

uint64_t sum(const CpuTimes& t) {
    return t.user + t.nice + t.system + t.idle + t.iowait + t.irq + t.softirq + t.steal;
}

}  // namespace

HostCollector::HostCollector() : reader_(&readProcStatFirstLine) {}

HostCollector::HostCollector(StatLineReader reader)
    : reader_(reader ? std::move(reader) : StatLineReader(&readProcStatFirstLine)) {}

double HostCollector::sampleCpu() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line;
    // A failed read leaves prev untouched, so the next good call covers the longer interval.
    if (!reader_(line) || line.compare(0, 3, "cpu") != 0) return 0.0;

    const CpuTimes now = parseCpuCounters(line);
    const uint64_t total = sum(now);
    const uint64_t prevTotal = sum(prev);
    // Time spent waiting for I/O counts as idle, not as load.
    const uint64_t idle = now.idle + now.iowait;
    const uint64_t prevIdle = prev.idle + prev.iowait;
    // Stored before the early return below, so after a counter reset the next call already
    // measures from the new values.
    prev = now;

    // The kernel's counters only grow, except iowait, which may step back a
    // little. The idle delta is therefore clamped into [0, total delta], and
    // a total that did not grow (a counter reset, a different source) gives
    // 0 rather than a wrapped-around figure.
    if (total <= prevTotal) return 0.0;
    const uint64_t totalDelta = total - prevTotal;
    // The unsigned difference wraps when idle steps back, and the cast makes it negative again: 95
    // after 100 gives -5, which becomes 0 below.
    const int64_t idleDeltaSigned = static_cast<int64_t>(idle - prevIdle);
    uint64_t idleDelta = idleDeltaSigned < 0 ? 0 : static_cast<uint64_t>(idleDeltaSigned);
    if (idleDelta > totalDelta) idleDelta = totalDelta;
    const uint64_t busyDelta = totalDelta - idleDelta;
    // If the total grows from 1000 to 1200 and idle from 700 to 750, 150 of 200 ticks were busy,
    // giving 75.0.
    return static_cast<double>(busyDelta) / static_cast<double>(totalDelta) * 100.0;
}

CpuTimes HostCollector::previous() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prev;
}

HostSample sampleHost(HostCollector* collector, SysinfoFn sysinfoFn) {
    HostSample sample;
    if (collector != nullptr) sample.cpu_pct = collector->sampleCpu();
    struct sysinfo info {};
    if (sysinfoFn != nullptr && sysinfoFn(&info) == 0) {
        // sysinfo counts memory in blocks of mem_unit bytes; the products are bytes, and the shift
        // by 20 makes them MiB.
        const uint64_t unit = info.mem_unit;
        const uint64_t total = static_cast<uint64_t>(info.totalram) * unit;
        const uint64_t free = static_cast<uint64_t>(info.freeram) * unit;
        sample.ram_total_mib = total >> 20;
        sample.ram_used_mib = (total - free) >> 20;
    }
    return sample;
}

std::function<HostSample()> hostSampleSource(HostCollector* collector, SysinfoFn sysinfoFn) {
    // The collector is captured as a plain pointer and must outlive the returned function.
    return [collector, sysinfoFn, primed = false]() mutable {
        HostSample sample = sampleHost(collector, sysinfoFn);
        if (!primed) {
            // Only the reported load is dropped; the call above has already stored the counters
            // the next one compares with.
            sample.cpu_pct = 0.0;
            primed = true;
        }
        return sample;
    };
}

}  // namespace vexol
