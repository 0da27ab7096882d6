// Runtime and driver calls the device has no member of its own for: the
// runtime library built on the device routes them through here so that they
// are logged, open to status injection and reported to the subscriber.

#include "sim/device/simulated_device.h"

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

cudaError_t SimulatedDevice::runtimeCall(const char* function, CUpti_CallbackId cbid,
                                         const void* params,
                                         const std::function<cudaError_t()>& body) {
    auto injected = impl_->enter(function);
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    return impl_->apiCall<cudaError_t>(CUPTI_CB_DOMAIN_RUNTIME_API, cbid, function, params,
                                       nullptr, ctx, corr, [&]() -> cudaError_t {
                                           if (injected) return cudaError_t(*injected);
                                           return body();
                                       });
}

CUresult SimulatedDevice::driverCall(const char* function, CUpti_CallbackId cbid,
                                     const void* params, const std::function<CUresult()>& body) {
    auto injected = impl_->enter(function);
    auto& ts = impl_->thread();
    CUcontext ctx = ts.stack.empty() ? nullptr : ts.stack.back();
    const uint32_t corr = impl_->newCorrelation();
    return impl_->apiCall<CUresult>(CUPTI_CB_DOMAIN_DRIVER_API, cbid, function, params, nullptr,
                                    ctx, corr, [&]() -> CUresult {
                                        if (injected) return CUresult(*injected);
                                        return body();
                                    });
}

int SimulatedDevice::threadDevice() { return impl_->currentDevice(); }

CUcontext SimulatedDevice::threadContext() {
    auto& ts = impl_->thread();
    return ts.stack.empty() ? nullptr : ts.stack.back();
}

void SimulatedDevice::noteCall(const char* function) { (void)impl_->enter(function); }

}  // namespace vexol::sim
