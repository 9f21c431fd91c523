// Comparison plans: two periods from the months a question names, this month
// against last month, confirmed ranges, or the default rolling windows.
#include "ai/plan/alignment.h"

#include "ai/plan/compare_parse.h"
#include "util/clock.h"
#include "util/substring.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace kvr::ai::plan {

namespace {

// Calendar position as read by today(): the full year and the month counted from 1, the form
// month_range is given below.
struct Today {
  std::int32_t year;
  std::uint32_t month;
};

// Breaks the current time into local calendar fields. localtime_r fills the caller's own tm, so no
// static buffer is shared between threads. tm_year counts from 1900 and tm_mon from 0, hence the
// two corrections: 126 and 0 become year 2026, month 1.
Today today() {
  const std::time_t t = std::chrono::system_clock::to_time_t(util::Clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, static_cast<std::uint32_t>(tm.tm_mon + 1)};
}

std::string days_ago(int n) {
  return util::Clock::format_local(util::Clock::now() - std::chrono::hours(24 * n), "%Y-%m-%d");
}

// Both periods get the same time role, and period a is the baseline side: callers that know which
// period is older pass it first. The span lists stay empty unless the period was filled in by
// default.
PlanEnvelope compare_envelope(std::string_view q, TimeRole role, AbsoluteDateRange a, AbsoluteDateRange b,
                              CompareMode mode, double confidence, std::string note,
                              std::vector<std::string> spans_a = {}, std::vector<std::string> spans_b = {},
                              std::optional<std::string> city = std::nullopt) {
  QueryPlan plan;
  plan.intent = QueryIntent::compare;
  plan.scopes.city = std::move(city);
  plan.metrics = default_spend_metrics();
  plan.comparison = ComparisonSpec{TimeSpec{role, std::move(a), std::move(spans_a)},
                                   TimeSpec{role, std::move(b), std::move(spans_b)}, mode};
  return plan_envelope(q, confidence, {std::move(note)}, std::move(plan));
}

}  // namespace

// Tries the readings from most to least explicit and returns at the first that fits: two months,
// this month with last month, confirmed ranges, then the rolling windows. The order matters,
// because a query that names two months never reaches the later cases even if it also holds a
// relative word.
PlanEnvelope build_compare_plan(std::string_view q) {
  const TimeRole role = infer_time_role(q, QueryIntent::compare);

  // Two months, each in the year written with it or before it (else this
  // year); period A is the month named first.
  const auto year_months = year_months_in_query(q);
  if (year_months.size() >= 2)
    return compare_envelope(q, role, month_range(year_months[0].first, year_months[0].second),
                            month_range(year_months[1].first, year_months[1].second), CompareMode::two_fixed_ranges,
                            0.9, "comparison:two_months_in_query");
  const auto months = months_in_query(q);
  // Reached when fewer than two months came with a settled year. A month without its own year
  // takes the current local one, so months 3 and 4 asked about in 2026 give ranges for 2026-03 and
  // 2026-04.
  if (months.size() >= 2) {
    const std::int32_t this_year = today().year;
    return compare_envelope(q, role, month_range(months[0].year.value_or(this_year), months[0].month),
                            month_range(months[1].year.value_or(this_year), months[1].month),
                            CompareMode::two_fixed_ranges, 0.9, "comparison:two_months_in_query");
  }

  if (util::contains(q, "本月") && util::contains_any(q, {"上月", "上个月"})) {
    const Today t = today();
    // January has no month before it in the same year, so it steps back to December: for 2026-01
    // the earlier period is month 12 of 2025. Plain subtraction would ask for month 0.
    const auto last = t.month == 1 ? month_range(t.year - 1, 12) : month_range(t.year, t.month - 1);
    return compare_envelope(q, role, last, month_range(t.year, t.month), CompareMode::two_fixed_ranges, 0.88,
                            "comparison:current_vs_last_month");
  }

  if (auto confirmed = confirmed_ranges_in_query(q))
    return compare_envelope(q, role, confirmed->baseline, confirmed->current, CompareMode::two_fixed_ranges, 0.92,
                            "comparison:explicit_date_ranges_confirmed", {}, {}, query::extract_city_from_query(q));

  // Two adjacent windows that share no day. With today at 2026-06-30 the current one runs
  // 2026-05-31 to 2026-06-30 and the earlier one 2026-05-01 to 2026-05-30. Starting the earlier
  // window's end at 31 days back keeps the boundary day from counting twice.
  const std::string t0 = days_ago(0), t30 = days_ago(30), t31 = days_ago(31), t60 = days_ago(60);
  // A relative time word means the user had some period in mind, so the default is only offered as
  // a hint to confirm and not applied silently.
  if (query::has_relative_time_word(q))
    return clarification_envelope(q, "请说明要比对的两个时间段（例如「3月 vs 4月」或「本月 vs 上月」）。",
                                  {fmt::format("或确认使用默认：{}–{} 对比 {}–{}", t30, t0, t60, t31)},
                                  {"compare:ambiguous_time_requires_explicit_periods"});
  return compare_envelope(q, role, {t60, t31}, {t30, t0}, CompareMode::custom, 0.7,
                          "compare:product_default_rolling_windows 用户未指定时间，采用近30天对比再前30天",
                          {fmt::format("默认上期 {}–{}", t60, t31)}, {fmt::format("默认本期 {}–{}", t30, t0)});
}

}  // namespace kvr::ai::plan
