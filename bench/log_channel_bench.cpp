// Appending lines through a LogChannel against one fwrite per line of the
// same bytes. Each iteration writes a batch into a fresh file; the final
// flush and close are timed on both sides.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logger/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerBatch = 2048;

// A scratch directory for the run, removed at exit.
struct ScratchDir {
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vexol-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& benchDir() {
    static const ScratchDir dir;
    return dir.path;
}

std::string lineOfLength(size_t n) {
    std::string s = "{\"type\":\"kernel_event\",\"pad\":\"";
    s.append(n - s.size() - 2, 'x');
    s += "\"}";
    return s;
}

void BM_LogChannelWrite(benchmark::State& state) {
    const std::string line = lineOfLength(static_cast<size_t>(state.range(0)));
    vexol::Logger::Options options;
    options.basePath = benchDir() + "/channel";
    options.maxBytes = 0;  // the append path only; rotation is measured elsewhere
    const std::string path = benchDir() + "/channel.device.log";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(path);
        auto channel = std::make_unique<vexol::Logger::LogChannel>("device", options);
        state.ResumeTiming();
        for (int i = 0; i < kLinesPerBatch; ++i) channel->write(line);
        channel->close();
        state.PauseTiming();
        channel.reset();
        state.ResumeTiming();
    }
    fs::remove(path);
    state.SetBytesProcessed(state.iterations() * kLinesPerBatch *
                            static_cast<int64_t>(line.size() + 1));
}
BENCHMARK(BM_LogChannelWrite)->Arg(200)->Arg(1600)->Unit(benchmark::kMicrosecond);

void BM_FwritePerLine(benchmark::State& state) {
    const std::string line = lineOfLength(static_cast<size_t>(state.range(0))) + "\n";
    const std::string path = benchDir() + "/fwrite.log";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(path);
        FILE* f = std::fopen(path.c_str(), "ab");
        state.ResumeTiming();
        for (int i = 0; i < kLinesPerBatch; ++i) std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    fs::remove(path);
    state.SetBytesProcessed(state.iterations() * kLinesPerBatch * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_FwritePerLine)->Arg(200)->Arg(1600)->Unit(benchmark::kMicrosecond);

}  // namespace
