// The simulated device's callback API: one subscriber, per-domain and per-id
// enabling, and the dispatch of API and resource callbacks.

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// How deep this thread is inside subscriber callbacks. Whether API calls
// made from inside a callback are reported is SimCudaBehaviour's
// callbacksInsideCallbacks.
thread_local int tl_callbackDepth = 0;

// Upper bounds of the callback ids per domain.
size_t domainSize(CUpti_CallbackDomain domain) {
    switch (domain) {
        case CUPTI_CB_DOMAIN_DRIVER_API: return CUPTI_DRIVER_TRACE_CBID_SIZE;
        case CUPTI_CB_DOMAIN_RUNTIME_API: return CUPTI_RUNTIME_TRACE_CBID_SIZE;
        case CUPTI_CB_DOMAIN_RESOURCE: return CUPTI_CBID_RESOURCE_SIZE;
        case CUPTI_CB_DOMAIN_SYNCHRONIZE: return CUPTI_CBID_SYNCHRONIZE_SIZE;
        case CUPTI_CB_DOMAIN_NVTX: return CUPTI_CBID_NVTX_SIZE;
        case CUPTI_CB_DOMAIN_STATE: return CUPTI_CBID_STATE_SIZE;
        // A domain without a size of its own gets an empty vector in subscribeNamed:
        // callbackEnabledLocked then reports its ids as off, enableCallback refuses them, and
        // enableDomain succeeds without switching anything on.
        default: return 0;
    }
}

}  // namespace

// Each thread steps its own sequence, so this needs no lock and no thread disturbs the values
// another one gets.
uint64_t SimulatedDevice::Impl::leftoverSlotValue() {
    // What a stack frame might hold: the thread's previous leftover, stirred.
    thread_local uint64_t previous = 0x9E3779B97F4A7C15ull;
    previous = previous * 6364136223846793005ull + 1442695040888963407ull;
    // The set low bit keeps the result odd and so never zero; previous is stored without it, which
    // leaves the sequence itself unchanged.
    return previous | 1;
}

bool SimCuptiSide::insideCallback() { return tl_callbackDepth > 0; }

// Undoes the increment that fireApi and fireResource make before calling the subscriber. Call it
// without mu held, because it may lock mu itself.
void SimulatedDevice::Impl::finishCallback() {
    inflightCallbacks.fetch_sub(1);
    // Only an unsubscribe waits on the count; taking mu before notifying
    // keeps its wake-up from being lost between its check and its wait.
    if (unsubscribing.load()) {
        { std::lock_guard lock(mu); }
        cbCv.notify_all();
    }
}

// Caller holds mu. The Subscriber object outlives its unsubscribe, so a non-null pointer is not
// enough and active has to be tested too.
bool SimCuptiSide::callbackEnabledLocked(CUpti_CallbackDomain domain,
                                         CUpti_CallbackId cbid) const {
    if (!subscriber || !subscriber->active || !subscriber->fn) return false;
    // The range check must come before the cast, since the domain indexes a fixed-size array.
    if (domain <= CUPTI_CB_DOMAIN_INVALID || domain >= CUPTI_CB_DOMAIN_SIZE) return false;
    const auto& bits = subscriber->enabled[size_t(domain)];
    return cbid < bits.size() && bits[cbid];
}

