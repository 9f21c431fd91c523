// Aggregate plans: one spend metric over a period within a scope of tickets.
#include "ai/plan/alignment.h"

#include "ai/plan/compare_parse.h"
#include "ai/plan/question_words.h"
#include "ai/plan/time_window.h"
#include "util/clock.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace kvr::ai::plan {

namespace {

// The last three calendar months up to today (the day clamped to the
// shorter month), the window the clarifying question speaks of.
std::pair<std::string, std::string> last_three_months() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::Clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // January gives 1 - 3 = -2, which the next line turns into October of the year before; one
  // correction of 12 is enough for every month.
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1 - 3;
  if (m < 1) m += 12, --y;
  const std::string month_end = month_range(y, static_cast<std::uint32_t>(m)).end_date;
  // Reads the day from positions 8 and 9 of YYYY-MM-DD. On 2026-05-31 the month is February and
  // last is 28, so the start is 2026-02-28.
  const int last = (month_end[8] - '0') * 10 + (month_end[9] - '0');
  return {fmt::format("{:04}-{:02}-{:02}", y, m, std::min(tm.tm_mday, last)), util::Clock::local_today()};
}

// The dates appear only as a hint; no plan is made until the user answers.
PlanEnvelope ask_for_window(std::string_view q, std::vector<std::string> notes) {
  auto [start, end] = last_three_months();
  return clarification_envelope(q, "请指定统计的时间范围；或使用默认最近三个月？",
                                {fmt::format("默认：{} 至 {}", start, end)}, std::move(notes));
}

PlanEnvelope aggregate_envelope(std::string_view q, const std::optional<std::string>& city,
                                const std::vector<std::string>& ticket_types, AbsoluteDateRange range,
                                std::vector<std::string> spans, double confidence, std::vector<std::string> notes,
                                bool scope_notes) {
  const TimeRole role = infer_time_role(q, QueryIntent::aggregate);
  QueryPlan plan;
  plan.intent = QueryIntent::aggregate;
  // Scopes must be set before the metrics, which are chosen from them and the time role.
  plan.scopes = aggregate_scopes(q, city, ticket_types);
  plan.time = TimeSpec{role, std::move(range), std::move(spans)};
  plan.metrics = aggregate_metric(plan.scopes, role);
  if (scope_notes) {
    if (plan.scopes.scope_mode == ScopeMode::trip_cluster) notes.emplace_back("aggregate:trip_cluster_scope");
    // front() needs a non-empty list, so default_spend_metrics must return at least one metric.
    if (plan.metrics.front() == "shanghai_trip_spend") notes.emplace_back("aggregate:composite_metric");
  }
  return plan_envelope(q, confidence, std::move(notes), std::move(plan));
}

}  // namespace

QueryScopes aggregate_scopes(std::string_view question, const std::optional<std::string>& city,
                             const std::vector<std::string>& ticket_types) {
  const std::string lower = util::text::to_lower(question);
  QueryScopes s;
  // Both word groups are needed: "上海出差花了多少" is scoped to trips, "上海花了多少" is not.
  if (util::contains_any(lower, {"花了", "花费", "多少", "金额", "总结", "统计"}) &&
      util::contains_any(lower, {"出差", "行程"})) {
    s.scope_mode = ScopeMode::trip_cluster;
    s.cluster_filter.city = city;
  }
  s.ticket_types = ticket_types;
  s.city = city;
  return s;
}

std::vector<std::string> aggregate_metric(const QueryScopes& scopes, TimeRole role) {
  if (scopes.scope_mode != ScopeMode::trip_cluster) return default_spend_metrics();
  // The Shanghai metric also needs the departure role; with another role the same trips use
  // trip_spend_total.
  if (scopes.city && util::contains(*scopes.city, "上海") && role == TimeRole::travel_departure)
    return {"shanghai_trip_spend"};
  return {"trip_spend_total"};
}

PlanEnvelope build_aggregate_plan(std::string_view q, double threshold) {
  const auto city = query::extract_city_from_query(q);
  auto filled = words::fill_time_slot(q, city);
  std::vector<std::string> notes;
  // A relative time word means the user did name a period, so failing to read it leads to a
  // question and not to a silent default.
  if (!filled) {
    notes.push_back(fmt::format("fill_slots_error:{}", filled.error()));
    if (query::has_relative_time_word(q))
      return clarification_envelope(q, fmt::format("无法解析时间：{}。请改用「本月」「2026-04」等表述。", filled.error()), {},
                                    std::move(notes));
    notes.push_back(fmt::format("aggregate:default_last_{}_days_from_time_parse_error", kDefaultWindowDays));
    // The default window carries confidence 0.85, so a stricter threshold asks first. At exactly
    // 0.85 the default is used.
    if (threshold > 0.85) return ask_for_window(q, std::move(notes));
    auto [start, end] = default_window();
    // Slot filling failed, so there are no ticket types to pass and only the city found earlier
    // narrows the scope.
    return aggregate_envelope(q, city, {}, {start, end}, {}, 0.85, std::move(notes), false);
  }
  // The city from the filled slots wins; the one extracted from the question fills the gap.
  const auto& slot_city = filled->city ? filled->city : city;
  // Parsing succeeded but found no period: the same choice as above, now keeping the ticket types.
  if (!filled->time_range) {
    if (query::has_relative_time_word(q))
      return clarification_envelope(q, "无法理解您提到的时间范围，请换一种说法（例如「2026年4月」或「上个月」）。", {},
                                    {"time_parse_none_with_hints"});
    notes.push_back(fmt::format("aggregate:default_last_{}_days_explicit_in_interpretation", kDefaultWindowDays));
    if (threshold > 0.85) return ask_for_window(q, std::move(notes));
    auto [start, end] = default_window();
    return aggregate_envelope(q, slot_city, filled->ticket_types, {start, end}, {}, 0.85, std::move(notes), false);
  }
  const auto& r = *filled->time_range;
  // A period read from the question is used at 0.9 without comparing it to the threshold, and its
  // original wording is kept as the span.
  return aggregate_envelope(q, slot_city, filled->ticket_types, {r.start_date, r.end_date}, {r.original_text}, 0.9,
                            std::move(notes), true);
}

}  // namespace kvr::ai::plan
