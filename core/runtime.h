#pragma once
// The state of one monitoring session, installed in the process-wide runtime
// slot by init and destroyed by shutdown (or by the next init).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logger/logger.h"
#include "core/loss_report.h"
#include "core/session_gate.h"
#include "core/system/host_collector.h"
#include "core/system/sample_cache.h"
#include "core/system/sampler.h"
#include "core/system/system_collector.h"
#include "vexol/options.h"
#include "model/events.h"

namespace vexol {

struct Runtime {
    std::string app_name;
    std::string session_id;
    // Tells this session from every other of the process, cheaply: scopes
    // compare it to end only in the session they began in.
    uint64_t serial = 0;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<ISystemCollector<DeviceSample>> telemetry_collector;
    std::unique_ptr<HostCollector> host_collector;
    std::unique_ptr<ISystemCollector<CudaStaticDeviceInfo>> cuda_collector;
    // Tells device telemetry the CUDA devices once CUDA is up (empty when
    // the telemetry needs no telling). Points into telemetry_collector.
    std::function<void(const std::vector<CudaStaticDeviceInfo>&)> learn_cuda_devices;
    // The latest host sample, refreshed in the background from
    // host_collector. Declared after it so its thread stops first.
    std::unique_ptr<SampleCache> samples;
    // Declared after the logger so it is destroyed before it: its thread
    // stops before the logger reference above is released.
    Sampler sampler;

    // This session wrote a "sampling_start" marker, so its shutdown owes the
    // log the matching "sampling_end".
    bool sampling_marker_open = false;
    // What this session lost, written into its log by the collector and at
    // shutdown.
    LossReport losses;
    // The options scopes and markers act on, as this session's init got them
    // (read here rather than from g_opts, which the next init overwrites
    // while this session's scopes may still be running).
    ProfilingEngine profiling_engine = ProfilingEngine::None;
    int32_t system_sample_rate_ms = 0;

    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

// The current session, kept alive for as long as this object lives: shutdown
// (and the next init) wait for it before they destroy the runtime. Empty
// when there is no session, or while one is being opened or closed; a
// producer then records nothing.
class SessionHold {
public:
    SessionHold();
    SessionHold(const SessionHold&) = delete;
    SessionHold& operator=(const SessionHold&) = delete;
    explicit operator bool() const { return rt_ != nullptr; }
    Runtime* operator->() const { return rt_; }
    Runtime& operator*() const { return *rt_; }

private:
    SessionGate::Hold hold_;
    Runtime* rt_ = nullptr;
};

// The process-wide runtime slot: the current session's runtime, or null.
// init fills it and shutdown empties it (session/vexol.cpp).
Runtime* runtime();
// Installs rt, destroying the runtime it replaces only once the slot no
// longer points at it.
void set_runtime(std::unique_ptr<Runtime> rt);

namespace detail {
// Held by SessionHold; open while a session is fully open: from the end of
// init to the start of shutdown.
SessionGate& sessionGate();
// Empties the slot without destroying its runtime (a forked child's copy of
// the parent's, or one left to threads still inside it at exit).
void releaseRuntimeUnclosed();
// In a forked child: forgets the parent's session without writing, flushing
// or rotating anything of it. The runtime is leaked.
void DisownSessionInChild();
}  // namespace detail

// The host object of a record: the latest cached sample, or a fresh one when
// the runtime has a host collector but no cache; all zero otherwise.
inline HostSample hostSampleOf(const Runtime& rt) {
    if (rt.samples) return rt.samples->host();
    return rt.host_collector ? sampleHost(rt.host_collector.get()) : HostSample{};
}

// The devices list of a record: live telemetry when a source exists (the
// latest cached sample, or a fresh one without a cache), else empty.
inline std::vector<DeviceSample> deviceListOf(const Runtime& rt) {
    if (!rt.telemetry_collector) return {};
    if (rt.samples) return *rt.samples->devices();
    return rt.telemetry_collector->sampleAll();
}

}  // namespace vexol
