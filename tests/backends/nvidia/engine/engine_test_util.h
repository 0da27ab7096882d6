#pragma once
// Shared fixture for the profiling-engine tests: a simulated device installed
// as the platform with its primary context current on the test thread, a
// cubin table like the backend's, console capture, and the ring drained
// before and after every test (no collector runs in these tests).

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backends/nvidia/cubin_info.h"
#include "backends/nvidia/engine/profiling_engine.h"
#include "backends/nvidia/platform/gpu_platform.h"
#include "sim/device/simulated_device.h"
#include "core/activity_record.h"
#include "core/debug_logger.h"
#include "core/pending_samples.h"
#include "core/ring_buffer.h"

namespace vexol::engine_testing {

// What reached the ring, once the samples of this thread's last scope end
// have (the engine makes them on a thread of its own).
inline std::vector<ActivityRecord> drainRing() {
    detail::awaitPendingSamples();
    std::vector<ActivityRecord> out;
    ActivityRecord rec;
    while (g_monitorBuffer.pop(rec)) out.push_back(rec);
    return out;
}

// Console output of one block of code, captured with debug output on.
struct Console {
    std::string out;
    std::string err;
    bool has(const std::string& text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

template <typename Fn>
Console captureConsole(Fn&& fn, bool debug = true) {
    const bool was = DebugLogger::isEnabled();
    DebugLogger::setEnabled(debug);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    fn();
    Console c;
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(was);
    return c;
}

class EngineTest : public ::testing::Test {
protected:
    // A module the tests "load": its bytes are in the cubin table under the
    // CRC the device computes, and its source lines are registered with the
    // device's SASS-to-source table.
    static constexpr const char* kCubinText = "\x7f" "ELF fake cubin for engine tests";

    EngineTest() : sim({sim::SimDeviceProps{}}, simOptions()) {}

    static sim::SimOptions simOptions() {
        sim::SimOptions o;
        o.clock = sim::ClockMode::Manual;
        return o;
    }

    void SetUp() override {
        drainRing();
        platform::setPlatform(&sim);
        cuCtx = sim.primaryContext(0);
        ASSERT_EQ(sim.ctxSetCurrent(cuCtx), CUDA_SUCCESS);
        cubin.assign(kCubinText, kCubinText + std::char_traits<char>::length(kCubinText));
        cubinCrc = sim::SimulatedDevice::cubinCrc(cubin.data(), cubin.size());
        cubinMap[cubinCrc] = CubinInfo{cubin, cubinCrc};
    }

    void TearDown() override {
        drainRing();
        platform::setPlatform(nullptr);
        DebugLogger::setEnabled(false);
    }

    EngineContext engineContext(bool withCubins = true) {
        EngineContext c;
        c.cuda_ctx = cuCtx;
        c.device_id = 0;
        c.chip_name = "GH100";
        if (withCubins) {
            c.cubin_mutex = &cubinMutex;
            c.cubin_map = &cubinMap;
        }
        return c;
    }

    void addSourceLine(const std::string& function, uint64_t pcOffset, const std::string& file,
                       uint32_t line, const std::string& dir = "/src") {
        sim::SimSourceLine l;
        l.cubinCrc = cubinCrc;
        l.functionName = function;
        l.pcOffset = pcOffset;
        l.fileName = file;
        l.dirName = dir;
        l.lineNumber = line;
        sim.addSourceLine(l);
    }

    sim::SimulatedDevice sim;
    CUcontext cuCtx = nullptr;
    std::vector<uint8_t> cubin;
    uint64_t cubinCrc = 0;
    std::mutex cubinMutex;
    CubinMap cubinMap;
};

}  // namespace vexol::engine_testing
