#pragma once
// Shared pieces of the handler tests: a backend that is tracing without a
// CUPTI subscription, CUPTI callback data and records with defaulted fields,
// and a drain of the ring buffer standing in for the collector.

#include <cupti.h>

#include <string>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "core/activity_record.h"
#include "core/ring_buffer.h"
#include "vexol/vexol.h"

namespace vexol {

// A pending call's name and scope path, as its record will carry them.
inline std::string recordName(const LaunchMeta& m) { return NameText(m.name_id); }
inline std::string recordUserScope(const LaunchMeta& m) {
    return NameText(m.scope_prefix_id) + NameText(m.name_id);
}

}  // namespace vexol

namespace vexol::testing {

inline std::vector<ActivityRecord> drainRing() {
    std::vector<ActivityRecord> out;
    ActivityRecord rec;
    while (g_monitorBuffer.pop(rec)) out.push_back(rec);
    return out;
}

// A backend in the active state, as after a successful start.
inline void makeActive(CuptiBackend& backend, MonitorOptions opts = {}) {
    backend.opts = opts;
    backend.active = true;
}

inline CUpti_CallbackData apiCall(CUpti_ApiCallbackSite site, uint32_t corr,
                                  const char* function = nullptr, const char* symbol = nullptr,
                                  const void* params = nullptr) {
    CUpti_CallbackData d = {};
    d.callbackSite = site;
    d.correlationId = corr;
    d.functionName = function;
    d.symbolName = symbol;
    d.functionParams = params;
    return d;
}

inline CUpti_ActivityKernel10 kernelRecord(uint32_t corr, uint64_t start, uint64_t end,
                                           const char* name = "k") {
    CUpti_ActivityKernel10 k = {};
    k.kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
    k.correlationId = corr;
    k.start = start;
    k.end = end;
    k.name = name;
    return k;
}

// The thread's scope stack holds exactly `scopes` while alive.
class ScopeStackGuard {
public:
    explicit ScopeStackGuard(std::vector<std::string> scopes)
        : saved_(getThreadScopeStack()) {
        getThreadScopeStack() = std::move(scopes);
    }
    ~ScopeStackGuard() { getThreadScopeStack() = saved_; }

private:
    std::vector<std::string> saved_;
};

}  // namespace vexol::testing
