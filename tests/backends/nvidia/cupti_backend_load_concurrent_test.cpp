// Load: two application threads launch 100,000 kernels and copy in bursts on
// the simulated device while buffers complete on its worker thread and in the
// collector's flushes. Every operation must come out as exactly one valid
// line, and nothing may be dropped on the way.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/device/simulated_device.h"
#include "core/loss_report.h"
#include "core/ring_buffer.h"
#include "vexol/vexol.h"
#include "support/json_check.h"

namespace vexol {
namespace {

namespace fs = std::filesystem;

// Sanitizer builds run the same load at a fifth of the size: instrumented,
// the full run takes minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void readLines(const fs::path& path, std::vector<std::string>& out) {
    if (!fs::exists(path)) return;
    gzFile f = gzopen(path.c_str(), "rb");  // reads plain files as they are, too
    ASSERT_NE(f, nullptr);
    std::string pending;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            out.emplace_back(pending, start, nl - start);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    gzclose(f);
    EXPECT_TRUE(pending.empty()) << "unterminated last line in " << path;
}

// The device log rotates (and compresses) during the run, so the collector is
// busy for long stretches while completions keep arriving.
TEST(BackendLoad, EveryLaunchAndCopyBecomesExactlyOneLine) {
    constexpr int kThreads = 2;
    constexpr int kLaunchesPerThread = kSanitized ? 10'000 : 50'000;
    constexpr int kBurst = 2'000;
    constexpr int kCopyEvery = 50;

    const fs::path dir = fs::temp_directory_path() /
                         ("vexol_load_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    sim::SimulatedDevice device;
    platform::setPlatform(&device);
    const uint64_t droppedBefore = g_monitorBuffer.dropped();
    const uint64_t cuptiDroppedBefore = cuptiDroppedRecords();

    InitOptions options;
    options.app_name = "load";
    options.log_path = (dir / "load.log").string();
    options.profiling_engine = ProfilingEngine::None;
    options.enable_kernel_details = true;
    options.enable_stack_trace = false;
    ASSERT_TRUE(init(options));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&device, t] {
            sim::SimKernel k;
            k.name = "load_kernel_" + std::to_string(t);
            k.durationNs = 2'000;
            for (int i = 0; i < kLaunchesPerThread; ++i) {
                device.launchKernel(k, dim3(64), dim3(128));
                if (i % kCopyEvery == 0) device.memcpyAsync(4096, cudaMemcpyHostToDevice);
                if (i % kBurst == kBurst - 1) std::this_thread::yield();  // between bursts
            }
        });
    }
    for (auto& th : threads) th.join();
    shutdown();
    platform::setPlatform(nullptr);

    EXPECT_GT(device.buffersCompletedOnWorker(), 0u);  // the worker completed buffers too
    // On a starved machine the collector may fall behind past the spill's
    // byte cap, and CUPTI past the cap on its buffers; such records are
    // dropped and counted, never lost silently.
    const size_t cuptiDroppedHere = cuptiDroppedRecords() - cuptiDroppedBefore;
    EXPECT_EQ(cuptiDroppedHere, device.recordsDropped());
    const size_t droppedHere = g_monitorBuffer.dropped() - droppedBefore + cuptiDroppedHere;

    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("load.device.", 0) == 0) readLines(entry.path(), lines);
    }
    size_t kernels = 0, copies = 0, invalid = 0;
    std::set<std::string> corrIds;
    for (const std::string& line : lines) {
        if (!test::isValidJsonObject(line)) {
            ++invalid;
            continue;
        }
        const auto type = test::jsonRawValue(line, "type");
        if (type == "\"kernel_event\"") {
            ++kernels;
        } else if (type == "\"memcpy_event\"") {
            ++copies;
        } else {
            continue;
        }
        corrIds.insert(test::jsonRawValue(line, "corr_id").value_or(""));
    }
    const size_t expectedKernels = size_t{kThreads} * kLaunchesPerThread;
    const size_t expectedCopies = size_t{kThreads} * (kLaunchesPerThread / kCopyEvery);
    EXPECT_EQ(invalid, 0u);
    // Every operation is exactly one line, or counted as dropped.
    EXPECT_EQ(kernels + copies + droppedHere, expectedKernels + expectedCopies);
    EXPECT_LE(kernels, expectedKernels);
    EXPECT_LE(copies, expectedCopies);
    EXPECT_EQ(corrIds.size(), kernels + copies);  // no operation written twice
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vexol
