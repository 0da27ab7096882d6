#pragma once
// Host CPU load and memory, the "host" object of session records.

#include <sys/sysinfo.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "model/events.h"

namespace vexol {

// The cumulative counters of the aggregate "cpu" line of /proc/stat.
struct CpuTimes {
    uint64_t user = 0;
    uint64_t nice = 0;
    uint64_t system = 0;
    uint64_t idle = 0;
    uint64_t iowait = 0;
    uint64_t irq = 0;
    uint64_t softirq = 0;
    uint64_t steal = 0;
};

class HostCollector {
public:
    // Reads the first line of the CPU statistics into `line`; false when the
    // source cannot be read.
    using StatLineReader = std::function<bool(std::string& line)>;

    // Reads /proc/stat.
    HostCollector();
    // Reads through `reader` instead (tests script the counters this way).
    explicit HostCollector(StatLineReader reader);

    HostCollector(const HostCollector&) = delete;
    HostCollector& operator=(const HostCollector&) = delete;

    // Busy share of CPU time since the previous successful call, in percent
    // (0.0 to 100.0); 0.0 when the statistics cannot be read. Safe to call
    // from several threads: calls are serialised on `prev`.
    double sampleCpu();

    // The counters of the last successful call (all zero before the first).
    CpuTimes previous() const;

private:
    StatLineReader reader_;
    mutable std::mutex mutex_;  // serialises the read-compute-replace of prev
    CpuTimes prev;
};

// Signature of sysinfo(2); replaceable in tests.
using SysinfoFn = int (*)(struct sysinfo*);

// Fills a host sample: CPU load from `collector` (0.0 when null) and memory
// from sysinfo (zeros when it fails). Free memory only counts as free; caches
// and buffers count as used.
HostSample sampleHost(HostCollector* collector, SysinfoFn sysinfoFn = &::sysinfo);

// A source of host samples for a SampleCache. The first call primes the CPU
// counters and reports a load of 0.0: the counters' first difference covers
// the time since boot, not the session. Each later call reports the load
// since the call before.
std::function<HostSample()> hostSampleSource(HostCollector* collector, SysinfoFn sysinfoFn = &::sysinfo);

}  // namespace vexol
