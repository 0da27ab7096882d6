#pragma once
// The host's API calls as api_event records: every synchronising and
// allocating call (the host waiting for the GPU, or for memory), and the
// launch calls when the session asks for them. A call is timed from its
// entry to its exit callback on the calling thread; its entry time waits in
// the thread's open call (CUPTI's per-call slot is the launch handler's). A
// driver call made inside a
// recorded runtime call is the same call and gets no record of its own.

#include <cupti.h>

#include <bitset>
#include <utility>
#include <vector>

namespace vexol {

class ApiEventRecorder {
public:
    ApiEventRecorder() { configure(false, false); }

    // launches: launch calls become records too; stacks: records carry the
    // calling stack.
    void configure(bool launches, bool stacks);

    // The callbacks this recorder needs (launch ids only when configured so).
    std::vector<std::pair<CUpti_CallbackDomain, CUpti_CallbackId>> requiredCallbacks() const;

    // Whether a call of this id is recorded: asked at every callback, so it
    // is one bit, set by configure.
    bool records(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
        if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) return cbid < runtime_.size() && runtime_[cbid];
        if (domain == CUPTI_CB_DOMAIN_DRIVER_API) return cbid < driver_.size() && driver_[cbid];
        return false;
    }

    // Both sites of a recorded call; the exit pushes the record.
    void onCallback(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const CUpti_CallbackData& info);

private:
    bool stacks_ = false;
    std::bitset<CUPTI_RUNTIME_TRACE_CBID_SIZE> runtime_;
    std::bitset<CUPTI_DRIVER_TRACE_CBID_SIZE> driver_;
};

// CUDA calls vexol makes itself on an application thread outside a callback
// (a profiling engine's work at a scope's edge) are not the application's:
// while one of these lives on a thread, its calls become no api_event.
class OwnCudaCalls {
public:
    OwnCudaCalls();
    ~OwnCudaCalls();
    OwnCudaCalls(const OwnCudaCalls&) = delete;
    OwnCudaCalls& operator=(const OwnCudaCalls&) = delete;
};

}  // namespace vexol
