// The cap on the buffers handed to CUPTI, and what a declined request costs:
// CUPTI drops the records it could not place, and the session counts them
// even when no buffer completes afterwards.

#include "backends/nvidia/activity_buffers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "sim/device/simulated_device.h"

namespace vexol {
namespace {

using test::num;
using test::str;

// Takes every buffer the cap allows.
std::vector<uint8_t*> takeAll() {
    std::vector<uint8_t*> taken;
    size_t size = 0;
    while (uint8_t* b = takeActivityBuffer(&size)) {
        EXPECT_EQ(size, kActivityBufferBytes);
        taken.push_back(b);
    }
    EXPECT_EQ(size, 0u) << "a declined request hands out no size";
    return taken;
}

void returnAll(std::vector<uint8_t*>& taken) {
    for (uint8_t* b : taken) returnActivityBuffer(b);
    taken.clear();
}

TEST(ActivityBuffers, RequestsPastTheCapAreDeclinedUntilABufferComesBack) {
    const size_t before = activityBufferBytesOut();
    std::vector<uint8_t*> taken = takeAll();
    EXPECT_EQ(activityBufferBytesOut(), kActivityBufferByteCap);
    EXPECT_EQ(taken.size(), (kActivityBufferByteCap - before) / kActivityBufferBytes);

    returnActivityBuffer(taken.back());
    taken.pop_back();
    size_t size = 0;
    uint8_t* again = takeActivityBuffer(&size);
    ASSERT_NE(again, nullptr) << "a returned buffer makes room for the next request";
    taken.push_back(again);
    EXPECT_EQ(takeActivityBuffer(&size), nullptr);

    returnAll(taken);
    EXPECT_EQ(activityBufferBytesOut(), before);
    // A buffer vexol never handed out (one from before a fork) is freed, and
    // neither counts nor is handed out again.
    returnActivityBuffer(static_cast<uint8_t*>(std::malloc(64)));
    EXPECT_EQ(activityBufferBytesOut(), before);
    taken = takeAll();
    EXPECT_EQ(taken.size(), (kActivityBufferByteCap - before) / kActivityBufferBytes);
    returnAll(taken);
}

// With every buffer out, the simulated CUPTI (as CUPTI may) drops each
// record it cannot place; no buffer ever completes, so only the count taken
// when tracing stops can report them.
TEST(ActivityBuffers, RecordsDroppedForDeclinedBuffersAreCountedInTheLog) {
    constexpr int kLaunches = 25;
    test::TempDir dir;
    sim::SimulatedDevice device;
    platform::setPlatform(&device);
    InitOptions options;
    options.log_path = dir.file("declined.log");
    options.profiling_engine = ProfilingEngine::None;
    ASSERT_TRUE(init(options));
    std::vector<uint8_t*> taken = takeAll();
    sim::SimKernel kernel;
    for (int i = 0; i < kLaunches; ++i) device.launchKernel(kernel, dim3(1), dim3(32));
    device.deviceSynchronize();
    shutdown();
    returnAll(taken);
    platform::setPlatform(nullptr);

    EXPECT_EQ(device.recordsDropped(), size_t{kLaunches});
    int64_t counted = 0;
    for (const auto& line : test::readLines(dir.file("declined.system.log"))) {
        if (str(line, "type") == "diagnostic" && str(line, "kind") == "cupti_records_dropped")
            counted += num(line, "count");
    }
    EXPECT_EQ(counted, kLaunches);
    for (const auto& line : test::readLines(dir.file("declined.device.log")))
        EXPECT_NE(str(line, "type"), "kernel_event");
}

}  // namespace
}  // namespace vexol
