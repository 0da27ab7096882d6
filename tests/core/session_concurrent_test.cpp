// Many threads open scopes, measure ranges and push synthetic activity
// records while the collector runs; after shutdown every accepted record is in
// the log exactly once and the drops account for the rest.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "core/ring_buffer.h"
#include "core/vexol.h"
#include "support/fake_platform.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// CUDA events as plain numbered handles that are always complete.
class EventPlatform : public testing::FakePlatform {
public:
    std::atomic<uintptr_t> next{1};
    std::atomic<int64_t> live{0};

    cudaError_t eventCreate(cudaEvent_t* e) override {
        *e = reinterpret_cast<cudaEvent_t>(next.fetch_add(1));
        live.fetch_add(1);
        return cudaSuccess;
    }
    cudaError_t eventRecord(cudaEvent_t, cudaStream_t) override { return cudaSuccess; }
    cudaError_t eventQuery(cudaEvent_t) override { return cudaSuccess; }
    cudaError_t eventElapsedTime(float* ms, cudaEvent_t, cudaEvent_t) override {
        *ms = 0.25f;
        return cudaSuccess;
    }
    cudaError_t eventDestroy(cudaEvent_t) override {
        live.fetch_sub(1);
        return cudaSuccess;
    }
};

TEST(SessionConcurrentTest, EveryAcceptedRecordIsWrittenExactlyOnce) {
    EventPlatform gpu;
    platform::setPlatform(&gpu);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("stress.log");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));
    const uint64_t dropsBefore = g_monitorBuffer.dropped();

    constexpr int kThreads = 4;
    constexpr int kIterations = 300;
    constexpr int kSyntheticPerIteration = 4;
    constexpr int kBurst = 3000;
    std::atomic<int> syntheticAccepted{0};
    std::vector<std::set<uint32_t>> acceptedIds(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                const std::string tag = std::to_string(t) + "_" + std::to_string(i);
                ScopedMonitor scope("s" + tag);
                Monitor::PushRange(("r" + tag).c_str());
                for (int k = 0; k < kSyntheticPerIteration; ++k) {
                    ActivityRecord r;
                    r.type = (k % 2 == 0) ? TraceType::Memset : TraceType::Memcpy;
                    r.corr_id = static_cast<uint32_t>(t * 1'000'000 + i * kSyntheticPerIteration + k);
                    r.copy_kind = 1;
                    if (g_monitorBuffer.push(r)) {
                        acceptedIds[t].insert(r.corr_id);
                        syntheticAccepted.fetch_add(1);
                    }
                }
                Monitor::PopRange();
            }
            // A burst faster than the collector writes: some pushes are refused.
            for (int b = 0; b < kBurst; ++b) {
                ActivityRecord r;
                r.type = TraceType::Memset;
                r.corr_id = static_cast<uint32_t>(t * 1'000'000 + 500'000 + b);
                if (g_monitorBuffer.push(r)) {
                    acceptedIds[t].insert(r.corr_id);
                    syntheticAccepted.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    shutdown();
    platform::setPlatform(nullptr);

    const uint64_t dropped = g_monitorBuffer.dropped() - dropsBefore;
    ::testing::Test::RecordProperty("dropped", std::to_string(dropped));
    const int pushed = kThreads * (kIterations * (1 + kSyntheticPerIteration) + kBurst);

    std::set<uint32_t> written;
    int duplicates = 0;
    const test::ChannelFiles files(dir.file("stress"));
    for (const auto& l : test::readLines(files.device)) {
        ASSERT_TRUE(test::isValidJsonObject(l)) << l;
        const auto type = str(l, "type");
        if (type != "memset_event" && type != "memcpy_event") continue;
        if (!written.insert(static_cast<uint32_t>(num(l, "corr_id"))).second) ++duplicates;
    }
    std::set<uint32_t> accepted;
    for (const auto& ids : acceptedIds) accepted.insert(ids.begin(), ids.end());
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(written, accepted);

    // name -> {begins, ends}
    std::map<std::string, std::pair<int, int>> scopes;
    for (const auto& l : test::readLines(files.scope)) {
        ASSERT_TRUE(test::isValidJsonObject(l)) << l;
        const auto type = str(l, "type");
        if (type == "scope_begin") ++scopes[str(l, "name")].first;
        if (type == "scope_end") ++scopes[str(l, "name")].second;
    }
    int rangePairs = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kIterations; ++i) {
            const std::string tag = std::to_string(t) + "_" + std::to_string(i);
            const auto s = scopes["s" + tag];
            EXPECT_EQ(s, std::make_pair(1, 1)) << tag;  // scopes are written directly
            const auto r = scopes["r" + tag];
            EXPECT_TRUE(r == std::make_pair(0, 0) || r == std::make_pair(1, 1)) << tag;
            rangePairs += r.first;
        }
    }
    for (const auto& l : test::readLines(files.system)) ASSERT_TRUE(test::isValidJsonObject(l)) << l;

    EXPECT_EQ(static_cast<uint64_t>(syntheticAccepted.load() + rangePairs) + dropped,
              static_cast<uint64_t>(pushed));
    EXPECT_EQ(gpu.live.load(), 0);  // every range's events were released
}

}  // namespace
}  // namespace vexol