// Decides under mu whether the subscriber wants this callback, then calls it with mu released, so
// that a callback which calls back into the device does not deadlock on mu.
void SimulatedDevice::Impl::fireApi(CUpti_CallbackDomain domain, CUpti_CallbackId cbid,
                                    CUpti_ApiCallbackSite site, const char* function,
                                    const void* params, void* ret, const char* symbol,
                                    CUcontext ctx, uint32_t correlationId,
                                    uint64_t* correlationData) {
    int& depth = tl_callbackDepth;
    if (depth > 0 && !opts.cuda.callbacksInsideCallbacks) return;
    CUpti_CallbackFunc fn;
    void* userdata;
    uint32_t ctxUid = 0;
    {
        // The function and userdata are copied out together, so the call below uses a matching
        // pair even if the subscriber is replaced once the lock is gone.
        std::lock_guard lock(mu);
        if (!callbackEnabledLocked(domain, cbid)) return;
        fn = subscriber->fn;
        userdata = subscriber->userdata;
        // Without a matching context the uid stays 0.
        if (auto* c = findContextLocked(ctx)) ctxUid = c->uid;
        // Counted while mu is still held, so there is no gap in which a callback has been decided
        // on but is not yet visible in the count.
        ++inflightCallbacks;
    }
    CUpti_CallbackData data{};
    data.callbackSite = site;
    data.functionName = function;
    data.functionParams = params;
    data.functionReturnValue = ret;
    data.symbolName = symbol;
    data.context = ctx;
    data.contextUid = ctxUid;
    data.correlationData = correlationData;
    data.correlationId = correlationId;
    // The depth is raised only around the call itself; API calls the subscriber makes from inside
    // it see a depth above 0 and are dropped at the top unless callbacksInsideCallbacks is set.
    ++depth;
    fn(userdata, domain, cbid, &data);
    --depth;
    finishCallback();
}

// Follows the same steps as fireApi: nesting check, decision and copy under mu, call without mu,
// then finishCallback.
void SimulatedDevice::Impl::fireResource(CUpti_CallbackId cbid, CUcontext ctx, CUstream stream,
                                         void* descriptor) {
    if (tl_callbackDepth > 0 && !opts.cuda.callbacksInsideCallbacks) return;
    CUpti_CallbackFunc fn;
    void* userdata;
    {
        std::lock_guard lock(mu);
        if (!callbackEnabledLocked(CUPTI_CB_DOMAIN_RESOURCE, cbid)) return;
        fn = subscriber->fn;
        userdata = subscriber->userdata;
        ++inflightCallbacks;
    }
    CUpti_ResourceData data{};
    data.context = ctx;
    data.resourceHandle.stream = stream;
    data.resourceDescriptor = descriptor;
    ++tl_callbackDepth;
    fn(userdata, CUPTI_CB_DOMAIN_RESOURCE, cbid, &data);
    --tl_callbackDepth;
    finishCallback();
}

CUptiResult SimulatedDevice::subscribe(CUpti_SubscriberHandle* subscriber,
                                       CUpti_CallbackFunc callback, void* userdata) {
    return subscribeNamed(subscriber, callback, userdata, nullptr, nullptr);
}

// While the slot is held, subscribeNamed refuses every caller and hands out this name exactly as
// given, without adding a prefix.
void SimulatedDevice::holdSubscriberSlot(std::string name) {
    std::lock_guard lock(impl_->mu);
    impl_->slotHeldByOther = true;
    impl_->heldSubscriberSlot = std::move(name);
}

void SimulatedDevice::releaseSubscriberSlot() {
    std::lock_guard lock(impl_->mu);
    impl_->slotHeldByOther = false;
    impl_->heldSubscriberSlot.clear();
}

