#pragma once
// Kernel launches: API-time facts at the launch call, joined with the kernel
// activity record when CUPTI delivers it.

#include <atomic>
#include <unordered_map>

#include "backends/nvidia/cupti_handler.h"

namespace vexol {

class CuptiBackend;

// Whether a runtime or driver callback id is a kernel or graph launch.
bool isLaunchCallback(CUpti_CallbackDomain domain, CUpti_CallbackId cbid);

class KernelLaunchHandler : public ICuptiHandler {
public:
    explicit KernelLaunchHandler(CuptiBackend* backend) : backend_(backend) {}

    bool shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const override;
    void handle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* cbdata) override;
    const char* getName() const override { return "KernelLaunchHandler"; }
    std::vector<CUpti_CallbackDomain> requiredDomains() const override;
    std::vector<CUpti_ActivityKind> requiredActivityKinds() const override;
    bool handleActivityRecord(const CUpti_Activity* record, int64_t wall_base_ns,
                              uint64_t cupti_base_ns) override;

private:
    void exit_(CUpti_CallbackDomain domain, const CUpti_CallbackData& info);
    // True when the record falls inside the throttle interval (and was
    // accounted as throttled).
    bool throttle_(uint64_t start, uint32_t corr_id);

    CuptiBackend* backend_;
    // A driver launch was seen inside a runtime launch: this stack reports
    // them, so runtime launches defer their facts to it (see Nesting).
    std::atomic<bool> driver_launches_reported_{false};
};

}  // namespace vexol
