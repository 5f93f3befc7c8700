/*
 * Compares shortest_decimal with a table of exact texts: the fewest digits that still identify the
 * double, padded with zeros instead of an exponent.
 */
#include <gtest/gtest.h>

#include <limits>

#include "util/number_text.h"

using velmora::shortest_decimal;

TEST(NumberText, ShortestDigitsLaidOutPositionally) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {12.5, "12.5"},
      {3, "3"},
      {0, "0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-7, "0.0000001"},
      {-1.5e-10, "-0.00000000015"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // the double is 99999999999999991611392
      {123456789012345678.0, "123456789012345680"},
      {4.35, "4.35"},
      {0.30000000000000004, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {-42, "-42"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // The wanted text is streamed too, so a failure names its row; 1e-7, for instance, must give
  // seven decimals.
  for (const auto& c : cases) EXPECT_EQ(shortest_decimal(c.v), c.want) << c.want;
}
