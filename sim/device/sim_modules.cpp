// Module loads on the simulated device: the resource callbacks and the
// device's copy of the module bytes.

#include "sim/device/simulated_device.h"

#include <algorithm>
#include <cstring>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

// =============================================================== modules

SimModule SimulatedDevice::loadModule(std::vector<uint8_t> cubin) {
    // The injected result is fetched here but applied inside the call body, so a scripted failure
    // still goes through apiCall with its own correlation id.
    auto injected = impl_->enter("cuModuleLoadData");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    SimModule result;
    CUmodule handle = nullptr;
    // Taken before the vector is moved into the module record. The move hands over the heap
    // buffer, so this pointer still refers to the same bytes after a successful load.
    const uint8_t* image = cubin.data();
    // params carries the address of handle, so anything that reads it after the body has run sees
    // the new module.
    cuModuleLoadData_params params{&handle, image};
    CUpti_ModuleResourceData resource{};
    const CUresult status = impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuModuleLoadData, "cuModuleLoadData",
        &params, nullptr, ctx, corr, [&]() -> CUresult {
            // All three refusals return before anything is registered, so a failed load uses up no
            // module id and leaves result in its default state.
            if (injected) return CUresult(*injected);
            if (!ctx) return CUDA_ERROR_NO_DEVICE;
            if (cubin.empty()) return CUDA_ERROR_INVALID_IMAGE;
            std::lock_guard lock(impl_->mu);
            auto m = std::make_unique<Impl::Module>();
            m->id = impl_->nextModuleId++;
            // Must come before the move below, which empties cubin.
            m->crc = cubinCrc(cubin.data(), cubin.size());
            m->bytes = std::move(cubin);
            m->ctx = ctx;
            // The handle is the heap address of the record, and the map is keyed by that address,
            // so later calls can find the module from its handle alone.
            handle = reinterpret_cast<CUmodule>(m.get());
            result = SimModule{handle, m->id, m->crc};
            resource.moduleId = m->id;
            resource.cubinSize = m->bytes.size();
            resource.pCubin = reinterpret_cast<const char*>(m->bytes.data());
            // emplace takes ownership only once its arguments are evaluated, so m.get() still
            // yields the address here.
            impl_->modules.emplace(key(m.get()), std::move(m));
            return CUDA_SUCCESS;
        });
    // The module's bytes live in the module record until unloadModule, and
    // unloading runs on the application's thread, so the pointer is stable
    // for the duration of the callback.
    if (status == CUDA_SUCCESS)
        impl_->fireResource(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, nullptr, &resource);
    return result;
}

void SimulatedDevice::moduleProfiled(const SimModule& module) {
    impl_->enter("simModuleProfiled");
    CUpti_ModuleResourceData resource{};
    CUcontext ctx = nullptr;
    {
        // The fields are copied out under mu and the callback fires after its release, so
        // subscribers do not run with the lock held.
        std::lock_guard lock(impl_->mu);
        auto it = impl_->modules.find(key(module.handle));
        // A handle that is not loaded fires no callback.
        if (it == impl_->modules.end()) return;
        resource.moduleId = it->second->id;
        resource.cubinSize = it->second->bytes.size();
        resource.pCubin = reinterpret_cast<const char*>(it->second->bytes.data());
        ctx = it->second->ctx;
    }
    impl_->fireResource(CUPTI_CBID_RESOURCE_MODULE_PROFILED, ctx, nullptr, &resource);
}

void SimulatedDevice::unloadModule(const SimModule& module) {
    auto injected = impl_->enter("cuModuleUnload");
    const uint32_t corr = impl_->newCorrelation();
    cuModuleUnload_params params{module.handle};
    CUcontext ctx = nullptr;
    // Declared outside the call body so that the module's bytes outlive the unload callback; they
    // are freed when this function returns.
    std::unique_ptr<Impl::Module> doomed;
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->modules.find(key(module.handle));
        // This first lookup just finds the context for apiCall. An unknown handle leaves it null,
        // and the body then reports the invalid handle.
        if (it != impl_->modules.end()) ctx = it->second->ctx;
    }
    impl_->apiCall<CUresult>(
        CUPTI_CB_DOMAIN_DRIVER_API, CUPTI_DRIVER_TRACE_CBID_cuModuleUnload, "cuModuleUnload",
        &params, nullptr, ctx, corr, [&]() -> CUresult {
            // An injected failure leaves the module loaded and fires no unload callback.
            if (injected) return CUresult(*injected);
            CUpti_ModuleResourceData resource{};
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->modules.find(key(module.handle));
                if (it == impl_->modules.end()) return CUDA_ERROR_INVALID_HANDLE;
                resource.moduleId = it->second->id;
                resource.cubinSize = it->second->bytes.size();
                resource.pCubin = reinterpret_cast<const char*>(it->second->bytes.data());
                // Ownership moves out before the erase, so the map no longer knows the handle
                // while pCubin still points at live bytes.
                doomed = std::move(it->second);
                impl_->modules.erase(it);
            }
            impl_->fireResource(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, ctx, nullptr, &resource);
            return CUDA_SUCCESS;
        });
}

}  // namespace vexol::sim
