// Calendar months and the month names of a question, shared by the
// comparison builder and the compare-period follow-ups.
#pragma once

#include "ai/plan/plan_records.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::plan {

// The whole month: "{:04}-{:02}-01" to its last day. `month` must be 1..12.
AbsoluteDateRange month_range(std::int32_t year, std::uint32_t month);

// A (year, month) named in the question, in the order written. `year` is
// the year written with the month, or the last year written before it
// (2024年, or 今年, 去年, 前年 counted from today's year), or none when the
// question names no year up to that month.
struct NamedMonth {
  std::optional<std::int32_t> year;
  std::uint32_t month = 0;
};
// Every month named (1..12 only), left to right.
std::vector<NamedMonth> months_in_query(std::string_view question);
// The months written with their own year ("2024年3月"), left to right.
std::vector<std::pair<std::int32_t, std::uint32_t>> year_months_in_query(std::string_view question);

// The month of the first year-month match, else of the first month match (1..12).
std::optional<std::uint32_t> month_in_query(std::string_view question);
// The month number of "YYYY-MM-DD" (its second "-" piece), 0 when none.
std::uint32_t month_of_date_text(std::string_view date);
// True when the range's month numbers cover `month` (years ignored; wraps over the year end).
bool range_covers_month(const AbsoluteDateRange& range, std::uint32_t month);

// The two ranges of the confirmation text "A1–A2 对比 B1–B2" (current first, baseline second).
struct ConfirmedRanges {
  AbsoluteDateRange current;
  AbsoluteDateRange baseline;
};
std::optional<ConfirmedRanges> confirmed_ranges_in_query(std::string_view question);

// True when the question names two periods the comparison builder places by
// itself: two year-months, two months, or this month with last month.
bool names_two_periods(std::string_view question);
// True when every month the question names is inside its one period phrase
// (query/period_phrase.h: 去年3月至5月, 今年3月和4月, 去年12月到今年2月).
bool names_one_period(std::string_view question);

}  // namespace kvr::ai::plan
