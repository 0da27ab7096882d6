/*
 * Checks how copyText fits text into a fixed char array, using inputs that end before, at and
 * inside a multi-byte character, and a null source.
 */
#include "core/activity_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vexol {
namespace {

// Text cut to a field never ends in half a UTF-8 character.
TEST(CopyTextTest, CutsBackOffToACharacterBoundary) {
    const std::string e2 = "\xC3\xA9";              // é, two bytes
    const std::string e3 = "\xE2\x82\xAC";          // €, three bytes
    const std::string e4 = "\xF0\x9F\x98\x80";      // 😀, four bytes
    // "abcde" plus the three-byte sign is 8 bytes. Keeping 7 would leave two bytes of the sign, so
    // the cut moves back to 5.
    struct Case {
        const char* label;
        std::string text;
        std::string kept;  // in a char[8]: at most 7 bytes
    } cases[] = {
        {"fits", "abc" + e3, "abc" + e3},
        {"fills exactly", "abcd" + e3, "abcd" + e3},
        {"ascii cut", "abcdefghij", "abcdefg"},
        {"two-byte char split", "abcdef" + e2, "abcdef"},
        {"three-byte char split after 1", "abcdef" + e3, "abcdef"},
        {"three-byte char split after 2", "abcde" + e3, "abcde"},
        {"four-byte char split after 3", "abcd" + e4, "abcd"},
        {"four-byte char split after 1", "abcdef" + e4, "abcdef"},
        {"whole chars then split", e3 + e3 + e3, e3 + e3},
        {"char ends at the cut", "abcde" + e2 + "x", "abcde" + e2},
        {"stray continuation bytes are cut where they are", "\x80\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80\x80\x80"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        char field[8];
        // The X filling exposes a missing terminator, since the string built from the field would
        // then contain stray X characters.
        std::memset(field, 'X', sizeof field);
        copyText(field, c.text.c_str());
        EXPECT_EQ(std::string(field), c.kept);
    }
    // A null source must still write a terminator, leaving an empty string over the X bytes.
    char field[4] = {'X', 'X', 'X', 'X'};
    copyText(field, nullptr);
    EXPECT_STREQ(field, "");
}

}  // namespace
}  // namespace vexol
