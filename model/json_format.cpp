/*
 * Renders the shared pieces of a record as JSON: escaped strings, the host object and the two
 * device arrays, plus the AVX2 scan-and-copy loop used for long strings. The write functions
 * append at the cursor of a JsonWriter that their caller created and must finish, so their output
 * can sit inside a larger object; devicesToJson creates and finishes its own. Key literals carry
 * their own commas and colons, so the order of calls is the order of the output.
 */
#include "model/json_format.h"

#include "model/json_writer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexol::model {

#if defined(__x86_64__)
// blockBytes must be a multiple of 32, because each pass loads and stores a whole block;
// copyCleanRun rounds the length down and gives the tail to the SSE routine. The target attribute
// permits AVX2 here even when the build does not enable it, hence the CPU check before the call.
__attribute__((target("avx2"))) size_t copyCleanBlocksAvx2(char* out, const char* in,
                                                             size_t blockBytes) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lastControl = _mm256_set1_epi8(0x1F);
    for (size_t i = 0; i < blockBytes; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
        // min_epu8(v, 0x1F) == v exactly when v <= 0x1F (unsigned).
        const __m256i hit = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
            _mm256_cmpeq_epi8(_mm256_min_epu8(v, lastControl), v));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        // The block is already stored, so bytes from the hit onward are in out too and get
        // overwritten later. With i = 32 and the first hit at byte 5, the result is 37. The zero
        // test matters: __builtin_ctz(0) is undefined.
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    return blockBytes;
}
#endif

std::string jsonEscape(const std::string& text) {
    const char* in = text.data();
    const char* const end = in + text.size();
    const char* special = findJsonSpecial(in, end);
    if (special == end) return text;  // the common case: nothing to escape

    std::string out;
    out.reserve(text.size() + 16);
    char escaped[6];
    while (special != end) {
        out.append(in, special);
        out.append(escaped, writeJsonEscape(escaped, static_cast<unsigned char>(*special)));
        in = special + 1;
        special = findJsonSpecial(in, end);
    }
    out.append(in, end);
    return out;
}

void writeHost(JsonWriter& w, const HostSample& host) {
    w.raw("{\"cpu_pct\":");
    // One decimal, so 12.34 prints as 12.3; NaN or infinity becomes null, which keeps the line
    // valid JSON.
    w.fixed(host.cpu_pct, 1);
    w.raw(",\"ram_used_mib\":");
    w.integer(host.ram_used_mib);
    w.raw(",\"ram_total_mib\":");
    w.integer(host.ram_total_mib);
    w.ch('}');
}

void writeDevices(JsonWriter& w, const std::vector<DeviceSample>& devices) {
    w.ch('[');
    bool first = true;
    for (const DeviceSample& d : devices) {
        if (!first) w.ch(',');
        first = false;
        w.raw("{\"id\":");
        w.integer(d.id);
        w.raw(",\"name\":");
        w.str(d.name);
        w.raw(",\"uuid\":");
        w.str(d.uuid);
        w.raw(",\"vendor\":");
        w.str(d.vendor);
        w.raw(",\"pci_bus\":");
        w.integer(d.pci_bus);
        w.raw(",\"used_mib\":");
        w.integer(d.used_mib);
        w.raw(",\"free_mib\":");
        w.integer(d.free_mib);
        w.raw(",\"total_mib\":");
        w.integer(d.total_mib);
        w.raw(",\"util_gpu\":");
        w.integer(d.util_gpu);
        w.raw(",\"util_mem\":");
        w.integer(d.util_mem);
        w.raw(",\"temp_c\":");
        w.integer(d.temp_c);
        w.raw(",\"power_mw\":");
        w.integer(d.power_mw);
        w.raw(",\"clk_gfx\":");
        w.integer(d.clk_gfx);
        w.raw(",\"clk_sm\":");
        w.integer(d.clk_sm);
        w.raw(",\"clk_mem\":");
        w.integer(d.clk_mem);
        w.raw(",\"throttle_pwr\":");
        // The throttle flags go out as 1 or 0, not as true or false.
        w.boolNumber(d.throttle_pwr);
        w.raw(",\"throttle_therm\":");
        w.boolNumber(d.throttle_therm);
        w.raw(",\"pcie_rx_bw\":");
        w.integer(d.pcie_rx_bw);
        w.raw(",\"pcie_tx_bw\":");
        w.integer(d.pcie_tx_bw);
        w.ch('}');
    }
    w.ch(']');
}

void writeStaticDevices(JsonWriter& w, const std::vector<CudaStaticDeviceInfo>& devices) {
    w.ch('[');
    bool first = true;
    for (const CudaStaticDeviceInfo& d : devices) {
        if (!first) w.ch(',');
        first = false;
        w.raw("{\"id\":");
        w.integer(d.id);
        w.raw(",\"name\":");
        w.str(d.name);
        w.raw(",\"uuid\":");
        w.str(d.uuid);
        w.raw(",\"compute_major\":");
        // The major version is quoted and the minor is not: 8 and 9 give
        // "compute_major":"8","compute_minor":9.
        w.numString(d.compute_major);
        w.raw(",\"compute_minor\":");
        w.integer(d.compute_minor);
        w.raw(",\"l2_cache_size\":");
        w.integer(d.l2_cache_size);
        w.raw(",\"shared_mem_per_block\":");
        w.integer(d.shared_mem_per_block);
        w.raw(",\"regs_per_block\":");
        w.integer(d.regs_per_block);
        w.raw(",\"multi_processor_count\":");
        w.integer(d.multi_processor_count);
        w.raw(",\"warp_size\":");
        w.integer(d.warp_size);
        w.ch('}');
    }
    w.ch(']');
}

std::string devicesToJson(const std::vector<DeviceSample>& devices) {
    std::string out;
    // Only a starting size: the string lengths are not counted, and the writer grows when the
    // guess is short.
    JsonWriter w(out, 2 + devices.size() * 400);
    writeDevices(w, devices);
    w.finish();
    return out;
}

}  // namespace vexol::model
