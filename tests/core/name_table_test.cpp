#include "core/name_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vexol {
namespace {

TEST(NameTableTest, SameTextSameIdAndEveryTextWhole) {
    NameTable& names = NameTable::instance();
    const std::string longName = "_ZN2at6native" + std::string(2301, 'x');  // torch's longest is 2,301 bytes
    const uint32_t a = names.intern(longName);
    EXPECT_NE(a, NameTable::kEmpty);
    EXPECT_EQ(names.intern(std::string(longName)), a);
    EXPECT_EQ(names.text(a), longName);
    // Names that agree in their first 127 bytes are different names.
    const std::string other = longName.substr(0, 200) + "y";
    EXPECT_NE(names.intern(other), a);
    EXPECT_EQ(names.text(names.intern(other)), other);

    EXPECT_EQ(names.intern(""), NameTable::kEmpty);
    EXPECT_EQ(names.internCached(nullptr), NameTable::kEmpty);
    EXPECT_EQ(names.text(NameTable::kEmpty), "");
    EXPECT_EQ(names.text(0xFFFFFFF0u), "");  // never handed out
}

// The cache is keyed by pointer, but a pointer may come back holding another
// text: the bytes decide.
TEST(NameTableTest, CachedPointerWithNewContentsGetsItsOwnId) {
    NameTable& names = NameTable::instance();
    char buffer[32];
    std::strcpy(buffer, "kernel_a");
    const uint32_t a = names.internCached(buffer);
    EXPECT_EQ(names.internCached(buffer), a);
    std::strcpy(buffer, "kernel_ab");  // a prefix of the new text is the old one
    const uint32_t ab = names.internCached(buffer);
    EXPECT_NE(ab, a);
    EXPECT_EQ(names.text(ab), "kernel_ab");
    std::strcpy(buffer, "kernel_");
    EXPECT_EQ(names.text(names.internCached(buffer)), "kernel_");
    EXPECT_EQ(names.intern("kernel_a"), a);
}

// Past its byte limit the table refuses new texts and counts them; what it
// holds stays readable and known texts keep their ids.
TEST(NameTableTest, FullTableRefusesAndCounts) {
    NameTable& names = NameTable::instance();
    const uint32_t early = names.intern("early");
    const uint64_t refusedBefore = names.refused();
    const std::string chunk(1u << 20, 'c');
    size_t i = 0;
    while (names.refused() == refusedBefore) names.intern(std::to_string(i++) + chunk);
    EXPECT_LE(i, NameTable::kByteCap / chunk.size() + 1);
    EXPECT_EQ(names.refused(), refusedBefore + 1);
    EXPECT_EQ(names.intern("again" + chunk), NameTable::kEmpty);
    EXPECT_EQ(names.refused(), refusedBefore + 2);
    EXPECT_EQ(names.intern("early"), early);
    EXPECT_EQ(names.text(early), "early");
    EXPECT_EQ(names.text(names.intern("0" + chunk)), "0" + chunk);
}

}  // namespace
}  // namespace vexol
