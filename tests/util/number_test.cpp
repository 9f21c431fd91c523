/*
 * Runs one table of inputs through parse_decimal twice, first under the locale already in force
 * and then while a comma-decimal locale is held, so a parser that follows the locale's separator
 * fails the second pass.
 */
#include "util/number.h"

#include "support/numeric_locale.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kvr::util {
namespace {

void expect_table() {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1234.50", 1234.5}, {"-3", -3.0},        {"+2.5", 2.5},         {".5", 0.5},          {"5.", 5.0},
      {"1e3", 1000.0},     {"1E-2", 0.01},      {"1e-400", 0.0},       {"1e999", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {"", std::nullopt},  {".", std::nullopt}, {"1e", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"--1", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse_decimal(c.text);
    // A mismatch ends the table here, so the next line dereferences c.value only when it is set.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
  }
  // -0.0 equals 0.0 in a comparison, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(*parse_decimal("-0")));
}

TEST(ParseDecimal, PlainDecimalsOnly) { expect_table(); }

TEST(ParseDecimal, SameUnderACommaDecimalLocale) {
  test::CommaDecimalLocale de;
  ASSERT_TRUE(de.active()) << "the de_DE.UTF-8 locale is missing (tools/install-deps.sh creates it)";
  expect_table();
}

}  // namespace
}  // namespace kvr::util
