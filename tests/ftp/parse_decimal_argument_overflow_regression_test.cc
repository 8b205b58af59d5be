// ParseDecimalArgument multiplied its running value by ten before testing the
// bound, so with bounds near the 64-bit limits a long digit run overflowed
// (undefined behaviour; in practice it wrapped and accepted a wrong number), and
// it negated the maximum, which overflows for the most negative one.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "ftp/ftp_arguments.h"

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ParseDecimalArgumentOverflowRegressionTest, RefusesNumbersBeyondWideBoundsWithoutOverflow) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  const Case kCases[] = {
      {"-9223372036854775808", true, kMin},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775809", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854477580", true, -9223372036854477580},
      {"-92233720368544775808", false, 0},  // the input the fuzzer found
      {"-9999999999999999999", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : kCases) {
    int64_t value = 42;
    EXPECT_EQ(ParseDecimalArgument(c.text, kMin, kMax, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.want : 42) << c.text;
  }
}

TEST(ParseDecimalArgumentOverflowRegressionTest, TakesTheMostNegativeValueAsItsOwnRange) {
  int64_t value = 42;
  EXPECT_TRUE(ParseDecimalArgument("-9223372036854775808", kMin, kMin, value));
  EXPECT_EQ(value, kMin);
  EXPECT_FALSE(ParseDecimalArgument("0", kMin, kMin, value));
  EXPECT_FALSE(ParseDecimalArgument("-9223372036854775807", kMin, kMin, value));
  EXPECT_EQ(value, kMin);
}

}  // namespace
