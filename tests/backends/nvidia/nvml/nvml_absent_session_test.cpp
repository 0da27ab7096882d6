// A session on a machine without NVML (no libnvidia-ml.so.1 to be found: this
// test never loads the simulated one) is exactly what it was before device
// telemetry existed.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "backends/nvidia/platform/gpu_platform.h"
#include "core/debug_logger.h"
#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "sim/device/simulated_device.h"

namespace vexol {
namespace {

// Runs one complete session, from init() to shutdown(), on a simulated GPU with sampling
// requested, then checks what it printed and what it logged. Console output is captured around the
// whole session, and the log files are read only once shutdown() has ended it. The system and
// scope records are then matched by position, so a missing device list must show as an empty array
// and not as a missing key.
TEST(NvmlAbsentSessionTest, StepFourteenLineAndEmptyDeviceLists) {
    sim::SimulatedDevice device;
    platform::setPlatform(&device);
    test::TempDir dir;
    InitOptions o;
    o.log_path = dir.file("run.log");
    o.profiling_engine = ProfilingEngine::None;
    o.sampling_auto_start = true;
    o.system_sample_rate_ms = 50;
    o.enable_debug_output = true;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(init(o));
    { ScopedMonitor scope("step"); }
    shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    DebugLogger::setEnabled(false);
    // The platform points at the local device, so it is cleared before the device goes out of
    // scope and after shutdown() has ended the session.
    platform::setPlatform(nullptr);

    // Compared whole, including the 162: one more error line fails the test too.
    EXPECT_EQ(err,
              "[VEXOL-ERROR] core/vexol:162: Failed to initialize GPU backend: NVIDIA telemetry not available "
              "(VEXOL_ENABLE_NVIDIA=OFF or NVML not found).\n");
    EXPECT_EQ(out.find("NVML"), std::string::npos) << out;

    // The session_options record is dropped so that the indices below count only init, the two
    // sampling markers and shutdown.
    const auto system = test::withoutType(test::readLines(dir.file("run.system.log")), "session_options");
    ASSERT_EQ(system.size(), 4u);  // init, sampling_start, sampling_end, shutdown: no samples
    const std::string host = "\\{\"cpu_pct\":[0-9]+\\.[0-9],\"ram_used_mib\":[0-9]+,\"ram_total_mib\":[0-9]+\\}";
    const std::string head = "\"pid\":[0-9]+,\"app\":\"vexol\",\"session_id\":\"[0-9a-f-]{36}\"";
    // regex_match must cover the entire line, so a new, missing or reordered key fails. The CUDA
    // device list has an entry even though devices is empty.
    EXPECT_TRUE(std::regex_match(system[0], std::regex("\\{\"type\":\"init\"," + head + ",\"log_path\":\"[^\"]+\","
                                                       "\"ts_ns\":[0-9]+,\"host\":" + host +
                                                       ",\"devices\":\\[\\],\"cuda_static_devices\":\\[\\{.*\\}\\]\\}")))
        << system[0];
    EXPECT_TRUE(std::regex_match(system[1], std::regex("\\{\"type\":\"system_start\"," + head +
                                                       ",\"name\":\"sampling_start\",\"ts_ns\":[0-9]+,\"host\":" +
                                                       host + ",\"devices\":\\[\\]\\}")))
        << system[1];
    EXPECT_TRUE(std::regex_match(system[2], std::regex("\\{\"type\":\"system_stop\"," + head +
                                                       ",\"name\":\"sampling_end\",\"ts_ns\":[0-9]+,\"host\":" +
                                                       host + ",\"devices\":\\[\\]\\}")))
        << system[2];
    const auto scope = test::readLines(dir.file("run.scope.log"));
    ASSERT_EQ(scope.size(), 4u);  // init, scope_begin, scope_end, shutdown
    // The host value is taken from the record itself, which leaves the check to prove that an
    // empty devices array follows it and closes the record.
    for (size_t i : {1u, 2u}) EXPECT_TRUE(scope[i].ends_with(",\"host\":" + test::jsonRawValue(scope[i], "host").value_or("?") + ",\"devices\":[]}")) << scope[i];
}

}  // namespace
}  // namespace vexol
