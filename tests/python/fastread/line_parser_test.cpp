// The line parser takes an integer in a text column as its decimal text (the
// engine's reading of profile_sample's numeric "device_id") and refuses the
// integers whose text the engine would write otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_parser.h"

namespace vexol::fastread {
namespace {

struct Case {
  const char* value;
  bool taken;
  const char* text;  // the column's text when taken
};

TEST(LineParserTest, IntegersInATextColumnAreTheirText) {
  const Case cases[] = {
      {"3", true, "3"},
      {"0", true, "0"},
      {"-5", true, "-5"},
      {"18446744073709551615", true, "18446744073709551615"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"\"7\"", true, "7"},
      {"-0", false, ""},
      {"18446744073709551616", false, ""},
      {"-9223372036854775809", false, ""},
      {"123456789012345678901234", false, ""},
      {"1.5", false, ""},
      {"1e3", false, ""},
      {"true", false, ""},
  };
  LineParser parser({{"device_id", ColumnType::kText}, {"ts_ns", ColumnType::kInt64}});
  for (const Case& c : cases) {
    std::string line = std::string("{\"device_id\":") + c.value + ",\"ts_ns\":9}";
    LineKind kind = parser.parse(line.data(), line.size());
    SCOPED_TRACE(line);
    if (!c.taken) {
      EXPECT_EQ(kind, LineKind::kRefused);
      continue;
    }
    ASSERT_EQ(kind, LineKind::kRow) << parser.reason();
    ASSERT_TRUE(parser.fields()[0].valid);
    EXPECT_EQ(std::string(parser.fields()[0].s), c.text);
    EXPECT_EQ(parser.fields()[1].i, 9);  // the value after the integer is read as before
  }
}

TEST(LineParserTest, AnIntegerAtTheEndOfTheBlockIsNotReadPast) {
  LineParser parser({{"device_id", ColumnType::kText}});
  std::string block = "{\"device_id\":12345";
  // Only the bytes up to the digits: the parser must stop at the block's end.
  std::vector<char> exact(block.begin(), block.end());
  EXPECT_EQ(parser.parse(exact.data(), exact.size()), LineKind::kRefused);
}

}  // namespace
}  // namespace vexol::fastread
