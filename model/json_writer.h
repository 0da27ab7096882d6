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
#include <type_traits>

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

#if defined(__SSE2__)
// Bit i set when byte i of v needs escaping.
inline unsigned jsonSpecialMask(__m128i v) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    // min_epu8(v, 0x1F) == v exactly when v <= 0x1F (unsigned).
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
inline __m128i loadBlock(const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
#endif

// First byte in [p, end) that JSON needs escaped, or end when there is none.
inline const char* findJsonSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        for (; end - p >= 16; p += 16)
            if (const unsigned mask = jsonSpecialMask(loadBlock(p))) return p + __builtin_ctz(mask);
        if (p == end) return end;
        // The last partial block: one load that ends at `end`, overlapping
        // bytes already known to be clean.
        const char* last = end - 16;
        const unsigned mask = jsonSpecialMask(loadBlock(last)) >> (p - last);
        return mask != 0 ? p + __builtin_ctz(mask) : end;
    }
#endif
    for (; p < end; ++p)
        if (kJsonSpecial.special[static_cast<unsigned char>(*p)]) return p;
    return end;
}

// True when some byte of the word needs escaping (exact, no false positives:
// a borrow only crosses into higher bytes after a real hit below).
template <typename Word>
inline bool wordHasJsonSpecial(Word x) {
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;  // 0x0101...
    constexpr Word highs = ones * 0x80;
    const Word control = (x - ones * 0x20) & ~x & highs;
    const Word q = x ^ (ones * static_cast<unsigned char>('"'));
    const Word b = x ^ (ones * static_cast<unsigned char>('\\'));
    return (control | ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs)) != 0;
}

// Copies the bytes of [in, end) up to the first one that needs escaping to
// out and returns how many; scanning and copying are one pass. Stores stay
// within [out, out + (end - in)) but may write bytes past the returned run,
// which the caller overwrites next.
inline size_t copyCleanRunSse(char* out, const char* in, const char* end) {
    const char* p = in;
    const size_t n = static_cast<size_t>(end - in);
#if defined(__SSE2__)
    if (n >= 16) {
        for (; end - p >= 32; p += 32, out += 32) {
            const __m128i v0 = loadBlock(p);
            const __m128i v1 = loadBlock(p + 16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v1);
            const unsigned mask = jsonSpecialMask(v0) | (jsonSpecialMask(v1) << 16);
            if (mask != 0) return static_cast<size_t>(p - in) + __builtin_ctz(mask);
        }
        if (end - p >= 16) {
            const __m128i v = loadBlock(p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            if (const unsigned mask = jsonSpecialMask(v))
                return static_cast<size_t>(p - in) + __builtin_ctz(mask);
            p += 16;
            out += 16;
        }
        if (p == end) return n;
        // The last partial block: one load ending at `end`, overlapping bytes
        // this call has already copied verbatim (at least 16 were given).
        const char* last = end - 16;
        const __m128i v = loadBlock(last);
        const unsigned mask = jsonSpecialMask(v) >> (p - last);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out - (p - last)), v);
        return mask != 0 ? static_cast<size_t>(p - in) + __builtin_ctz(mask) : n;
    }
#endif
    // Short runs: two overlapping word loads cover the bytes; a clean pair
    // is stored the same way.
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, end - 8, 8);
        if (!wordHasJsonSpecial(a) && !wordHasJsonSpecial(b)) {
            std::memcpy(out, &a, 8);
            std::memcpy(out + n - 8, &b, 8);
            return n;
        }
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, end - 4, 4);
        if (!wordHasJsonSpecial(a) && !wordHasJsonSpecial(b)) {
            std::memcpy(out, &a, 4);
            std::memcpy(out + n - 4, &b, 4);
            return n;
        }
    }
    for (; p < end && !kJsonSpecial.special[static_cast<unsigned char>(*p)]; ++p) *out++ = *p;
    return static_cast<size_t>(p - in);
}

