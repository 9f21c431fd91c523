// Follow-up questions rewritten from the previous plan: a city replaced, or a
// drill-down into the tickets of the previous answer (a compared period).
#include "ai/plan/alignment.h"

#include "ai/plan/compare_parse.h"
#include "ai/plan/dw_support.h"
#include "logger/logger.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

enum class Period { a, b };

// Lower-casing lets "A段" match as "a段". The tests run in order, so explicit period names win over
// relative words, and a question naming both periods gives a. The relative words treat period a as
// the earlier one.
std::optional<Period> period_word(std::string_view question) {
  const std::string lower = util::text::to_lower(question);
  if (util::contains_any(lower, {"周期a", "a段", "第一段", "时段a"})) return Period::a;
  if (util::contains_any(lower, {"周期b", "b段", "第二段", "时段b"})) return Period::b;
  if (util::contains_any(question, {"上期", "前一段"})) return Period::a;
  if (util::contains_any(question, {"本期", "后一段"})) return Period::b;
  return std::nullopt;
}

// Both absolute ranges must be present, because they are dereferenced unchecked;
// inherit_compare_period tests this first. A period named in words wins over a month.
std::optional<Period> choose_period(std::string_view question, const ComparisonSpec& c) {
  if (auto p = period_word(question)) return p;
  const auto m = month_in_query(question);
  if (!m) return std::nullopt;
  const auto& a = *c.period_a.absolute_range;
  const auto& b = *c.period_b.absolute_range;
  const bool in_a = range_covers_month(a, *m), in_b = range_covers_month(b, *m);
  // A month inside exactly one range decides at once. If it lies in both or neither, the start
  // months decide, a before b. With a from January to March and b from March to May, "2月" gives a
  // at once; "3月" is in both, a starts in month 1 and b in month 3, so b is chosen.
  if (in_a != in_b) return in_a ? Period::a : Period::b;
  if (*m == month_of_date_text(a.start_date)) return Period::a;
  if (*m == month_of_date_text(b.start_date)) return Period::b;
  return std::nullopt;
}

// Resets the scope so that filters left in the plan do not narrow the new list. The city is
// written in two places, which must agree, and the extra filters become an empty object rather
// than null.
void list_scopes(QueryPlan& plan, ScopeMode mode, const std::optional<std::string>& city) {
  plan.scopes.scope_mode = mode;
  plan.scopes.cluster_filter.cluster_ids.clear();
  plan.scopes.cluster_filter.city = city;
  plan.scopes.ticket_types.clear();
  plan.scopes.city = city;
  plan.scopes.reimbursement_status.reset();
  plan.scopes.extra_filters = nlohmann::json::object();
}

}  // namespace

// Rewrites the plan as a listing, either of one compared period or, when none can be chosen, of
// tickets over the plan's own or inherited time. A plan for all time is left untouched.
void inherit_compare_period(std::string_view question, QueryPlan& plan, const QueryPlan& previous) {
  if (plan.time.is_all_time()) return;
  std::optional<Period> chosen;
  if (previous.intent == QueryIntent::compare && previous.comparison && previous.comparison->period_a.absolute_range &&
      previous.comparison->period_b.absolute_range)
    chosen = choose_period(question, *previous.comparison);

  std::optional<std::string> city = query::extract_city_from_query(question);
  // The question's own city comes first, then the one already in the plan, then the previous
  // plan's.
  if (!city) city = plan.scopes.city ? plan.scopes.city : previous.scopes.city;

  plan.metrics.clear();
  plan.dimensions.clear();
  plan.comparison.reset();
  if (chosen) {
    const bool trip = util::contains_any(question, {"行程", "时间线", "出差单元"});
    plan.intent = trip ? QueryIntent::trip_timeline : QueryIntent::list_tickets;
    plan.limits.max_rows = trip ? 50 : 200;
    const auto& c = *previous.comparison;
    // Period a supplies the role for either choice, and an unspecified one becomes
    // travel_departure so that the listing has a definite date meaning.
    TimeRole role = c.period_a.role == TimeRole::unspecified ? TimeRole::travel_departure : c.period_a.role;
    std::vector<std::string> spans;
    // The old wording is replaced by the month asked for, such as "3月", or left empty when the
    // question names no month.
    if (auto m = month_in_query(question)) spans.push_back(fmt::format("{}月", *m));
    plan.time = TimeSpec{role, (*chosen == Period::a ? c.period_a : c.period_b).absolute_range, std::move(spans)};
    list_scopes(plan, trip ? ScopeMode::trip_cluster : ScopeMode::all_tickets, city);
    return;
  }
  plan.intent = QueryIntent::list_tickets;
  plan.limits.max_rows = 200;
  // Without a range of its own the plan takes over the whole previous time, role included. With
  // its own range it borrows at most the wording, so the new dates are kept.
  if (!plan.time.absolute_range) {
    plan.time = previous.time;
  } else if (plan.time.raw_text_spans.empty() && !previous.time.raw_text_spans.empty()) {
    plan.time.raw_text_spans = previous.time.raw_text_spans;
  }
  list_scopes(plan, ScopeMode::all_tickets, city);
}

