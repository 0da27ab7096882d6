// Collector throughput: kernel records popped from the ring, serialised and
// written to the device channel per second by the collector thread of a live
// session, beside one fwrite per pre-built line of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_session.h"
#include "core/activity_record.h"
#include "core/collector.h"
#include "core/logger/logger.h"
#include "core/ring_buffer.h"
#include "core/runtime.h"
#include "vexol/vexol.h"
#include "model/activity_models.h"

namespace {

// About 60 MB of lines: below the 64 MiB rotation size, so what is measured is
// the pipeline itself (rotation and compression have their own benchmark).
constexpr int kRecords = 50'000;

using vexol::bench::kernelRecord;

std::string scratchDir(const char* tag) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vexol-collector-bench-" + std::to_string(::getpid()) + "-" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// A whole session per iteration: init, push kRecords (waiting for room like
// the buffer-completion path does), shutdown (the final drain). What is timed
// is the wall time from the first push to the end of the drain.
void BM_CollectorSession(benchmark::State& state) {
    const std::string dir = scratchDir("session");
    std::vector<vexol::ActivityRecord> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) records.push_back(kernelRecord(static_cast<uint32_t>(i)));
    for (auto _ : state) {
        vexol::InitOptions opts;
        opts.app_name = "bench";
        opts.log_path = dir + "/bench.log";
        opts.profiling_engine = vexol::ProfilingEngine::None;
        vexol::init(opts);
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& r : records) vexol::pushWithBackoff(r, std::chrono::seconds(5));
        vexol::shutdown();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        std::filesystem::remove(dir + "/bench.device.log");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CollectorSession)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The collector's own work per record (pop from the ring, build the line,
// append it to the channel, file writes included) on this thread, so its CPU
// time is comparable with the baseline's whatever else the machine runs.
// The ring is filled in batches of its capacity with the timer paused:
// pushing is the producers' cost, on their threads.
void BM_CollectorDrain(benchmark::State& state) {
    const std::string dir = scratchDir("drain");
    std::vector<vexol::ActivityRecord> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) records.push_back(kernelRecord(static_cast<uint32_t>(i)));
    for (auto _ : state) {
        state.PauseTiming();
        vexol::bench::installRuntime(dir + "/bench.log");
        for (size_t i = 0; i < records.size();) {
            while (i < records.size() && vexol::g_monitorBuffer.push(records[i])) ++i;
            state.ResumeTiming();
            while (vexol::detail::drainOne()) {
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
        vexol::runtime()->logger->close();
        state.PauseTiming();
        vexol::set_runtime(nullptr);
        std::filesystem::remove(dir + "/bench.device.log");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CollectorDrain)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// Baseline: the same lines, already built, one fwrite each.
void BM_FwritePrebuiltLines(benchmark::State& state) {
    const std::string dir = scratchDir("fwrite");
    std::vector<std::string> lines;
    lines.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        vexol::KernelEvent e;
        e.pid = 4242, e.app = "bench", e.session_id = "3f2a9c1e-7b4d-4e21-9a0c-5d6e7f8a9b0c";
        e.name = "gemm_tile_128x128", e.platform = "cuda", e.has_details = true;
        e.stream_id = 7, e.start_ns = 1'765'789'200'000'000'000 + int64_t{i} * 181'000;
        e.end_ns = e.start_ns + 180'000, e.grid = "(64,32,1)", e.block = "(256,1,1)";
        e.num_regs = 128, e.occupancy = 0.25f, e.limiting_resource = "registers";
        e.corr_id = static_cast<uint32_t>(i);
        e.user_scope = "train|epoch|step|forward|gemm_tile_128x128", e.scope_depth = 4;
        lines.push_back(vexol::model::KernelEventModel(e).buildJson() + "\n");
    }
    for (auto _ : state) {
        std::FILE* f = std::fopen((dir + "/baseline.log").c_str(), "w");
        for (const auto& l : lines) std::fwrite(l.data(), 1, l.size(), f);
        std::fclose(f);
        state.PauseTiming();  // like the sessions, which start on a new file
        std::filesystem::remove(dir + "/baseline.log");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FwritePrebuiltLines)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace
