#pragma once
// The interface every family-specific CUPTI handler implements, and the
// launch-time facts a handler keeps until the matching activity record
// arrives.

#include <cupti.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vexol {

// What the host knows about one launch, copy or memset at API time, keyed by
// CUPTI's correlation id until the activity record for it arrives.
struct LaunchMeta {
    int64_t api_enter_ns = 0;
    int64_t api_exit_ns = 0;
    bool has_details = false;
    int32_t grid_x = 0;
    int32_t grid_y = 0;
    int32_t grid_z = 0;
    int32_t block_x = 0;
    int32_t block_y = 0;
    int32_t block_z = 0;
    int32_t dyn_shared_bytes = 0;
    int32_t const_bytes = 0;  // no launch path knows it; stays 0
    // What ComputeOccupancyLimits reads: the blocks the occupancy figures
    // allow per multiprocessor (0: unknown).
    int32_t max_active_blocks = 0;
    // NameTable ids: the call's name (the callback's symbol or function
    // name) and its open scopes (see fillLaunchScope).
    uint32_t name_id = 0;
    uint32_t scope_prefix_id = 0;
    int32_t scope_depth = 0;
    uint64_t stack_id = 0;
    // A graph launch: its kernels, copies and memsets share the entry, which
    // lives until the last of their records arrived (graph_kernels_left; 0
    // when the count is unknown, then until tracing stops).
    bool graph_launch = false;
    int32_t graph_kernels_left = 0;
    // The id of a nested driver call that carried a correlation id of its
    // own: an alias naming this entry, removed with it.
    uint64_t alias_corr = 0;
    // A launch whose callback names no kernel (505/506 may carry no symbol;
    // a graph launch names none) ends its scope path in the kernel record's
    // own name instead of the call's.
    bool named_by_symbol = false;
    // The activity record came before the call's API exit (a flush between a
    // synchronous copy's end and its return, a very short kernel): it is held
    // in the join table until the exit gives it its time.
    bool record_waiting = false;
};

class ICuptiHandler {
public:
    virtual ~ICuptiHandler() = default;

    // Constant-time filter: it runs on every API call of the application.
    virtual bool shouldHandle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const = 0;

    // cbdata is a CUpti_CallbackData for the API domains and a
    // CUpti_ResourceData for the resource domain.
    virtual void handle(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* cbdata) = 0;

    virtual const char* getName() const = 0;
    virtual std::vector<CUpti_CallbackDomain> requiredDomains() const = 0;

    virtual std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> requiredCallbacks()
        const {
        return {};
    }

    virtual std::vector<CUpti_ActivityKind> requiredActivityKinds() const { return {}; }

    // True when the handler consumed the record. CUPTI time t converts to wall
    // time as wall_base_ns + (t - cupti_base_ns).
    virtual bool handleActivityRecord(const CUpti_Activity* /*record*/, int64_t /*wall_base_ns*/,
                                      uint64_t /*cupti_base_ns*/) {
        return false;
    }
};

}  // namespace vexol
