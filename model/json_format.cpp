/*
 * Copies clean bytes in AVX2 blocks for the JSON writer and offers two helpers that return whole
 * strings. Escaping alternates clean runs with escape sequences; the device array goes through
 * JsonWriter.
 */
#include "model/json_format.h"

#include "model/json_writer.h"
#include "model/record_writer.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vexol::model {

#if defined(__x86_64__)
// blockBytes must be a multiple of 32, since each pass loads and stores a full block.
__attribute__((target("avx2"))) size_t copyCleanBlocksAvx2(char* out, const char* in,
                                                             size_t blockBytes) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lastControl = _mm256_set1_epi8(0x1F);
    for (size_t i = 0; i < blockBytes; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // Stored before the check, so out may hold unescaped bytes past the returned count.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
        // min_epu8(v, 0x1F) == v exactly when v <= 0x1F (unsigned).
        const __m256i hit = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
            _mm256_cmpeq_epi8(_mm256_min_epu8(v, lastControl), v));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        // A quote at byte 5 of the second block returns 32 + 5 = 37.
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
    // Room for the longest escape, six bytes with no terminator.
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

std::string devicesToJson(const std::vector<DeviceSample>& devices) {
    std::string out;
    JsonWriter w(out, valueRoom<Form::Array>(devices));
    writeValue<Form::Array>(w, devices);
    // Trims the writer's scratch bytes, which out would otherwise still end with.
    w.finish();
    return out;
}

}  // namespace vexol::model
