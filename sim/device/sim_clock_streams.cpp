// The simulated device's GPU clock, its streams (one timeline each) and its
// events.

#include "sim/device/simulated_device.h"

#include <algorithm>
#include <cstring>

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {

// ================================================================= clock

uint64_t SimTimeline::now() const {
    // Base plus skew is the whole time in manual mode, so that clock stands still until
    // advanceClock or waitUntil moves the skew. With base 1000 and skew 50 it reads 1050; in
    // real-time mode, 200 ns after t0, it reads 1250.
    uint64_t t = clockBaseNs + skewNs.load(std::memory_order_acquire);
    if (clockMode == ClockMode::RealTime) {
        t += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count());
    }
    return t;
}

// Manual mode does not block: it moves the clock to the requested time. Real-time mode sleeps the
// calling thread. Call it without mu, or other threads could not use the device during the sleep.
void SimulatedDevice::Impl::waitUntil(uint64_t gpuTime) {
    if (opts.clock == ClockMode::Manual) {
        // The target is a skew, relative to the base: for base 1000 and time 1500 it is 500. A
        // time at or before the base gives 0 rather than wrapping around.
        const uint64_t target = gpuTime > opts.clockBaseNs ? gpuTime - opts.clockBaseNs : 0;
        uint64_t cur = skewNs.load();
        // The skew only ever rises here. A failed exchange reloads cur, so if another thread has
        // meanwhile advanced past the target the loop ends and that advance is kept.
        while (cur < target && !skewNs.compare_exchange_weak(cur, target)) {
        }
        // The worker has to look at the clock again, as records may have ended by the new time.
        clockMoved();
        return;
    }
    // The clock is read again after each sleep, and the loop condition keeps gpuTime - t from
    // wrapping.
    for (uint64_t t = now(); t < gpuTime; t = now())
        std::this_thread::sleep_for(std::chrono::nanoseconds(gpuTime - t));
}

uint64_t SimulatedDevice::gpuNow() const { return impl_->now(); }

// Works in both modes, since now() adds the skew to real time as well.
void SimulatedDevice::advanceClock(uint64_t ns) {
    impl_->skewNs.fetch_add(ns);
    impl_->clockMoved();
}

// ================================================================ streams

SimTimeline::Stream* SimTimeline::findStreamLocked(cudaStream_t stream, int device) {
    // cudaStreamLegacy (0x1) and cudaStreamPerThread (0x2) act as the
    // device's default stream here.
    if (stream == nullptr || key(stream) == 0x1 || key(stream) == 0x2) {
        // The device argument matters only for these default handles; any other handle is looked
        // up by address, whatever device its stream belongs to.
        if (!validDevice(device)) return nullptr;
        return defaultStreams[size_t(device)].get();
    }
    auto it = streams.find(key(stream));
    // The pointer is good only while mu is held, because streamDestroy may erase the stream
    // afterwards.
    return it == streams.end() ? nullptr : it->second.get();
}

// Earliest time new work on s may start as far as stream order goes; the current time is not
// considered. With tails of 100 for the default stream, 300 for a blocking stream and 900 for a
// non-blocking one, the results are 300, 300 and 900.
uint64_t SimTimeline::readyTimeLocked(const Stream& s) const {
    uint64_t ready = s.tail;
    if (s.isDefault) {
        // The legacy default stream waits for every blocking stream of its device.
        for (auto& [k, other] : streams)
            if (other->device == s.device && !other->held && !other->nonBlocking)
                ready = std::max(ready, other->tail);
    } else if (!s.nonBlocking) {
        // A blocking stream waits for the default stream but not for its blocking siblings; a
        // non-blocking stream looks at its own tail alone.
        ready = std::max(ready, defaultStreams[size_t(s.device)]->tail);
    }
    return ready;
}

// Caller holds mu. Gives the work its place on the timeline, or parks it if the stream is held. A
// returned function reports the final times and is to be run after mu is released; it is empty
// when there is nothing to report yet.
std::function<void()> SimTimeline::scheduleLocked(Stream& s, Work work) {
    if (s.held) {
        if (work.event) {
            // Events are looked up by key rather than held by pointer, so an event destroyed while
            // its work is parked is simply not found.
            auto it = events.find(work.event);
            if (it != events.end()) it->second->parked = true;
        }
        s.parked.push_back(std::move(work));
        return {};
    }
    // With now 1000, a ready time of 1500 and a duration of 200, the work runs from 1500 to 1700,
    // and the next work on this stream starts no earlier than 1700.
    uint64_t start = std::max({now(), readyTimeLocked(s), work.notBefore});
    // Serialized work also waits for non-blocking streams, which readyTimeLocked leaves out. Held
    // streams are still skipped.
    if (work.serialize) {
        start = std::max(start, defaultStreams[size_t(s.device)]->tail);
        for (auto& [k, other] : streams)
            if (other->device == s.device && !other->held) start = std::max(start, other->tail);
    }
    const uint64_t end = start + work.duration;
    s.tail = end;
    if (work.duration != 0) noteWorkLocked(s.device, work, start, end);
    if (work.event) {
        auto it = events.find(work.event);
        if (it != events.end()) {
            it->second->parked = false;
            // Recording an event again overwrites its time, so the latest record counts.
            it->second->time = end;
        }
    }
    if (!work.emit) return {};
    return [emit = std::move(work.emit), start, end] { emit(start, end); };
}

