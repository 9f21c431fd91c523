// A period written as one phrase around months and days: a month or a day
// with its year word (去年3月, 2025年3月10日, 3月10号), a month, day or year
// widened to today (今年3月以来, 3月之后, 去年以来), a range between two
// months or days (去年3月至5月, 今年1-3月, 去年12月到今年2月, 3月10日到15日)
// and consecutive months joined (今年3月和4月, 12月和1月). The whole phrase
// is read, never its first month alone. Shared by the router's time slot,
// the slot filling and the keyword router's one-period test.
#pragma once

#include "ai/query/slot_filling.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kvr::ai::query {

struct PeriodPhrase {
  DateRange range;  // original_text: the phrase as written
  std::size_t begin = 0;  // byte offsets of the phrase in the text
  std::size_t end = 0;
};

// The first such phrase of the text, read against `today`:
// - a widening word (以来, 至今, 之后, 以后, 到现在, 到今天) after a month or
//   day runs from its first day to today; with a year word, a start after
//   today runs to that year's end; without one, the latest such month or
//   day not after today; after a year word alone (今年以来, 去年至今) from
//   its 1 January;
// - a range (至, 到, -, ~, ～, －, —) from the first's first day to the
//   second's last: a first without a year word is in this year, or in the
//   second's year (the year before when it comes after the second); a
//   second without one in the first's year, or the next when it comes
//   before the first; a bare day after a day is in the first's month;
// - months joined by 和, 与, 及, 、 (今年3月和4月, 3、4、5月) are one period
//   only when each follows the one before; otherwise the first month stands
//   alone;
// - a month or day alone is a phrase only with a relative year word (今年,
//   本年, 去年, 上年, 前年), a day, or written 2026-03; a bare month (3月) or
//   a written year-month (2024年3月) alone is left to the plain rules.
// A four-digit year, "-" and a month (2026-03) is that month, never a range;
// a date (2026-03-05) is no phrase.
// Months outside 1–12 and days the calendar lacks make no phrase.
std::optional<PeriodPhrase> find_period_phrase(std::string_view text, std::chrono::year_month_day today);
// The same against today's local date (util::Clock).
std::optional<PeriodPhrase> find_period_phrase(std::string_view text);

// Today's local calendar date (util::Clock).
std::chrono::year_month_day local_today_date();

}  // namespace kvr::ai::query
