// Host functions enqueued on streams (cudaLaunchHostFunc,
// cudaStreamAddCallback). CUDA runs them on a thread of its own once the
// stream's earlier work has ended; here one host-work thread runs them in
// enqueue order, each after the GPU time its stream's earlier work ends.

#include "sim/device/simulated_device.h"

#include "sim/device/sim_device_impl.h"

namespace vexol::sim {
namespace {

// Set on the host-work thread: waiting there for host work would deadlock.
thread_local const void* tl_hostWorkOf = nullptr;

}  // namespace

// Stops the worker and waits for it. A function already taken from the queue is finished first,
// while those still queued are dropped, because the loop tests stop before it takes the next item.
SimulatedDevice::Impl::HostWork::~HostWork() {
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
}

// Resolves the stream and its ready time under the device mutex, then lets it go before
// pushHostWork takes the queue's own, so the two are never nested here.
cudaError_t SimulatedDevice::Impl::enqueueHostWork(cudaStream_t stream, std::function<void()> fn) {
    const int device = currentDevice();
    uint64_t readyAt = 0;
    {
        std::lock_guard lock(mu);
        auto* s = findStreamLocked(stream, device);
        if (!s) return cudaErrorInvalidResourceHandle;
        readyAt = readyTimeLocked(*s);
    }
    pushHostWork(readyAt, std::move(fn));
    return cudaSuccess;
}

void SimulatedDevice::Impl::pushHostWork(uint64_t readyAt, std::function<void()> fn) {
    Impl& impl = *this;
    // The worker is started by the first host function, so a device that never enqueues one has no
    // extra thread. Later calls skip the block.
    std::call_once(impl.hostWorkOnce, [&impl] {
        impl.hostWork = std::make_unique<HostWork>();
        auto* hw = impl.hostWork.get();
        hw->thread = std::thread([&impl, hw] {
            tl_hostWorkOf = hw;
            std::unique_lock lock(hw->mu);
            for (;;) {
                hw->cv.wait(lock, [hw] { return hw->stop || !hw->queue.empty(); });
                if (hw->stop) return;
                auto item = std::move(hw->queue.front());
                hw->queue.pop_front();
                // Unlocked while waiting and running, so other threads can enqueue meanwhile and
                // the function itself may enqueue more host work without deadlocking on this
                // mutex.
                lock.unlock();
                impl.waitUntil(item.readyAt);
                item.fn();
                lock.lock();
                // Counted only after the function has returned, so a waiter that sees the count
                // knows the work is done, not merely started.
                ++hw->finished;
                hw->cv.notify_all();
            }
        });
        // The release store pairs with the acquire load in waitHostWork, which can then use the
        // object without going through call_once.
        impl.hostWorkReady.store(hw, std::memory_order_release);
    });
    auto* hw = impl.hostWork.get();
    {
        std::lock_guard lock(hw->mu);
        hw->queue.push_back({readyAt, std::move(fn)});
        // Raised under the same lock as the push, so the count always matches what has entered the
        // queue.
        ++hw->enqueued;
    }
    hw->cv.notify_all();
}

cudaError_t SimulatedDevice::launchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
    cudaLaunchHostFunc_v10000_params params{stream, fn, userData};
    return runtimeCall("cudaLaunchHostFunc", CUPTI_RUNTIME_TRACE_CBID_cudaLaunchHostFunc_v10000,
                       &params, [&]() -> cudaError_t {
                           if (!fn) return cudaErrorInvalidValue;
                           return impl_->enqueueHostWork(stream, [fn, userData] { fn(userData); });
                       });
}

cudaError_t SimulatedDevice::streamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback,
                                               void* userData, unsigned flags) {
    cudaStreamAddCallback_v5000_params params{stream, callback, userData, flags};
    return runtimeCall("cudaStreamAddCallback", CUPTI_RUNTIME_TRACE_CBID_cudaStreamAddCallback_v5000,
                       &params, [&]() -> cudaError_t {
                           // "flags: Reserved for future use, must be 0".
                           if (!callback || flags != 0) return cudaErrorInvalidValue;
                           return impl_->enqueueHostWork(stream, [callback, stream, userData] {
                               callback(stream, cudaSuccess, userData);
                           });
                       });
}

// Waits for the work enqueued up to now, not for later arrivals. With 5 enqueued and 3 finished it
// returns once finished reaches 5, and since the queue is first in, first out, those are the first
// five. It returns at once if no worker was ever started.
void SimulatedDevice::waitHostWork() {
    auto* hw = impl_->hostWorkReady.load(std::memory_order_acquire);
    if (hw == nullptr || tl_hostWorkOf == hw) return;
    std::unique_lock lock(hw->mu);
    const uint64_t target = hw->enqueued;
    hw->cv.wait(lock, [hw, target] { return hw->stop || hw->finished >= target; });
}

}  // namespace vexol::sim
