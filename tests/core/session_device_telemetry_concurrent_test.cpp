// A session none of whose records carried a device list (shorter than the
// first device sample, or with its sampling thread starved) still tells of
// its devices: its end waits briefly for that sample and writes it, or says
// that it could not.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "vexol/vexol.h"
#include "session_fakes.h"
#include "session_test_util.h"

namespace vexol {
namespace {

using test::str;

// Stands in for NVML: present, so the session has a device source.
class OneDevice : public ISystemCollector<DeviceSample> {
public:
    std::vector<DeviceSample> sampleAll() override { return std::vector<DeviceSample>(1); }
};

// A device source that answers once the session has begun to close, as a
// sampling thread that was starved until then.
class AnswersAtClose {
public:
    ~AnswersAtClose() {
        if (watcher_.joinable()) watcher_.join();
    }
    std::function<std::vector<DeviceSample>()> source() {
        watcher_ = std::thread([this] {
            while (detail::sessionGate().isOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            cv_.notify_all();
        });
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return closing_; });
            return std::vector<DeviceSample>(1);
        };
    }

private:
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closing_ = false;
};

enum class Devices { ArriveAtClose, NoSamplingThread, CarriedByARecord };

struct Case {
    const char* what;
    Devices devices;
    bool sampleWritten;
    bool reported;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class SessionDeviceTelemetryTest : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override {
        shutdown();
        platform::setPlatform(nullptr);
    }
    test::NumberedEvents gpu_;
    test::TempDir dir_;
};

TEST_P(SessionDeviceTelemetryTest, TheSessionsEndTellsOfItsDevicesOnce) {
    const Case& c = GetParam();
    platform::setPlatform(&gpu_);
    InitOptions o;
    o.log_path = dir_.file("d");
    o.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(o));

    AnswersAtClose late;
    Runtime& rt = *runtime();
    rt.telemetry_collector = std::make_shared<OneDevice>();
    SampleCache::Periods patient;
    patient.devicePatience = std::chrono::hours(1);  // the wait itself is not what is tested
    const bool lateSource = c.devices == Devices::ArriveAtClose;
    rt.samples = std::make_unique<SampleCache>(
        SampleCache::Sources{{}, lateSource ? late.source() : [] { return std::vector<DeviceSample>(1); }},
        patient);
    if (lateSource) rt.samples->start();
    if (c.devices == Devices::CarriedByARecord) rt.samples->refreshDevices();
    { ScopedMonitor step("step"); }
    shutdown();

    const auto system = test::readLines(dir_.file("d.system.log"));
    std::vector<std::string> samples;
    for (const auto& l : test::ofType(system, "system_sample")) samples.push_back(*test::jsonRawValue(l, "devices"));
    EXPECT_EQ(samples.size(), c.sampleWritten ? 1u : 0u);
    for (const auto& d : samples) EXPECT_NE(d, "[]");
    const auto diags = test::ofType(system, "diagnostic");
    EXPECT_EQ(diags.size(), c.reported ? 1u : 0u);
    if (c.reported && !diags.empty()) EXPECT_EQ(str(diags[0], "kind"), "devices_not_sampled");
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(str(system.back(), "type"), "shutdown");
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionDeviceTelemetryTest,
                         ::testing::Values(Case{"ArriveAtClose", Devices::ArriveAtClose, true, false},
                                           Case{"NoSamplingThread", Devices::NoSamplingThread, false, true},
                                           Case{"CarriedByARecord", Devices::CarriedByARecord, false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vexol
