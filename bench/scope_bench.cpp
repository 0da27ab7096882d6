// Cost of one user scope (begin and end records) in a live session, beside
// formatting the same two lines with snprintf and fwrite-ing them. Scopes
// wrap every layer of a training step, so this is the figure users feel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vexol/vexol.h"

namespace {

// Two lines of about 330 bytes each per scope: 80k scopes stay below the
// 64 MiB rotation size, so only the scope path is measured.
constexpr int kScopes = 80'000;

std::string scratchDir(const char* tag) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vexol-scope-bench-" + std::to_string(::getpid()) + "-" + tag);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void BM_ScopeBeginEnd(benchmark::State& state) {
    const std::string dir = scratchDir("scope");
    vexol::InitOptions opts;
    opts.app_name = "bench";
    opts.log_path = dir + "/bench.log";
    opts.backend = vexol::BackendKind::None;
    opts.profiling_engine = vexol::ProfilingEngine::None;
    vexol::init(opts);
    vexol::ScopedMonitor outer("step");  // the layer scopes sit inside a step
    for (auto _ : state) {
        vexol::ScopedMonitor layer("decoder.layer.attention", "fwd");
    }
    vexol::shutdown();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScopeBeginEnd)->Iterations(kScopes)->Repetitions(5)->ReportAggregatesOnly(true);

// Baseline: the same two lines, formatted with the same values, one fwrite
// each into a buffered file.
void BM_FormatAndFwriteTwoLines(benchmark::State& state) {
    const std::string dir = scratchDir("fwrite");
    std::FILE* f = std::fopen((dir + "/baseline.log").c_str(), "w");
    const int pid = ::getpid();
    const char* session = "3f2a9c1e-7b4d-4e21-9a0c-5d6e7f8a9b0c";
    long long ts = 1'765'789'200'000'000'000;
    char line[512];
    const char* kFormat =
        "{\"type\":\"%s\",\"pid\":%d,\"app\":\"%s\",\"session_id\":\"%s\",\"name\":\"%s\","
        "\"tag\":\"%s\",\"ts_ns\":%lld,\"user_scope\":\"%s\",\"scope_depth\":%d,"
        "\"host\":{\"cpu_pct\":%.1f,\"ram_used_mib\":%llu,\"ram_total_mib\":%llu},\"devices\":[]}\n";
    for (auto _ : state) {
        for (const char* type : {"scope_begin", "scope_end"}) {
            int n = std::snprintf(line, sizeof line, kFormat, type, pid, "bench", session,
                                  "decoder.layer.attention", "fwd", ts++, "step|decoder.layer.attention", 1,
                                  12.5, 12288ull, 16384ull);
            std::fwrite(line, 1, static_cast<size_t>(n), f);
        }
    }
    std::fclose(f);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FormatAndFwriteTwoLines)->Iterations(kScopes)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