#if defined(__x86_64__)
// Whole 32-byte blocks with AVX2: copies [in, in + blockBytes) up to the
// first byte that needs escaping and returns how many bytes were clean
// (blockBytes when none). Only called when the CPU has AVX2.
size_t copyCleanBlocksAvx2(char* out, const char* in, size_t blockBytes);
inline const bool kCpuHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// copyCleanRunSse, with long runs handed to the AVX2 loop where available.
inline size_t copyCleanRun(char* out, const char* in, const char* end) {
#if defined(__x86_64__)
    const size_t n = static_cast<size_t>(end - in);
    if (n >= 64 && kCpuHasAvx2) {
        const size_t blocks = n & ~size_t{31};
        const size_t clean = copyCleanBlocksAvx2(out, in, blocks);
        if (clean < blocks) return clean;
        return clean + copyCleanRunSse(out + clean, in + clean, end);
    }
#endif
    return copyCleanRunSse(out, in, end);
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

// The decimal digits of value at out (a minus sign first when negative),
// exactly as std::to_chars writes them; returns the end. Written here and
// always inlined: a record writes a few dozen numbers in a row, and past the
// compiler's inlining budget each std::to_chars became a call.
template <typename Int>
[[gnu::always_inline]] inline char* writeDecimal(char* out, Int value) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    using U = std::make_unsigned_t<Int>;
    U u = static_cast<U>(value);
    if constexpr (std::is_signed_v<Int>) {
        if (value < 0) {
            *out++ = '-';
            u = static_cast<U>(U{0} - u);
        }
    }
    // Digits counted four at a time.
    unsigned digits = 1;
    for (U rest = u;; rest /= 10000, digits += 4) {
        if (rest < 10) break;
        if (rest < 100) { digits += 1; break; }
        if (rest < 1000) { digits += 2; break; }
        if (rest < 10000) { digits += 3; break; }
    }
    char* const end = out + digits;
    char* p = end;
    while (u >= 100) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10)
        std::memcpy(p - 2, kPairs + 2 * u, 2);
    else
        p[-1] = static_cast<char>('0' + u);
    return end;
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
        need(text.size() + 2 + kCopySlack);
        const char* in = text.data();
        const char* const end = in + text.size();
        char* out = cursor_;
        *out++ = '"';
        for (;;) {
            const size_t run = copyCleanRun(out, in, end);
            out += run;
            in += run;
            if (in == end) break;
            // Up to 6 bytes for this one, the rest unescaped, the copy slack.
            cursor_ = out;
            need(static_cast<size_t>(end - in) + 6 + kCopySlack);
            out = writeJsonEscape(cursor_, static_cast<unsigned char>(*in++));
        }
        *out++ = '"';
        cursor_ = out;
    }

    template <typename Int>
    void integer(Int value) {
        need(kIntRoom);
        cursor_ = writeDecimal(cursor_, value);
    }
    // u8 as a number, not a character.
    void byteNumber(uint8_t value) { integer(static_cast<unsigned>(value)); }
    // The decimal digits of the number as a JSON string.
    template <typename Int>
    void numString(Int value) {
        need(kIntRoom + 2);
        *cursor_++ = '"';
        cursor_ = writeDecimal(cursor_, value);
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
        // Occupancies and other ratios are mostly short decimals (0.25, 1,
        // 0.0625): a value that is a whole number of ten-thousandths below
        // 100 has at most six significant digits, so %g prints exactly those
        // digits, trailing zeros dropped. Anything else takes the general path.
        const double scaled = value * 10000.0;
        if (value < 100.0 && !std::signbit(value) && scaled == std::floor(scaled)) {
            const auto n = static_cast<uint32_t>(scaled);
            cursor_ = std::to_chars(cursor_, cursor_ + kIntRoom, n / 10000).ptr;
            uint32_t fraction = n % 10000;
            if (fraction != 0) {
                int digits = 4;
                while (fraction % 10 == 0) {
                    fraction /= 10;
                    --digits;
                }
                *cursor_++ = '.';
                for (int i = digits - 1; i >= 0; --i) {
                    cursor_[i] = static_cast<char>('0' + fraction % 10);
                    fraction /= 10;
                }
                cursor_ += digits;
            }
            return;
        }
        cursor_ = std::to_chars(cursor_, cursor_ + kGeneralRoom, value,
                                std::chars_format::general, 6)
                      .ptr;
    }
    // printf %.Nf: exactly `digits` digits after the point, rounded to nearest.
    void fixed(double value, int digits) {
        if (!std::isfinite(value)) return raw("null");
        // Room for DBL_MAX's 309 digits only when the value is that large.
        const size_t room = (std::fabs(value) < 1e17 ? kIntRoom : kFixedRoom) + static_cast<size_t>(digits);
        need(room);
        cursor_ = std::to_chars(cursor_, cursor_ + room, value, std::chars_format::fixed, digits)
                      .ptr;
    }

private:
    static constexpr size_t kCopySlack = 16;     // spare room past every string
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

}  // namespace vexol::model