cudaError_t SimulatedDevice::streamCreate(cudaStream_t* stream) {
    auto injected = impl_->enter("cudaStreamCreate");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaStreamCreate_v3020_params params{stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamCreate_v3020,
        "cudaStreamCreate", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            // An injected status is returned from inside apiCall, so the call is still reported to
            // the subscriber while the stream is never created.
            if (injected) return cudaError_t(*injected);
            if (!stream) return cudaErrorInvalidValue;
            if (!ctx) return cudaErrorNoDevice;
            std::lock_guard lock(impl_->mu);
            auto s = std::make_unique<Impl::Stream>();
            s->device = device;
            s->id = impl_->nextStreamId++;
            *stream = reinterpret_cast<cudaStream_t>(s.get());
            // The key is computed before emplace runs and std::move is only a cast, so s.get()
            // still sees the pointer.
            impl_->streams.emplace(key(s.get()), std::move(s));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::streamDestroy(cudaStream_t stream) {
    auto injected = impl_->enter("cudaStreamDestroy");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    cudaStreamDestroy_v5050_params params{stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamDestroy_v5050,
        "cudaStreamDestroy", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::vector<std::function<void()>> emits;
            {
                std::lock_guard lock(impl_->mu);
                auto it = impl_->streams.find(key(stream));
                // Default streams are not in this map, so null and the special handles are refused
                // here.
                if (it == impl_->streams.end()) return cudaErrorInvalidResourceHandle;
                // Destroying a held stream lets its parked work run first,
                // as CUDA completes pending work of a destroyed stream.
                auto& s = *it->second;
                // Must be cleared before the loop, otherwise scheduleLocked would park the work
                // again.
                s.held = false;
                auto parked = std::move(s.parked);
                for (auto& w : parked)
                    if (auto e = impl_->scheduleLocked(s, std::move(w))) emits.push_back(std::move(e));
                // Keep the tail for the default stream's ordering, then drop.
                auto& def = *impl_->defaultStreams[size_t(s.device)];
                // With a stream tail of 900 and a default tail of 400 the default tail becomes
                // 900, so later default or blocking work still waits for what the destroyed stream
                // had pending.
                def.tail = std::max(def.tail, s.tail);
                impl_->streams.erase(it);
            }
            // Run only after mu is released, in the order the work was scheduled.
            for (auto& e : emits) e();
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::streamSynchronize(cudaStream_t stream) {
    auto injected = impl_->enter("cudaStreamSynchronize");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaStreamSynchronize_v3020_params params{stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaStreamSynchronize_v3020,
        "cudaStreamSynchronize", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            uint64_t until;
            {
                std::lock_guard lock(impl_->mu);
                auto* s = impl_->findStreamLocked(stream, device);
                if (!s) return cudaErrorInvalidResourceHandle;
                if (s->held) return cudaErrorNotReady;  // a held stream never drains
                // Fixed under mu but waited for without it: other threads can go on scheduling,
                // and work they add later does not prolong this wait.
                until = impl_->readyTimeLocked(*s);
            }
            impl_->waitUntil(until);
            return cudaSuccess;
        });
}

// Work scheduled earlier keeps its times; only later work is parked. An unknown stream is ignored.
void SimulatedDevice::holdStream(cudaStream_t stream) {
    impl_->enter("simHoldStream");
    const int device = impl_->currentDevice();
    std::lock_guard lock(impl_->mu);
    if (auto* s = impl_->findStreamLocked(stream, device)) s->held = true;
}

void SimulatedDevice::releaseStream(cudaStream_t stream) {
    impl_->enter("simReleaseStream");
    const int device = impl_->currentDevice();
    std::vector<std::function<void()>> emits;
    {
        std::lock_guard lock(impl_->mu);
        auto* s = impl_->findStreamLocked(stream, device);
        // Releasing a stream that is not held does nothing, so a repeated release is harmless.
        if (!s || !s->held) return;
        s->held = false;
        // Parked work gets its times now, in the order it was submitted. Released at 5000 on an
        // idle stream, works of 100 and 200 run from 5000 to 5100 and from 5100 to 5300.
        auto parked = std::move(s->parked);
        s->parked.clear();
        for (auto& w : parked)
            if (auto e = impl_->scheduleLocked(*s, std::move(w))) emits.push_back(std::move(e));
    }
    for (auto& e : emits) e();
}

uint32_t SimulatedDevice::streamId(cudaStream_t stream) const {
    const int device = impl_->currentDevice();
    std::lock_guard lock(impl_->mu);
    auto* s = impl_->findStreamLocked(stream, device);
    // 0 stands for an unknown stream.
    return s ? s->id : 0;
}

// ================================================================ events

cudaError_t SimulatedDevice::eventCreate(cudaEvent_t* event) {
    auto injected = impl_->enter("cudaEventCreate");
    CUcontext ctx = impl_->runtimeContext();
    const uint32_t corr = impl_->newCorrelation();
    cudaEventCreate_v3020_params params{event};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventCreate_v3020,
        "cudaEventCreate", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!event) return cudaErrorInvalidValue;
            if (!ctx) return cudaErrorNoDevice;
            std::lock_guard lock(impl_->mu);
            auto e = std::make_unique<Impl::Event>();
            *event = reinterpret_cast<cudaEvent_t>(e.get());
            impl_->events.emplace(key(e.get()), std::move(e));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventRecord(cudaEvent_t event, cudaStream_t stream) {
    auto injected = impl_->enter("cudaEventRecord");
    CUcontext ctx = impl_->runtimeContext();
    const int device = impl_->currentDevice();
    const uint32_t corr = impl_->newCorrelation();
    cudaEventRecord_v3020_params params{event, stream};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventRecord_v3020,
        "cudaEventRecord", &params, nullptr, ctx, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            auto it = impl_->events.find(key(event));
            if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            auto* s = impl_->findStreamLocked(stream, device);
            if (!s) return cudaErrorInvalidResourceHandle;
            // Set only after both lookups succeed, so a failed record leaves the event as it was.
            // It is set even when the stream is held; the parked flag then keeps the event from
            // looking finished.
            it->second->recorded = true;
            Impl::Work mark;
            mark.event = key(event);
            impl_->scheduleLocked(*s, std::move(mark));
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventQuery(cudaEvent_t event) {
    auto injected = impl_->enter("cudaEventQuery");
    const uint32_t corr = impl_->newCorrelation();
    cudaEventQuery_v3020_params params{event};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventQuery_v3020,
        "cudaEventQuery", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            auto it = impl_->events.find(key(event));
            if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            const auto& e = *it->second;
            // An event that was never recorded counts as complete, as in CUDA.
            if (!e.recorded) return cudaSuccess;
            if (e.parked || impl_->now() < e.time) return cudaErrorNotReady;
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    auto injected = impl_->enter("cudaEventElapsedTime");
    const uint32_t corr = impl_->newCorrelation();
    cudaEventElapsedTime_v12080_params params{ms, start, end};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventElapsedTime_v12080,
        "cudaEventElapsedTime", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            if (!ms) return cudaErrorInvalidValue;
            std::lock_guard lock(impl_->mu);
            auto a = impl_->events.find(key(start));
            auto b = impl_->events.find(key(end));
            if (a == impl_->events.end() || b == impl_->events.end())
                return cudaErrorInvalidResourceHandle;
            const auto& ea = *a->second;
            const auto& eb = *b->second;
            if (!ea.recorded || !eb.recorded) return cudaErrorInvalidResourceHandle;
            if ((ea.flags | eb.flags) & cudaEventDisableTiming) return cudaErrorInvalidResourceHandle;
            // One reading of the clock serves both comparisons, so the two events are judged at
            // the same moment.
            const uint64_t t = impl_->now();
            // Past this check both times are final. Times of 1,000,000 and 3,500,000 ns give 2.5
            // ms, and because the subtraction is done in double, an end before the start gives a
            // negative result instead of wrapping.
            if (ea.parked || eb.parked || t < ea.time || t < eb.time) return cudaErrorNotReady;
            *ms = float((double(eb.time) - double(ea.time)) / 1e6);
            return cudaSuccess;
        });
}

cudaError_t SimulatedDevice::eventDestroy(cudaEvent_t event) {
    auto injected = impl_->enter("cudaEventDestroy");
    const uint32_t corr = impl_->newCorrelation();
    cudaEventDestroy_v3020_params params{event};
    return impl_->apiCall<cudaError_t>(
        CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaEventDestroy_v3020,
        "cudaEventDestroy", &params, nullptr, nullptr, corr, [&]() -> cudaError_t {
            if (injected) return cudaError_t(*injected);
            std::lock_guard lock(impl_->mu);
            auto it = impl_->events.find(key(event));
            if (it == impl_->events.end()) return cudaErrorInvalidResourceHandle;
            // A mark for this event may still be parked on a held stream; scheduleLocked tolerates
            // the missing entry when it runs.
            impl_->events.erase(it);
            return cudaSuccess;
        });
}

// Counts events created and not yet destroyed, whether recorded or not.
size_t SimulatedDevice::liveEvents() const {
    std::lock_guard lock(impl_->mu);
    return impl_->events.size();
}

}  // namespace vexol::sim
