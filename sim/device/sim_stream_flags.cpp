// Streams and events beyond the basic calls: creation flags and priorities,
// queries, waits between streams and event synchronisation.

#include "sim/device/simulated_device.h"

#include <algorithm>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

// The new stream's handle is the address of its heap object. The streams map owns that object
// through a unique_ptr, so the address stays valid while the map itself changes.
cudaError_t SimulatedDevice::streamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
    cudaStreamCreateWithFlags_v5000_params params{stream, flags};
    return runtimeCall(
        "cudaStreamCreateWithFlags", CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreateWithFlags_v5000,
        &params, [&]() -> cudaError_t {
            // Any bit other than cudaStreamNonBlocking is refused: flags 3 leaves 2 after masking,
            // which is an invalid value.
            if (!stream || (flags & ~unsigned(cudaStreamNonBlocking)) != 0)
                return cudaErrorInvalidValue;
            const int device = impl_->currentDevice();
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            std::lock_guard lock(impl_->mu);
            auto s = std::make_unique<Impl::Stream>();
            s->device = device;
            // The counter is advanced under impl_->mu, so streams created at the same time from
            // several threads get different ids.
            s->id = impl_->nextStreamId++;
            s->nonBlocking = (flags & cudaStreamNonBlocking) != 0;
            *stream = reinterpret_cast<cudaStream_t>(s.get());
            // std::move is only a cast here. The pointer leaves s inside emplace, after both
            // arguments have been evaluated, so s.get() still yields the address for the key.
            impl_->streams.emplace(key(s.get()), std::move(s));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::streamCreateWithPriority(cudaStream_t* stream, unsigned flags,
                                                      int priority) {
    // The parameter block carries the priority as requested. For a request of -9 the block shows
    // -9, while the stream stores -5.
    cudaStreamCreateWithPriority_v5050_params params{stream, flags, priority};
    return runtimeCall(
        "cudaStreamCreateWithPriority", CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreateWithPriority_v5050,
        &params, [&]() -> cudaError_t {
            if (!stream || (flags & ~unsigned(cudaStreamNonBlocking)) != 0)
                return cudaErrorInvalidValue;
            const int device = impl_->currentDevice();
            if (!impl_->validDevice(device)) return cudaErrorNoDevice;
            std::lock_guard lock(impl_->mu);
            auto s = std::make_unique<Impl::Stream>();
            s->device = device;
            s->id = impl_->nextStreamId++;
            s->nonBlocking = (flags & cudaStreamNonBlocking) != 0;
            // Priorities outside the device's range [-5, 0] are clamped, as CUDA does.
            s->priority = std::clamp(priority, -5, 0);
            *stream = reinterpret_cast<cudaStream_t>(s.get());
            impl_->streams.emplace(key(s.get()), std::move(s));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::streamQuery(cudaStream_t stream) {
    cudaStreamQuery_v3020_params params{stream};
    return runtimeCall("cudaStreamQuery", CUPTI_RUNTIME_TRACE_CBID_cudaStreamQuery_v3020, &params,
                       [&]() -> cudaError_t {
                           // findStreamLocked takes the current device along with the handle, so
                           // the device is read before the lock is taken.
                           const int device = impl_->currentDevice();
                           std::lock_guard lock(impl_->mu);
                           auto* s = impl_->findStreamLocked(stream, device);
                           if (!s) return cudaErrorInvalidResourceHandle;
                           // Parked work on a held stream has not been given a time, so the clock
                           // comparison below cannot speak for it. A held stream with nothing
                           // parked goes on to that comparison.
                           if (s->held && !s->parked.empty()) return cudaErrorNotReady;
                           // Reaching the ready time exactly already counts as finished.
                           return impl_->now() < impl_->readyTimeLocked(*s) ? cudaErrorNotReady
                                                                            : cudaSuccess;
                       });
}

cudaError_t SimulatedDevice::streamWaitEvent(cudaStream_t stream, cudaEvent_t event,
                                             unsigned flags) {
    cudaStreamWaitEvent_v3020_params params{stream, event, flags};
    return runtimeCall(
        "cudaStreamWaitEvent", CUPTI_RUNTIME_TRACE_CBID_cudaStreamWaitEvent_v3020, &params,
        [&]() -> cudaError_t {
            if ((flags & ~unsigned(cudaEventWaitExternal)) != 0) return cudaErrorInvalidValue;
            const int device = impl_->currentDevice();
            std::lock_guard lock(impl_->mu);
            auto* s = impl_->findStreamLocked(stream, device);
            auto it = impl_->events.find(key(event));
            if (!s || it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            const auto& e = *it->second;
            if (!e.recorded) return cudaSuccess;  // nothing to wait for
            // A zero-length mark that cannot start before the event: the
            // stream's later work queues behind it. (An event parked on a
            // held stream has no time yet; the wait then orders nothing.)
            Impl::Work mark;
            // With an event time of 5000 on a stream that is free at 2000, the mark lands at 5000
            // and later work follows it. A value of 0 sets no lower bound.
            mark.notBefore = e.parked ? 0 : e.time;
            // The function that scheduleLocked returns can be ignored, because the mark has no
            // emit of its own and so writes no record.
            impl_->scheduleLocked(*s, std::move(mark));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventCreateWithFlags(cudaEvent_t* event, unsigned flags) {
    cudaEventCreateWithFlags_v3020_params params{event, flags};
    return runtimeCall(
        "cudaEventCreateWithFlags", CUPTI_RUNTIME_TRACE_CBID_cudaEventCreateWithFlags_v3020, &params,
        [&]() -> cudaError_t {
            // Bits outside this mask are rejected. The second test then refuses
            // cudaEventInterprocess on its own and accepts it only together with
            // cudaEventDisableTiming.
            constexpr unsigned kKnown =
                cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
            if (!event || (flags & ~kKnown) != 0) return cudaErrorInvalidValue;
            // Interprocess events must not time (cuda_runtime_api.h).
            if ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming))
                return cudaErrorInvalidValue;
            std::lock_guard lock(impl_->mu);
            auto e = std::make_unique<Impl::Event>();
            e->flags = flags;
            *event = reinterpret_cast<cudaEvent_t>(e.get());
            impl_->events.emplace(key(e.get()), std::move(e));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventSynchronize(cudaEvent_t event) {
    cudaEventSynchronize_v3020_params params{event};
    return runtimeCall("cudaEventSynchronize", CUPTI_RUNTIME_TRACE_CBID_cudaEventSynchronize_v3020,
                       &params, [&]() -> cudaError_t {
                           // The event's time is copied out so that the wait happens with
                           // impl_->mu released. Waiting inside the block would stall other
                           // threads that need the lock, and after the block the event reference
                           // must not be used.
                           uint64_t until = 0;
                           {
                               std::lock_guard lock(impl_->mu);
                               auto it = impl_->events.find(key(event));
                               if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
                               const auto& e = *it->second;
                               // An event that was never recorded counts as complete, as it does
                               // in streamWaitEvent.
                               if (!e.recorded) return cudaSuccess;
                               // Work parked on a held stream never ends by itself.
                               if (e.parked) return cudaErrorNotReady;
                               until = e.time;
                           }
                           impl_->waitUntil(until);
                           return cudaSuccess;
                       });
}

}  // namespace vexol::sim
