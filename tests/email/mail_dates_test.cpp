/*
 * Checks parse_rfc3339 through one table of texts, each paired with the instant it must give or
 * with nullopt. The rows sit on both ends of the clock's span, one nanosecond inside and outside,
 * and are repeated with UTC offsets so that the limit is judged after the offset is applied.
 */
#include "email/mail_dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kvr::email {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The clock counts signed 64-bit nanoseconds: instants outside its span are
// refused instead of wrapping around.
TEST(Rfc3339Range, InstantsOutsideTheClockSpanAreRefused) {
  constexpr auto kFirst = system_clock::time_point::min();
  constexpr auto kLast = system_clock::time_point::max();
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> instant;  // nullopt: refused
  };
  // The last instant is 9223372036.854775807 s after 1970. At the other end 00:12:43.145224192 is
  // accepted although its whole second, 00:12:43, is already outside, so the fraction has to count
  // before the range is judged.
  const Case kCases[] = {
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00+08:00", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", kLast},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T07:47:16.854775807+08:00", kLast},
      {"2262-04-11T22:47:17-01:00", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", kFirst},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-21T00:12:44Z", kFirst + nanoseconds(854'775'808)},
      {"1677-09-20T23:12:44-01:00", kFirst + nanoseconds(854'775'808)},
      {"1970-01-01T00:00:00Z", system_clock::time_point{}},
      {"2024-03-05T10:21:07.5+08:00", system_clock::time_point{} + std::chrono::seconds(1709605267) +
                                          std::chrono::milliseconds(500)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_rfc3339(c.text);
    EXPECT_EQ(r.has_value(), c.instant.has_value());
    // EXPECT_EQ does not end the test, so both optionals are checked before they are read.
    if (r && c.instant) {
      EXPECT_EQ(r->instant, *c.instant);
    }
  }
}

}  // namespace
}  // namespace kvr::email
