// Date normalisation: the written date forms the system recognises become the
// stored "%Y-%m-%d"; every other text comes back trimmed, with a warning in the
// log. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvr::date_utils {

// How a short slash date whose two numbers could both be the month is read.
enum class ShortDateHint {
  UnambiguousOnly = 0,  // not converted
  DayFirst = 1,         // day / month / year
};

// Trims White_Space, then in order: YYYY-MM-DD as is (not validated);
// YYYY/MM/DD..., YYYY年MM月DD日... and YYYY[-/]M[-/]D... (padded) from their
// prefix; M/D/YY and M/D/YYYY as a whole, with the two numbers resolved by
// resolve_ambiguous_short_date. Anything else: the trimmed text after the WARN
// "[normalize_date] 无法识别的日期格式: '<text>'". Empty stays empty.
std::string normalize_date(std::string_view input, ShortDateHint hint);

// Which of the short date's numbers a, b is the month: the one <= 12 when the
// other is >= 13; with both <= 12 the hint decides (UnambiguousOnly: nothing,
// after a WARN). The pair (month, day) is kept only for a day in 1..31 and a
// month other than 0.
std::optional<std::pair<unsigned, unsigned>> resolve_ambiguous_short_date(unsigned a, unsigned b,
                                                                           ShortDateHint hint);

// The full year within 50 years of `current_year` for a two-digit year, ties
// kept in the current century (in 2025: 00..75 -> 2000..2075, 76..99 -> 1976..1999).
int expand_two_digit_year(unsigned yy, int current_year);
// The same against the current local year.
int expand_two_digit_year(unsigned yy);

}  // namespace kvr::date_utils
