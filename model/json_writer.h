#pragma once
// Append-only JSON text builder used by every record model.
//
// Writes straight into a std::string through a raw cursor: the caller sizes
// the string once with a good estimate and each value only checks the space
// left. Numbers go through std::to_chars, so the output never depends on the
// process locale (no digit grouping, always '.' as the decimal point) and
// matches printf-style formatting in the "C" locale.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "model/events.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexol::model {

// Bytes JSON needs escaped: below 0x20, '"' and '\\'.
inline constexpr struct JsonSpecialTable {
    bool special[256] = {};
    constexpr JsonSpecialTable() {
        for (int c = 0; c < 0x20; ++c) special[c] = true;
        special[static_cast<unsigned char>('"')] = true;
        special[static_cast<unsigned char>('\\')] = true;
    }
} kJsonSpecial{};

// First byte in [p, end) that JSON needs escaped, or end when there is none.
inline const char* findJsonSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i lastControl = _mm_set1_epi8(0x1F);
        // min_epu8(v, 0x1F) == v exactly when v <= 0x1F (unsigned).
        auto specialMask = [&](const char* at) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
            return static_cast<unsigned>(_mm_movemask_epi8(hit));
        };
        for (; end - p >= 16; p += 16)
            if (const unsigned mask = specialMask(p)) return p + __builtin_ctz(mask);
        if (p == end) return end;
        // The last partial block: one load that ends at `end`, overlapping
        // bytes already known to be clean.
        const char* last = end - 16;
        const unsigned mask = specialMask(last) >> (p - last);
        return mask != 0 ? p + __builtin_ctz(mask) : end;
    }
#endif
    for (; p < end; ++p)
        if (kJsonSpecial.special[static_cast<unsigned char>(*p)]) return p;
    return end;
}

// Writes the escape sequence of one special byte (2 or 6 bytes) at out.
inline char* writeJsonEscape(char* out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
        case '\t': *out++ = 't'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        default:
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
    }
    return out;
}

class JsonWriter {
public:
    // Appends to out, which is first grown by sizeHint bytes of scratch space.
    JsonWriter(std::string& out, size_t sizeHint) : out_(out) {
        const size_t start = out_.size();
        out_.resize(start + std::max<size_t>(sizeHint, 64));
        cursor_ = out_.data() + start;
        end_ = out_.data() + out_.size();
    }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Trims the scratch space; call once when the record is complete.
    void finish() { out_.resize(static_cast<size_t>(cursor_ - out_.data())); }

    // Literal text such as a key with its punctuation: w.raw(",\"pid\":").
    template <size_t N>
    void raw(const char (&text)[N]) {
        rawView(std::string_view(text, N - 1));
    }
    void rawView(std::string_view text) {
        need(text.size());
        std::memcpy(cursor_, text.data(), text.size());
        cursor_ += text.size();
    }
    void ch(char c) {
        need(1);
        *cursor_++ = c;
    }

    // A JSON string: quotes around the escaped bytes.
    void str(std::string_view text) {
        need(text.size() + 2);
        *cursor_++ = '"';
        const char* in = text.data();
        const char* const inEnd = in + text.size();
        for (;;) {
            const char* special = findJsonSpecial(in, inEnd);
            const size_t run = static_cast<size_t>(special - in);
            std::memcpy(cursor_, in, run);
            cursor_ += run;
            in = special;
            if (in == inEnd) break;
            // Up to 6 bytes for this one, the rest unescaped, the closing quote.
            need(static_cast<size_t>(inEnd - in) + 6);
            cursor_ = writeJsonEscape(cursor_, static_cast<unsigned char>(*in++));
        }
        *cursor_++ = '"';
    }

    template <typename Int>
    void integer(Int value) {
        need(kIntRoom);
        cursor_ = std::to_chars(cursor_, cursor_ + kIntRoom, value).ptr;
    }
    // u8 as a number, not a character.
    void byteNumber(uint8_t value) { integer(static_cast<unsigned>(value)); }
    // The decimal digits of the number as a JSON string.
    template <typename Int>
    void numString(Int value) {
        need(kIntRoom + 2);
        *cursor_++ = '"';
        cursor_ = std::to_chars(cursor_, cursor_ + kIntRoom, value).ptr;
        *cursor_++ = '"';
    }
    // "0x" and lowercase hex digits, quoted.
    void hexString(uint32_t value) {
        need(kIntRoom + 4);
        *cursor_++ = '"';
        *cursor_++ = '0';
        *cursor_++ = 'x';
        cursor_ = std::to_chars(cursor_, cursor_ + kIntRoom, value, 16).ptr;
        *cursor_++ = '"';
    }
    void boolWord(bool value) {
        if (value)
            raw("true");
        else
            raw("false");
    }
    void boolNumber(bool value) { ch(value ? '1' : '0'); }

    // printf %g: 6 significant digits, trailing zeros dropped, exponent form
    // for very small or large magnitudes.
    void general6(double value) {
        if (!std::isfinite(value)) return raw("null");
        need(kGeneralRoom);
        cursor_ = std::to_chars(cursor_, cursor_ + kGeneralRoom, value,
                                std::chars_format::general, 6)
                      .ptr;
    }
    // printf %.Nf: exactly `digits` digits after the point, rounded to nearest.
    void fixed(double value, int digits) {
        if (!std::isfinite(value)) return raw("null");
        const size_t room = kFixedRoom + static_cast<size_t>(digits);
        need(room);
        cursor_ = std::to_chars(cursor_, cursor_ + room, value, std::chars_format::fixed, digits)
                      .ptr;
    }

private:
    static constexpr size_t kIntRoom = 24;       // 20 digits and a sign fit
    static constexpr size_t kGeneralRoom = 32;   // "-1.23457e+308"
    static constexpr size_t kFixedRoom = 330;    // 309 integer digits of DBL_MAX, sign, point

    void need(size_t n) {
        if (static_cast<size_t>(end_ - cursor_) < n) grow(n);
    }
    void grow(size_t n) {
        const size_t used = static_cast<size_t>(cursor_ - out_.data());
        out_.resize(std::max(out_.size() * 2, used + n));
        cursor_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* cursor_;
    char* end_;
};

// The nested pieces shared by several records.
// {"cpu_pct":fixed1,"ram_used_mib":u64,"ram_total_mib":u64}
void writeHost(JsonWriter& w, const HostSample& host);
// [{"id":..,...,"pcie_tx_bw":..},...]
void writeDevices(JsonWriter& w, const std::vector<DeviceSample>& devices);
// [{"id":..,"name":..,"uuid":..,"compute_major":"8",...,"warp_size":..},...]
void writeStaticDevices(JsonWriter& w, const std::vector<CudaStaticDeviceInfo>& devices);

}  // namespace vexol::model
