// Push/pop throughput of the activity ring with 1, 2 and 4 producers and one
// consumer, beside a mutex-protected std::deque of the same records and, when
// Boost is available, boost::lockfree::queue (which only takes trivially
// copyable values, so it carries the record without its string).
//
// Each benchmark iteration moves kBatch records per producer through the
// queue; items/s counts records that went through (refused pushes are
// retried, so every queue moves the same work).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/ring_buffer.h"

#if __has_include(<boost/lockfree/queue.hpp>)
#include <boost/lockfree/queue.hpp>
#define VEXOL_BENCH_HAVE_BOOST 1
#endif

namespace {

using vexol::ActivityRecord;

constexpr int kBatch = 20000;

ActivityRecord sampleRecord() {
    ActivityRecord r;
    r.type = vexol::TraceType::Kernel;
    r.name_id = vexol::NameTable::instance().intern("void gemm_kernel<float, 128, 128>(float const*, float const*, float*)");
    r.grid_x = 256;
    r.block_x = 128;
    r.has_details = true;
    return r;
}

// The record without its string: what a trivially-copyable queue can carry.
struct PlainRecord {
    unsigned char bytes[sizeof(ActivityRecord) - sizeof(std::string)];
};
static_assert(std::is_trivially_copyable_v<PlainRecord>);

struct RingQueue {
    std::unique_ptr<vexol::RingBuffer<ActivityRecord, 1024>> ring =
        std::make_unique<vexol::RingBuffer<ActivityRecord, 1024>>();
    ActivityRecord item = sampleRecord();
    ActivityRecord out;
    bool push() { return ring->push(item); }
    bool pop() { return ring->pop(out); }
};

struct MutexDequeQueue {
    std::mutex mutex;
    std::deque<ActivityRecord> queue;
    ActivityRecord item = sampleRecord();
    ActivityRecord out;
    bool push() {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.size() >= 1024) return false;  // same bound as the ring
        queue.push_back(item);
        return true;
    }
    bool pop() {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return false;
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }
};

#ifdef VEXOL_BENCH_HAVE_BOOST
struct BoostLockfreeQueue {
    boost::lockfree::queue<PlainRecord, boost::lockfree::capacity<1024>> queue;
    PlainRecord item{};
    PlainRecord out{};
    bool push() { return queue.bounded_push(item); }
    bool pop() { return queue.pop(out); }
};
#endif

// One consumer (the benchmark thread) against `producers` pushing threads.
template <typename Queue>
void BM_PushPop(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    Queue q;
    int64_t moved = 0;
    for (auto _ : state) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                while (!go.load(std::memory_order_acquire)) {
                }
                for (int i = 0; i < kBatch; ++i) {
                    while (!q.push()) std::this_thread::yield();
                }
            });
        }
        go.store(true, std::memory_order_release);
        const int64_t want = int64_t{kBatch} * producers;
        for (int64_t got = 0; got < want;) {
            if (q.pop()) {
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
        for (auto& t : threads) t.join();
        moved += want;
    }
    state.SetItemsProcessed(moved);
}

// Cost of one uncontended push followed by one pop, single thread.
template <typename Queue>
void BM_PushPopUncontended(benchmark::State& state) {
    Queue q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(q.push());
        benchmark::DoNotOptimize(q.pop());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_PushPopUncontended, RingQueue);
BENCHMARK_TEMPLATE(BM_PushPopUncontended, MutexDequeQueue);
BENCHMARK_TEMPLATE(BM_PushPop, RingQueue)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PushPop, MutexDequeQueue)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef VEXOL_BENCH_HAVE_BOOST
BENCHMARK_TEMPLATE(BM_PushPopUncontended, BoostLockfreeQueue);
BENCHMARK_TEMPLATE(BM_PushPop, BoostLockfreeQueue)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
