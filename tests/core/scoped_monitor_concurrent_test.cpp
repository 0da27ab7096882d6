// The records a profiling engine hands over at a scope end carry nothing that
// names their scope: they belong to the scope whose end they follow in the
// log. So the scope end may not return before the collector has written
// them, however far behind the collector is.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/collector.h"
#include "session/monitor.h"
#include "vexol/vexol.h"
#include "support/fake_platform.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// Ranges whose first stop-event query parks the collector until released.
class ParkingEvents : public test::NumberedEvents {
public:
    std::latch parked{1};
    std::latch released{1};
    std::atomic<bool> first{true};

    cudaError_t eventQuery(cudaEvent_t) override {
        if (first.exchange(false)) {
            parked.count_down();
            released.wait();
        }
        return cudaSuccess;
    }
};

// An engine stand-in: every scope end hands three samples to the collector,
// numbered after the scope (100s for the first scope end, 200s next...).
class SamplingBackend : public test::QuietBackend {
public:
    std::atomic<int> scopeEnds{0};

    void OnScopeStop(const char*) override {
        const int n = scopeEnds.load() + 1;
        for (uint32_t i = 0; i < 3; ++i) {
            ActivityRecord r;
            r.type = TraceType::ProfileSample;
            r.sample_count = 1;
            r.corr_id = static_cast<uint32_t>(100 * n) + i;
            EXPECT_TRUE(pushWithBackoff(r, std::chrono::seconds(30)));
        }
        scopeEnds.store(n);
    }
};

TEST(ScopeSamplesConcurrentTest, SamplesAreWrittenBeforeTheScopeEndReturns) {
    ParkingEvents gpu;
    platform::setPlatform(&gpu);
    // A scope end waits for the collector about as long as a range's stop
    // event (plus a second) before it gives up; the collector stays parked
    // until this thread gets to release it, which a busy machine may delay.
    detail::setRangeStopWait(std::chrono::seconds(60));
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("order.log");
    o.profiling_engine = ProfilingEngine::PcSampling;
    ::testing::internal::CaptureStderr();  // the fake CUPTI's failure reports
    ASSERT_TRUE(init(o));
    ::testing::internal::GetCapturedStderr();
    auto owned = std::make_unique<SamplingBackend>();
    SamplingBackend* backend = owned.get();
    std::unique_ptr<IMonitorBackend> real = detail::ExchangeBackend(std::move(owned));

    // The collector falls behind: it is parked on a range ahead of the samples.
    Monitor::PushRange("ahead");
    Monitor::PopRange();
    gpu.parked.wait();

    std::thread app([] {
        { ScopedMonitor first("first"); }
        { ScopedMonitor second("second"); }
    });
    while (backend->scopeEnds.load() < 1) std::this_thread::yield();  // first's samples are in the ring
    gpu.released.count_down();
    app.join();
    shutdown();
    real.reset();
    platform::setPlatform(nullptr);
    detail::setRangeStopWait(std::chrono::seconds(5));

    std::vector<std::string> order;
    for (const auto& l : test::readLines(dir.file("order.scope.log"))) {
        const std::string type = str(l, "type");
        if (type == "profile_sample") {
            order.push_back("sample" + std::to_string(num(l, "corr_id") / 100));
        } else if ((type == "scope_begin" || type == "scope_end") && str(l, "name") != "ahead") {
            order.push_back(type + ":" + str(l, "name"));
        }
    }
    const std::vector<std::string> expected = {
        "scope_begin:first",  "scope_end:first",  "sample1", "sample1", "sample1",
        "scope_begin:second", "scope_end:second", "sample2", "sample2", "sample2"};
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace vexol
