// Cost of compressing one rotated 64 MiB channel file, beside zlib's own
// gzwrite of the same bytes in a single call.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/logger/file_compressor.h"

namespace {

constexpr size_t kFileBytes = size_t{64} << 20;

// Log-like content: kernel_event lines with varying numbers, so the
// compression ratio resembles a real channel file.
const std::string& channelBytes() {
    static const std::string bytes = [] {
        std::string s;
        s.reserve(kFileBytes + 2048);
        for (uint64_t i = 0; s.size() < kFileBytes; ++i) {
            s += R"x({"type":"kernel_event","pid":4242,"app":"bench","session_id":"3f2a9c1e-7b4d-4e21-9a0c-5d6e7f8a9b0c","name":"gemm_tile_128x128","platform":"cuda","has_details":true,"device_id":"0","stream_id":"7","stack_trace":"main|train()|step()","user_scope":"train|epoch|step|gemm_tile_128x128","scope_depth":3,"start_ns":)x";
            s += std::to_string(1765789200000000000ull + i * 181'000);
            s += R"x(,"end_ns":)x";
            s += std::to_string(1765789200000180000ull + i * 181'000);
            s += R"x(,"grid":"(64,32,1)","block":"(256,1,1)","num_regs":128,"occupancy":0.25,"limiting_resource":"registers","corr_id":)x";
            s += std::to_string(i);
            s += "}\n";
        }
        s.resize(kFileBytes);
        return s;
    }();
    return bytes;
}

std::string scratchPath(const char* tag) {
    return (std::filesystem::temp_directory_path() /
            ("vexol-rot-bench-" + std::to_string(::getpid()) + "-" + tag + ".log"))
        .string();
}

void writeFile(const std::string& path) {
    std::ofstream(path, std::ios::binary).write(channelBytes().data(),
                                                 static_cast<std::streamsize>(kFileBytes));
}

void BM_GzipFileCompressor(benchmark::State& state) {
    const std::string path = scratchPath("compressor");
    vexol::GzipFileCompressor compressor;
    for (auto _ : state) {
        state.PauseTiming();
        writeFile(path);
        state.ResumeTiming();
        benchmark::DoNotOptimize(compressor.compress(path));
    }
    std::filesystem::remove(path + ".gz");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Baseline: the same bytes already in memory, one gzwrite call.
void BM_ZlibGzwriteOneCall(benchmark::State& state) {
    const std::string path = scratchPath("baseline") + ".gz";
    const std::string& bytes = channelBytes();
    for (auto _ : state) {
        gzFile gz = gzopen(path.c_str(), "wb");
        benchmark::DoNotOptimize(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())));
        gzclose(gz);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_ZlibGzwriteOneCall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GzipFileCompressor)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
