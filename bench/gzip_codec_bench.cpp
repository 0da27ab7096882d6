// Which gzip writer compresses rotated log files: zlib (the baseline), ISA-L's
// igzip and libdeflate, each on the same 64 MiB of log lines, compressing
// 1 MiB chunks as a streaming writer would. Reports throughput and the
// compressed size ("ratio" counter: output bytes per input byte).
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_bytes.h"

namespace {

constexpr size_t kFileBytes = vexol::bench::kLogFileBytes;
using vexol::bench::logBytes;
constexpr size_t kChunk = size_t{1} << 20;

void report(benchmark::State& state, size_t outBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
    state.counters["ratio"] = static_cast<double>(outBytes) / static_cast<double>(kFileBytes);
}

void BM_Zlib(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const std::string& in = logBytes();
    std::vector<unsigned char> out(compressBound(kChunk) + 64);
    size_t total = 0;
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // gzip wrapper
        total = 0;
        for (size_t at = 0; at < kFileBytes; at += kChunk) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
            z.avail_in = static_cast<uInt>(kChunk);
            const int flush = at + kChunk >= kFileBytes ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                total += out.size() - z.avail_out;
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    report(state, total);
}

void BM_Igzip(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const std::string& in = logBytes();
    std::vector<uint8_t> out(kChunk * 2);
    std::vector<uint8_t> levelBuf(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
    size_t total = 0;
    for (auto _ : state) {
        isal_zstream z;
        isal_deflate_init(&z);
        z.gzip_flag = IGZIP_GZIP;
        z.level = static_cast<uint32_t>(level);
        z.level_buf = levelBuf.data();
        z.level_buf_size = static_cast<uint32_t>(levelBuf.size());
        total = 0;
        for (size_t at = 0; at < kFileBytes; at += kChunk) {
            z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data() + at));
            z.avail_in = static_cast<uint32_t>(kChunk);
            z.end_of_stream = at + kChunk >= kFileBytes ? 1 : 0;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uint32_t>(out.size());
                isal_deflate(&z);
                total += out.size() - z.avail_out;
            } while (z.avail_out == 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END));
        }
    }
    report(state, total);
}

// libdeflate has no streaming interface: each chunk is its own gzip member
// (a file of members is one valid gzip file to gzip, zlib and Python).
void BM_Libdeflate(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    const std::string& in = logBytes();
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<char> out(libdeflate_gzip_compress_bound(c, kChunk));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t at = 0; at < kFileBytes; at += kChunk)
            total += libdeflate_gzip_compress(c, in.data() + at, kChunk, out.data(), out.size());
    }
    libdeflate_free_compressor(c);
    report(state, total);
}

BENCHMARK(BM_Zlib)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Igzip)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Libdeflate)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
