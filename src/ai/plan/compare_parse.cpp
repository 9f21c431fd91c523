/*
 * Reads month and date wording out of a question with regular expressions and turns it into
 * numbers, date ranges and yes/no answers. Captured month and year digits pass through one strict
 * number parser, so a month such as 13 is dropped instead of raising an error. The two period
 * tests build on the month scanners, so a change to a month pattern also changes how questions are
 * classified. Today's date matters only for relative years such as 去年.
 */
#include "ai/plan/compare_parse.h"

#include "ai/query/period_phrase.h"
#include "util/clock.h"
#include "util/regex.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>

namespace kvr::ai::plan {

namespace {

const util::Regex& year_month_re() { return KVR_REGEX(kCompareYearMonthRe, R"((\d{4})\s*年\s*(\d{1,2})\s*月)"); }
const util::Regex& month_re() { return KVR_REGEX(kCompareMonthRe, R"((\d{1,2})\s*月)"); }

// Plain ASCII decimal digits only (the patterns' \d also takes other digits).
template <class T>
std::optional<T> plain_number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow and empty input show up in ec; the pointer check refuses text with anything left
  // after the digits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> month_of(std::string_view s) {
  auto m = plain_number<std::uint32_t>(s);
  if (!m || *m < 1 || *m > 12) return std::nullopt;
  return m;
}

bool is_leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

AbsoluteDateRange month_range(std::int32_t year, std::uint32_t month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed by month - 1, so a month outside 1..12 would read past it. February 2024
  // ends on 29, February 2023 on 28.
  const int last = month == 2 && is_leap(year) ? 29 : days[month - 1];
  return {fmt::format("{:04}-{:02}-01", year, month), fmt::format("{:04}-{:02}-{:02}", year, month, last)};
}

std::vector<std::pair<std::int32_t, std::uint32_t>> year_months_in_query(std::string_view question) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> out;
  for (const auto& m : year_month_re().find_all(question)) {
    auto y = plain_number<std::int32_t>(m.str(1));
    auto mo = month_of(m.str(2));
    if (y && mo) out.emplace_back(*y, *mo);
  }
  return out;
}

std::vector<NamedMonth> months_in_query(std::string_view question) {
  // Years written before a month carry on to the months after it, so
  // "2024年3月和4月" means March and April of 2024; a year named by its
  // distance counts from today's ("今年3月和去年3月" are two years' March).
  const auto year_matches =
      KVR_REGEX(kCompareYearRe, R"((\d{4})\s*年|(今年|本年)|(去年|上年)|(前年))").find_all(question);
  std::optional<std::int32_t> this_year;
  auto year_of = [&](const util::Match& y) -> std::optional<std::int32_t> {
    if (y.has(1)) return plain_number<std::int32_t>(y.str(1));
    // Read at most once per call, so all relative years in one question count from the same year.
    if (!this_year) this_year = plain_number<std::int32_t>(std::string_view(util::Clock::local_today()).substr(0, 4));
    if (!this_year) return std::nullopt;
    return *this_year - (y.has(2) ? 0 : y.has(3) ? 1 : 2);
  };
  std::vector<NamedMonth> out;
  for (const auto& m : month_re().find_all(question)) {
    auto mo = month_of(m.str(1));
    if (!mo) continue;
    NamedMonth named{std::nullopt, *mo};
    for (const auto& y : year_matches) {
      // Matches come left to right, so the last year ending before the month wins. In
      // "2024年3月和2025年4月" the loop stops before 2025 for March but reaches it for April.
      if (y.end() > m.start(1)) break;
      if (auto year = year_of(y)) named.year = *year;
    }
    out.push_back(named);
  }
  return out;
}

std::optional<std::uint32_t> month_in_query(std::string_view question) {
  // A year-month wins even over a bare month written earlier: "4月和2024年3月" gives 3. If that first
  // match is out of range, the result is empty and no later match is tried.
  if (auto m = year_month_re().find(question)) return month_of(m->str(2));
  if (auto m = month_re().find(question)) return month_of(m->str(1));
  return std::nullopt;
}

std::uint32_t month_of_date_text(std::string_view date) {
  const auto first = date.find('-');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = date.substr(first + 1);
  rest = rest.substr(0, rest.find('-'));
  return plain_number<std::uint32_t>(rest).value_or(0);
}

bool range_covers_month(const AbsoluteDateRange& range, std::uint32_t month) {
  const auto s = month_of_date_text(range.start_date);
  const auto e = month_of_date_text(range.end_date);
  if (s == 0 || e == 0) return false;
  if (s <= e) return s <= month && month <= e;
  // The range runs over the year end: November to February (11, 2) covers 12 and 1 but not 6.
  return month >= s || month <= e;
}

std::optional<ConfirmedRanges> confirmed_ranges_in_query(std::string_view question) {
  // Only the digit layout is matched; the dates are returned as written, without a calendar check.
  auto m = KVR_REGEX(kCompareConfirmRe,
                     R"((?:(?:或确认使用默认[：:])?\s*)?(\d{4}-\d{2}-\d{2})\s*[\-–—至]\s*(\d{4}-\d{2}-\d{2})\s*对比\s*(\d{4}-\d{2}-\d{2})\s*[\-–—至]\s*(\d{4}-\d{2}-\d{2}))")
               .find(question);
  if (!m) return std::nullopt;
  return ConfirmedRanges{{std::string(m->str(1)), std::string(m->str(2))},
                         {std::string(m->str(3)), std::string(m->str(4))}};
}

bool names_two_periods(std::string_view question) {
  if (year_months_in_query(question).size() >= 2 || months_in_query(question).size() >= 2) return true;
  return util::contains(question, "本月") && util::contains_any(question, {"上月", "上个月"});
}

bool names_one_period(std::string_view question) {
  const auto phrase = query::find_period_phrase(question);
  if (!phrase) return false;
  // A blank where the phrase stood keeps the digits on either side apart.
  std::string rest(question.substr(0, phrase->begin));
  rest += ' ';
  rest += question.substr(phrase->end);
  // Any month left outside the phrase, or 本月 beside 上月, means the phrase does not cover the whole
  // question.
  return months_in_query(rest).empty() && !names_two_periods(rest);
}

}  // namespace kvr::ai::plan