// On refusal, holder receives the name of whoever has the slot; on success and on the other errors
// it is left untouched.
CUptiResult SimulatedDevice::subscribeNamed(CUpti_SubscriberHandle* subscriber, CUpti_CallbackFunc callback,
                                            void* userdata, const char* name, std::string* holder) {
    if (auto s = impl_->enter("cuptiSubscribe")) return CUptiResult(*s);
    if (!subscriber) return CUPTI_ERROR_INVALID_PARAMETER;
    std::lock_guard lock(impl_->mu);
    // CUPTI names the subscriber "CUPTI for <name>"; the holder's name is
    // what the refused caller gets.
    if (impl_->slotHeldByOther) {
        if (holder) *holder = impl_->heldSubscriberSlot;
        return CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
    }
    // An unsubscribed object may still be stored here, but being inactive it does not block a new
    // subscriber.
    if (impl_->subscriber && impl_->subscriber->active) {
        if (holder) *holder = impl_->subscriber->name;
        return CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
    }
    auto sub = std::make_unique<Impl::Subscriber>();
    sub->fn = callback;
    sub->userdata = userdata;
    sub->active = true;
    // A caller passing "X" is stored as "CUPTI for X"; without a name the string stays empty.
    if (name != nullptr) sub->name = std::string("CUPTI for ") + name;
    for (size_t d = 0; d < sub->enabled.size(); ++d)
        sub->enabled[d].assign(domainSize(CUpti_CallbackDomain(d)), false);
    *subscriber = reinterpret_cast<CUpti_SubscriberHandle>(sub.get());
    // Moving the unique_ptr keeps the object's address, so the handle given out above stays valid.
    // The assignment also frees a previous, inactive subscriber.
    impl_->subscriber = std::move(sub);
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::unsubscribe(CUpti_SubscriberHandle subscriber) {
    if (auto s = impl_->enter("cuptiUnsubscribe")) return CUptiResult(*s);
    std::unique_lock lock(impl_->mu);
    auto* sub = impl_->subscriber.get();
    // The null test comes first because, before any subscription, sub is null too: a null handle
    // would compare equal and sub->active would dereference null.
    if (!subscriber || reinterpret_cast<CUpti_SubscriberHandle>(sub) != subscriber || !sub->active)
        return CUPTI_ERROR_INVALID_PARAMETER;
    // The object is kept, so a second unsubscribe with the same handle still finds it and fails on
    // active.
    sub->active = false;
    // Like CUPTI, this only promises that no further callbacks start:
    // callbacks already running on other threads are not waited for.
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::enableDomain(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                          CUpti_CallbackDomain domain) {
    if (auto s = impl_->enter("cuptiEnableDomain")) return CUptiResult(*s);
    std::lock_guard lock(impl_->mu);
    auto* sub = impl_->subscriber.get();
    if (!sub || reinterpret_cast<CUpti_SubscriberHandle>(sub) != subscriber || !sub->active)
        return CUPTI_ERROR_INVALID_PARAMETER;
    if (domain <= CUPTI_CB_DOMAIN_INVALID || domain >= CUPTI_CB_DOMAIN_SIZE)
        return CUPTI_ERROR_INVALID_PARAMETER;
    auto& bits = sub->enabled[size_t(domain)];
    // Reassigning with the current size flips the whole domain and keeps the length that bounds
    // the ids.
    bits.assign(bits.size(), enable != 0);
    return CUPTI_SUCCESS;
}

CUptiResult SimulatedDevice::enableCallback(uint32_t enable, CUpti_SubscriberHandle subscriber,
                                            CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
    if (auto s = impl_->enter("cuptiEnableCallback")) return CUptiResult(*s);
    std::lock_guard lock(impl_->mu);
    auto* sub = impl_->subscriber.get();
    if (!sub || reinterpret_cast<CUpti_SubscriberHandle>(sub) != subscriber || !sub->active)
        return CUPTI_ERROR_INVALID_PARAMETER;
    if (domain <= CUPTI_CB_DOMAIN_INVALID || domain >= CUPTI_CB_DOMAIN_SIZE)
        return CUPTI_ERROR_INVALID_PARAMETER;
    auto& bits = sub->enabled[size_t(domain)];
    // Id 0 is refused along with ids past the end, so the write below stays inside the vector.
    if (cbid == 0 || cbid >= bits.size()) return CUPTI_ERROR_INVALID_PARAMETER;
    bits[cbid] = enable != 0;
    return CUPTI_SUCCESS;
}

// Takes mu itself, so code already holding mu has to use callbackEnabledLocked instead.
bool SimulatedDevice::callbackEnabled(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) const {
    std::lock_guard lock(impl_->mu);
    return impl_->callbackEnabledLocked(domain, cbid);
}

bool SimulatedDevice::subscribed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->subscriber && impl_->subscriber->active;
}

}  // namespace vexol::sim