// Keeps what the previous plan asked for and changes where: intent, metrics, dimensions and most
// scope settings are copied, while a city from the question or the new plan replaces the old one.
void inherit_previous_plan(std::string_view question, QueryPlan& plan, const QueryPlan& previous) {
  if (plan.time.is_all_time()) return;
  std::optional<std::string> city = query::extract_city_from_query(question);
  if (!city) city = plan.scopes.city;
  plan.intent = previous.intent;
  plan.metrics = previous.metrics;
  plan.dimensions = previous.dimensions;
  plan.scopes.scope_mode = previous.scopes.scope_mode;
  plan.scopes.ticket_types = previous.scopes.ticket_types;
  plan.scopes.reimbursement_status = previous.scopes.reimbursement_status;
  if (!plan.time.absolute_range && previous.time.absolute_range) {
    // Also reached when neither plan has a range; then the wording, and the role if still
    // unspecified, are all that is carried over.
    plan.time = previous.time;
  } else if (plan.time.raw_text_spans.empty() && !previous.time.raw_text_spans.empty()) {
    plan.time.raw_text_spans = previous.time.raw_text_spans;
    if (plan.time.role == TimeRole::unspecified) plan.time.role = previous.time.role;
  }
  // With a new city the previous cluster ids are not copied, since they would tie the plan to the
  // trips of the earlier answer. Without one, city and ids are inherited together.
  if (city) {
    plan.scopes.city = city;
    plan.scopes.cluster_filter.city = city;
  } else {
    plan.scopes.city = previous.scopes.city;
    plan.scopes.cluster_filter.city = previous.scopes.cluster_filter.city;
    plan.scopes.cluster_filter.cluster_ids = previous.scopes.cluster_filter.cluster_ids;
  }
}

std::vector<std::string> apply_plan_inheritance(std::string_view question, QueryPlan& plan, const QueryPlan& previous) {
  // Tested before the question is classified, so an all-time plan gets this tag even if the
  // question is no follow-up. The two helpers repeat the test because they can also be called
  // directly. An empty result means that nothing was inherited.
  if (plan.time.is_all_time()) return {"inherit:skipped_all_time"};
  const auto kind = query::classify_follow_up_request(question);
  if (!kind) return {};
  switch (*kind) {
    case query::FollowUpKind::ReplaceCity:
      inherit_previous_plan(question, plan, previous);
      logger::info(fmt::format("[PlanInheritance] ReplaceCity query='{}' city={} intent={}", question,
                               debug_text(plan.scopes.city), log_name(plan.intent)));
      return {"inherit:replace_city"};
    case query::FollowUpKind::DrillDownList:
      inherit_compare_period(question, plan, previous);
      logger::info(fmt::format("[PlanInheritance] DrillDownList query='{}' city={}", question,
                               debug_text(plan.scopes.city)));
      return {"inherit:drill_down_list"};
  }
  return {};
}

}  // namespace kvr::ai::plan
