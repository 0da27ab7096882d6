/*
 * Checks the lowest layer of the JSON output, string escaping, number formats and the device
 * array, against tables, a plain byte-by-byte reference, printf and std::to_chars. Each writer
 * test takes the same course: build a JsonWriter over a string with a size guess, write, call
 * finish, and only then read the string. The last test covers the JSON checker itself, whose
 * helpers other tests here use to decode and validate output.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "model/json_format.h"
#include "model/json_writer.h"
#include "support/json_check.h"

namespace vexol::model {
namespace {

TEST(JsonEscapeTest, EscapesExactlyTheSpecialBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\"\\\t\n\r", "\\\"\\\\\\t\\n\\r"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x08", "\\u0008"},
        {"\x0c", "\\u000c"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9", "\xc3\xa9"},  // UTF-8 passes unchanged
        {"\xff\xfe", "\xff\xfe"},  // and is not validated
        {"a/b", "a/b"},
        // Specials at both ends and inside a run longer than one SIMD block.
        {"\"0123456789abcdefghij\"", "\\\"0123456789abcdefghij\\\""},
        {"0123456789abcdef0123456789\n", "0123456789abcdef0123456789\\n"},
        {std::string(40, 'x') + "\x02" + std::string(40, 'y'),
         std::string(40, 'x') + "\\u0002" + std::string(40, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(jsonEscape(c.in), c.out);
        // The writer escapes the same way, inside quotes.
        std::string viaWriter;
        JsonWriter w(viaWriter, 0);
        w.str(c.in);
        w.finish();
        EXPECT_EQ(viaWriter, "\"" + c.out + "\"");
        // Decoding the quoted text must also give back the input, which ties the escaper to the
        // checker's unquoting.
        EXPECT_EQ(test::jsonUnquote(viaWriter), c.in);
    }
}

TEST(JsonEscapeTest, EveryByteValueRoundTrips) {
    std::string all;
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string quoted = "\"" + jsonEscape(all) + "\"";
    // Bytes >= 0x80 are copied raw, so decoding gives back the input exactly.
    EXPECT_EQ(test::jsonUnquote(quoted), all);
}

// Special bytes at every position of strings around the 16-byte block size.
TEST(JsonEscapeTest, MatchesByteByByteReferenceAtEveryPosition) {
    // The slow but obvious version: one byte at a time, with no blocks whose edges could matter.
    auto reference = [](const std::string& in) {
        std::string out;
        char buf[8];
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall
        // under the c < 0x20 test.
        for (unsigned char c : in) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c < 0x20) { std::snprintf(buf, sizeof buf, "\\u%04x", c); out += buf; }
            else out += static_cast<char>(c);
        }
        return out;
    };
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', '\0'};
    // 130 is eight 16-byte blocks plus two bytes, so the special byte visits every position in
    // full blocks and in tails of every length.
    for (size_t len = 1; len <= 130; ++len)
        for (size_t pos = 0; pos < len; ++pos)
            for (char special : specials) {
                std::string in(len, '\xe9');  // high bytes must not count as controls
                in[pos] = special;
                if (pos + 3 < len) in[pos + 3] = '\x7f';
                // Scatters the tab away from the newline: with len 40 and pos 10 it lands on 75 %
                // 40 = 35. In short strings it can overwrite the newline itself, as with len 1,
                // which does no harm because both sides read the finished string.
                if (special == '\n') in[(pos * 7 + 5) % len] = '\t';  // a second escape
                ASSERT_EQ(jsonEscape(in), reference(in)) << "len " << len << " pos " << pos;
                // Text already in the string and a comma after the value show that the writer
                // starts and ends at the right offsets when escapes make the output longer than
                // the input.
                std::string viaWriter = "k";
                JsonWriter w(viaWriter, 0);
                w.str(in);
                w.ch(',');
                w.finish();
                ASSERT_EQ(viaWriter, "k\"" + reference(in) + "\",") << "len " << len << " pos " << pos;
            }
}

// The number formats must match printf in the "C" locale bit for bit.
TEST(JsonWriterTest, NumberFormatsMatchPrintf) {
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_real_distribution<double> pct(-1000.0, 1000.0);
    std::uniform_int_distribution<int> exponent(-40, 40);
    char expected[512];
    for (int i = 0; i < 20000; ++i) {
        // The division is between integers, so the powers are whole: 10^-10 to 10^10 for the float
        // and 10^-5 to 10^5 for the double, which keeps d within about 1e8 in size.
        const float f = static_cast<float>(unit(rng) * std::pow(10.0, exponent(rng) / 4));
        const double d = pct(rng) * std::pow(10.0, exponent(rng) / 8);
        std::string out;
        JsonWriter w(out, 0);
        w.general6(f);
        w.ch('|');
        w.fixed(d, 1);
        w.ch('|');
        w.fixed(d, 4);
        w.finish();
        std::snprintf(expected, sizeof expected, "%g|%.1f|%.4f", static_cast<double>(f), d, d);
        ASSERT_EQ(out, expected) << "float " << f << " double " << d;
    }
}

// Short decimals take a shortcut past the general formatting: every value
// on and around that grid must still print as %g does.
TEST(JsonWriterTest, ShortDecimalsMatchPrintf) {
    // Includes edges of %g: 1e-4 prints as 0.0001 but 5e-5 as 5e-05, and negative zero keeps its
    // sign as -0.
    std::vector<double> values = {0.0,   -0.0,     1e-4,     5e-5,     99.9999, 100.0, 100.5,
                                  100.0001, 123.4567, 999.9999, 123456.0, -0.25, 1e-7};
    // Covers every multiple of 0.0001 up to 2, then every 97th up to 100. As 97 shares no factor
    // with 10, the last digits keep changing.
    for (uint32_t k = 0; k <= 1'000'000; k += (k < 20'000 ? 1 : 97)) values.push_back(k / 10000.0);
    // Fractions with a power of two below are exact in binary and can fall exactly between two
    // six-digit results: 1/512 is 0.001953125, halfway between 0.00195312 and 0.00195313. The tie
    // must go the way printf takes it.
    for (int m = 0; m <= 24; ++m)
        for (uint32_t k : {1u, 3u, 5u, 7u, 1000u, 99999u}) values.push_back(std::ldexp(static_cast<double>(k), -m));
    char expected[64];
    for (const double base : values) {
        // Tries each value, its nearest double on either side, and its rounding to float. The last
        // three are usually not short decimals, though they may print like one: 0.1 as a float is
        // about 0.1000000015 and still prints as 0.1.
        for (const double v : {base, std::nextafter(base, 1e9), std::nextafter(base, -1e9),
                               static_cast<double>(static_cast<float>(base))}) {
            std::string out;
            JsonWriter w(out, 0);
            w.general6(v);
            w.finish();
            std::snprintf(expected, sizeof expected, "%g", v);
            // Hexfloat shows the exact value, which decimal output could hide for neighbours one
            // step apart.
            ASSERT_EQ(out, expected) << std::hexfloat << v;
        }
    }
}

TEST(JsonWriterTest, FormatTable) {
    struct Case {
        const char* expected;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*write)(JsonWriter&);
    };
    // general6 drops trailing zeros while fixed keeps the number of decimals asked for, so 5.0
    // with one decimal stays 5.0. hexString and numString add quotes: 4016 is 15*256 + 11*16,
    // hence "0xfb0". boolWord writes true or false, boolNumber 1 or 0.
    const Case cases[] = {
        {"0.75", [](JsonWriter& w) { w.general6(0.75f); }},
        {"1", [](JsonWriter& w) { w.general6(1.0f); }},
        {"0", [](JsonWriter& w) { w.general6(0.0f); }},
        {"0.5", [](JsonWriter& w) { w.general6(0.5f); }},
        {"0.333333", [](JsonWriter& w) { w.general6(1.0f / 3.0f); }},
        {"1e-07", [](JsonWriter& w) { w.general6(1e-7f); }},
        {"12.3", [](JsonWriter& w) { w.fixed(12.345, 1); }},
        {"5.0", [](JsonWriter& w) { w.fixed(5.0, 1); }},
        {"0.0", [](JsonWriter& w) { w.fixed(0.0, 1); }},
        {"12.5000", [](JsonWriter& w) { w.fixed(12.5, 4); }},
        {"87.1235", [](JsonWriter& w) { w.fixed(87.123456, 4); }},
        {"\"0x0\"", [](JsonWriter& w) { w.hexString(0); }},
        {"\"0xfb0\"", [](JsonWriter& w) { w.hexString(4016); }},
        {"\"0xffffffff\"", [](JsonWriter& w) { w.hexString(0xffffffffu); }},
        {"\"0\"", [](JsonWriter& w) { w.numString(0u); }},
        {"\"4294967295\"", [](JsonWriter& w) { w.numString(4294967295u); }},
        {"-9223372036854775808", [](JsonWriter& w) { w.integer(INT64_MIN); }},
        {"18446744073709551615", [](JsonWriter& w) { w.integer(UINT64_MAX); }},
        {"-2147483648", [](JsonWriter& w) { w.integer(INT32_MIN); }},
        {"255", [](JsonWriter& w) { w.byteNumber(255); }},
        {"true", [](JsonWriter& w) { w.boolWord(true); }},
        {"false", [](JsonWriter& w) { w.boolWord(false); }},
        {"1", [](JsonWriter& w) { w.boolNumber(true); }},
        {"0", [](JsonWriter& w) { w.boolNumber(false); }},
        // Non-finite values have no JSON number form; null keeps the line parseable.
        {"null", [](JsonWriter& w) { w.general6(std::numeric_limits<float>::quiet_NaN()); }},
        {"null", [](JsonWriter& w) { w.fixed(std::numeric_limits<double>::infinity(), 4); }},
        {"null", [](JsonWriter& w) { w.fixed(-std::numeric_limits<double>::infinity(), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        JsonWriter w(out, 0);
        c.write(w);
        w.finish();
        EXPECT_EQ(out, c.expected);
    }
}

// Integers are formatted by the writer itself: every digit count, on both
// sides of each power of ten, and the ends of each type's range, as
// std::to_chars gives them.
template <typename Int>
void expectIntegersMatchToChars() {
    std::vector<Int> values = {0, 1, std::numeric_limits<Int>::max(), std::numeric_limits<Int>::min()};
    // Stopping at a tenth of the maximum keeps p * 10 in range. For uint8_t the limit is 25, so p
    // takes 1 and 10, and the values added are 9, 10, 11, 99, 100 and 101.
    for (Int p = 1; p <= std::numeric_limits<Int>::max() / 10; p = static_cast<Int>(p * 10)) {
        const Int ten = static_cast<Int>(p * 10);
        // Arithmetic on small types gives int, so the casts keep the list to one type.
        for (const Int v : {static_cast<Int>(ten - 1), ten, static_cast<Int>(ten + 1)}) values.push_back(v);
        if constexpr (std::is_signed_v<Int>) {
            values.push_back(static_cast<Int>(-ten));
            // For ten = 10 this is -9, the last one-digit negative next to the -10 above.
            values.push_back(static_cast<Int>(1 - ten));
        }
    }
    for (const Int v : values) {
        char expected[32];
        // to_chars writes no terminating zero, so the length has to come from the returned end
        // pointer. 32 bytes are ample, as the longest 64-bit values take 20 characters.
        char* end = std::to_chars(expected, expected + sizeof expected, v).ptr;
        std::string out;
        JsonWriter w(out, 0);
        w.integer(v);
        w.ch('|');
        w.numString(v);
        w.finish();
        const std::string digits(expected, static_cast<size_t>(end - expected));
        // The plus turns a uint8_t into an int, so the failure message shows a number and not a
        // character.
        ASSERT_EQ(out, digits + "|\"" + digits + "\"") << +v;
    }
}

TEST(JsonWriterTest, IntegersMatchToCharsAtEveryDigitCount) {
    expectIntegersMatchToChars<int32_t>();
    expectIntegersMatchToChars<uint32_t>();
    expectIntegersMatchToChars<int64_t>();
    expectIntegersMatchToChars<uint64_t>();
    expectIntegersMatchToChars<uint8_t>();
}

TEST(JsonWriterTest, GrowsPastAWrongSizeGuessAndAppendsAfterExistingText) {
    std::string out = "prefix:";
    // A guess of one byte is far too small for what follows, so the writer has to grow by itself
    // and keep the text already there.
    JsonWriter w(out, 1);
    const std::string big(5000, '\n');  // every byte escapes to two
    w.str(big);
    w.fixed(1e300, 4);  // over 300 digits
    w.finish();
    ASSERT_EQ(out.compare(0, 8, "prefix:\""), 0);
    // Seven bytes of prefix, two quotes, 5000 newlines at two bytes each, the 301 digits of 1e300,
    // then a point and four decimals: 10315 in all.
    EXPECT_EQ(out.size(), 7 + 2 + 10000 + 301 + 5);
}

// The quotes in the name call for escaping, and the two throttle flags differ so that swapping
// them would show.
DeviceSample sampleDevice() {
    DeviceSample d;
    d.id = 3;
    d.name = "GPU \"A\"";
    d.uuid = "GPU-1";
    d.vendor = "NVIDIA";
    d.pci_bus = 65;
    d.free_mib = 1000;
    d.total_mib = 4000;
    d.used_mib = 3000;
    d.util_gpu = 90;
    d.util_mem = 40;
    d.temp_c = 70;
    d.power_mw = 250000;
    d.clk_gfx = 1500;
    d.clk_sm = 1410;
    d.clk_mem = 5000;
    d.throttle_pwr = true;
    d.throttle_therm = false;
    d.pcie_rx_bw = 123;
    d.pcie_tx_bw = 456;
    return d;
}

TEST(DevicesToJsonTest, EmptyOneAndTwoDevices) {
    EXPECT_EQ(devicesToJson({}), "[]");
    // The memory fields come out as used, free, total, and the throttle flags as 1 and 0 instead
    // of true and false.
    const std::string one =
        "{\"id\":3,\"name\":\"GPU \\\"A\\\"\",\"uuid\":\"GPU-1\",\"vendor\":\"NVIDIA\","
        "\"pci_bus\":65,\"used_mib\":3000,\"free_mib\":1000,\"total_mib\":4000,"
        "\"util_gpu\":90,\"util_mem\":40,\"temp_c\":70,\"power_mw\":250000,\"clk_gfx\":1500,"
        "\"clk_sm\":1410,\"clk_mem\":5000,\"throttle_pwr\":1,\"throttle_therm\":0,"
        "\"pcie_rx_bw\":123,\"pcie_tx_bw\":456}";
    EXPECT_EQ(devicesToJson({sampleDevice()}), "[" + one + "]");
    // Elements are joined by a single comma, with none before the first or after the last.
    EXPECT_EQ(devicesToJson({sampleDevice(), sampleDevice()}), "[" + one + "," + one + "]");
    EXPECT_TRUE(test::isValidJsonObject(one));
}

TEST(JsonCheckTest, AcceptsJsonAndRejectsBrokenLines) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The checker is stricter than JSON alone: it wants exactly one object with nothing after it,
    // so the valid array [1] is refused, and so is a repeated key.
    const Case cases[] = {
        {"{}", true},
        {"{\"a\":1,\"b\":[1,-2.5e+3,\"x\",true,false,null,{}],\"c\":{\"d\":\"\\u00e9\"}}", true},
        {"{\"a\":1,\"a\":2}", false},  // repeated key
        {"{\"a\":1}\n", false},        // trailing byte
        {"{\"a\":1", false},
        {"{\"a\":01}", false},
        {"{\"a\":1.}", false},
        {"{\"a\":nan}", false},
        {"{\"a\":\"tab\there\"}", false},  // raw control byte
        {"{\"a\":\"\\x\"}", false},
        {"[1]", false},
        {"{\"a\":1,}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(test::isValidJsonObject(c.text), c.valid);
    }
    // Only top-level keys are listed, in document order and not sorted; the nested x is left out.
    EXPECT_EQ(test::jsonKeys("{\"b\":1,\"a\":{\"x\":2}}"), (std::vector<std::string>{"b", "a"}));
    // A nested object comes back as its raw text, and a missing key gives nullopt, which keeps it
    // apart from an empty value.
    EXPECT_EQ(test::jsonRawValue("{\"b\":1,\"a\":{\"x\":2}}", "a"), "{\"x\":2}");
    EXPECT_EQ(test::jsonRawValue("{\"b\":1}", "a"), std::nullopt);
}

}  // namespace
}  // namespace vexol::model
