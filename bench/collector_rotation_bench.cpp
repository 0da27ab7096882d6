// The collector's throughput across a log rotation, beside the same records
// written without one. Both runs drain the same records through the
// collector's write path into the device channel; in the first the channel
// starts nearly full, so the 64 MiB rotation (rename, reopen, gzip of the
// rotated file) falls in the middle of the timed stretch. What the
// compression costs after the last record is outside the timing: it belongs
// to nobody's write path (a session's end waits for it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_session.h"
#include "core/activity_record.h"
#include "core/collector.h"
#include "core/logger/logger.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "vexol/vexol.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxBytes = uint64_t{64} << 20;
// About 31 MB of kernel records per run.
constexpr int kRecords = 40'000;

using vexol::bench::kernelRecord;

// Times the calling thread gave up the CPU itself (waiting for a lock, the
// disk or another thread) rather than being preempted: a writer that never
// waits on compression shows as many with compression as without.
long voluntarySwitches() {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

std::string scratchDir() {
    auto dir = fs::temp_directory_path() / ("vexol-rotation-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// Log-like filler for the active file, so the rotated file compresses like
// a real one.
void prefill(const std::string& path, uint64_t bytes) {
    std::string line = R"({"type":"kernel_event","pid":4242,"app":"bench","name":"gemm_tile_128x128","pad":")";
    line.append(1400, 'x');
    line += "\"}\n";
    std::ofstream out(path, std::ios::binary);
    for (uint64_t written = 0; written < bytes; written += line.size())
        out.write(line.data(), static_cast<std::streamsize>(std::min<uint64_t>(line.size(), bytes - written)));
}

// state.range(0): 1 = the run crosses a rotation, 0 = it does not.
void BM_CollectorAcrossRotation(benchmark::State& state) {
    const bool rotate = state.range(0) != 0;
    const std::string dir = scratchDir();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Half the run fits before the limit; the rest goes to a fresh file.
        if (rotate) prefill(dir + "/bench.device.log", kMaxBytes - (uint64_t{12} << 20));
        vexol::bench::installRuntime(dir + "/bench.log", kMaxBytes);
        ::sync();  // both runs start without dirty pages waiting for the disk
        state.ResumeTiming();

        for (int i = 0; i < kRecords;) {
            while (i < kRecords && vexol::g_monitorBuffer.push(kernelRecord(static_cast<uint32_t>(i)))) ++i;
            while (vexol::detail::drainOne()) {
            }
        }
        vexol::runtime()->logger->flush();

        state.PauseTiming();
        vexol::set_runtime(nullptr);  // closes the log, waiting for the compression
        const uint64_t fresh = fs::file_size(dir + "/bench.device.log");
        if (rotate && !fs::exists(dir + "/bench.device.1.log.gz")) {
            state.SkipWithError("no rotation happened");
            break;
        }
        state.counters["active_MB"] = static_cast<double>(fresh) / 1e6;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    fs::remove_all(dir);
}
BENCHMARK(BM_CollectorAcrossRotation)
    ->ArgName("rotation")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Throughput across many rotations, with compression against the same run
// without it (the target: at least 0.9 times). Files rotate at 4 MiB, so the
// run (about 77 MB) rotates some twenty times and compression keeps running
// beside the collector; a rotation only hands its file over (the compressor
// never holds the writer up), and when the compressor falls behind the
// files stay plain and are counted ("left_plain"). The close, which waits
// for the last compressions, is outside the timing.
// state.range(0): 1 = rotated files are compressed, 0 = they stay plain.
void BM_CollectorAcrossManyRotations(benchmark::State& state) {
    const bool compress = state.range(0) != 0;
    constexpr uint64_t kSmallFiles = uint64_t{4} << 20;
    constexpr int kMany = 100'000;
    const std::string dir = scratchDir();
    uint64_t leftPlain = 0;
    long waits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        vexol::bench::installRuntime(dir + "/bench.log", kSmallFiles, compress);
        ::sync();
        const long waitsBefore = voluntarySwitches();
        state.ResumeTiming();

        for (int i = 0; i < kMany;) {
            while (i < kMany && vexol::g_monitorBuffer.push(kernelRecord(static_cast<uint32_t>(i)))) ++i;
            while (vexol::detail::drainOne()) {
            }
        }
        vexol::runtime()->logger->flush();

        state.PauseTiming();
        waits += voluntarySwitches() - waitsBefore;
        leftPlain += vexol::runtime()->logger->takeLeftUncompressed();
        vexol::set_runtime(nullptr);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMany);
    state.counters["left_plain"] = static_cast<double>(leftPlain);
    state.counters["waits"] = benchmark::Counter(static_cast<double>(waits), benchmark::Counter::kAvgIterations);
    fs::remove_all(dir);
}
BENCHMARK(BM_CollectorAcrossManyRotations)
    ->ArgName("compress")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
