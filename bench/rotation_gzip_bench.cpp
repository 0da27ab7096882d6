// Cost of compressing one rotated 64 MiB channel file through the log's
// compressor (igzip, temporary file, rename), beside zlib's own gzwrite of the
// same bytes in a single call at its default level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/logger/file_compressor.h"
#include "log_bytes.h"

namespace {

constexpr size_t kFileBytes = vexol::bench::kLogFileBytes;

const std::string& channelBytes() { return vexol::bench::logBytes(); }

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
