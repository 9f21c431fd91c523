/*
 * Reads year, month and day from left to right, each step cutting what it consumed off the front
 * of one shared view, and stops at the first failure, whose text becomes the error.
 */
#include "date_utils/strict_date.h"

namespace kvr::date_utils {

namespace {

constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Up to `max` ASCII digits at the front of `s` (at least one).
std::expected<int, std::string_view> number(std::string_view& s, std::size_t max) {
  if (s.empty()) return std::unexpected(kTooShort);
  std::size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0) return std::unexpected(kInvalid);
  // Digits beyond `max` stay in `s` for the next step to reject: "2025-123-1" leaves "3-1" after
  // the month, so the dash check reports invalid characters.
  s.remove_prefix(n);
  return v;
}

std::expected<void, std::string_view> literal(std::string_view& s, char c) {
  if (s.empty()) return std::unexpected(kTooShort);
  if (s.front() != c) return std::unexpected(kInvalid);
  s.remove_prefix(1);
  return {};
}

}  // namespace

std::expected<std::chrono::year_month_day, std::string> parse_strict_ymd(std::string_view text) {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  std::string_view s = text;
  auto y = number(s, 4);
  if (!y) return fail(y.error());
  if (auto r = literal(s, '-'); !r) return fail(r.error());
  auto m = number(s, 2);
  if (!m) return fail(m.error());
  if (auto r = literal(s, '-'); !r) return fail(r.error());
  auto d = number(s, 2);
  if (!d) return fail(d.error());
  // Tested before the calendar, so "2025-13-011" reports trailing input and not the month 13.
  if (!s.empty()) return fail(kTooLong);
  const std::chrono::year_month_day day{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // The digit limits still let through days that do not exist, such as 2025-02-29 or month 0.
  if (!day.ok()) return fail(kOutOfRange);
  return day;
}

}  // namespace kvr::date_utils
