// Scene builders that settle a period and wrap it into a plan: extremum,
// ticket list and dated timeline/anomaly lists, the two wizards, hotel scenes.
#include "ai/plan/alignment.h"

#include "ai/plan/time_window.h"
#include "ai/query/hotel_history.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

// Either end may hold an error instead of a date; that side is then printed as empty text.
std::string guessed_range_hint(const TimeWindowResolution& r) {
  return fmt::format("推测范围：{} 至 {}", r.start.value_or(""), r.end.value_or(""));
}

// Sets only intent, role and range. Scopes, limits and extra filters keep their defaults until the
// calling builder adds its own.
QueryPlan dated_plan(QueryIntent intent, TimeRole role, std::string start, std::string end) {
  QueryPlan plan;
  plan.intent = intent;
  plan.time.role = role;
  plan.time.absolute_range = AbsoluteDateRange{std::move(start), std::move(end)};
  return plan;
}

// The wording that sets one wizard scene apart from another. The views own nothing, so the texts
// behind them must outlive the wizard_plan call; string literals do.
struct WizardTexts {
  QueryIntent intent;
  std::string_view example, hint, confirm, note;
};

// Three texts play different parts. resolved_text decides the period and the time role, ask_query
// is the source query of the question sent when a date is missing, and q is the source query of
// the confirmation and of the finished plan. A missing date is handled before low confidence, so
// the confirmation has both dates to show.
PlanEnvelope wizard_plan(std::string_view q, double t, std::string_view resolved_text, std::string_view ask_query,
                         const WizardTexts& w) {
  const TimeWindowResolution r = resolve_time_window(resolved_text);
  auto range = require_date_range(ask_query, r.start, r.end, r.notes, w.example, w.hint);
  // The error value is already a complete clarification envelope, so it goes back unchanged.
  if (!range) return std::move(range.error());
  // The comparison is strict: with a resolver confidence of 0.8, a threshold of 0.8 still plans
  // and 0.9 asks first.
  if (t > r.confidence)
    return clarification_envelope(q, std::string(w.confirm), {guessed_range_hint(r)}, r.notes);
  std::vector<std::string> notes = r.notes;
  notes.emplace_back(w.note);
  if (r.used_default_window) notes.push_back(default_window_note());
  // The resolver's confidence only served the check above. The plan carries a fixed value instead,
  // lower when the period came from the default window.
  return plan_envelope(q, r.used_default_window ? 0.88 : 0.98, std::move(notes),
                       dated_plan(w.intent, infer_time_role(resolved_text, w.intent), range->first, range->second));
}

}  // namespace

// Only the start date is required. A missing end does not stop the plan but leaves the range's end
// as empty text, unlike the wizard scenes, which ask for both.
PlanEnvelope build_extremum_metric_plan(std::string_view q, double t, const ExtremumMetricSpec& request,
                                        std::string_view label) {
  const TimeWindowResolution r = resolve_time_window(q);
  if (!r.start)
    return clarification_envelope(
        q, fmt::format("{} 请补充要查询的日期范围（例如「今年」或「2026-01-01 至 2026-12-31」）。", r.start.error()),
        {"可尝试：今年 / 本月 / 2026年"}, r.notes);
  if (t > r.confidence)
    return clarification_envelope(q, "为更准确回答，请确认要查询的日期范围？", {guessed_range_hint(r)}, r.notes);
  std::vector<std::string> notes = r.notes;
  // Records the request as one colon-separated note, label first, then entity, metric and
  // aggregate, so the notes show which extremum was planned.
  notes.push_back(fmt::format("{}:{}:{}:{}", label, request.entity, request.metric, request.agg));
  if (r.used_default_window) notes.push_back(default_window_note());
  QueryPlan plan = dated_plan(QueryIntent::trip_timeline, infer_time_role(q, QueryIntent::trip_timeline), *r.start,
                              r.end.value_or(""));
  // The entity narrows the tickets to one type, while the complete request travels as JSON under
  // the extra filter key; both come from the same request and must stay in step.
  plan.scopes.ticket_types = {request.entity};
  plan.scopes.extra_filters["extremum_metric"] = extremum_spec_json(request);
  return plan_envelope(q, r.used_default_window ? 0.88 : 0.95, std::move(notes), std::move(plan));
}

// Serves two policies from one resolved window. list_tickets always ends in a plan, whereas the
// other intents may return a question when the start is missing or the confidence is below t.
PlanEnvelope build_ticket_list_plan(std::string_view q, QueryIntent intent, double t) {
  const TimeWindowResolution r = resolve_time_window(q);
  const auto city = query::extract_city_from_query(q);
  const TimeRole role = infer_time_role(q, intent);
  if (intent == QueryIntent::list_tickets) {
    // A ticket list never asks back: an unreadable period becomes the default window.
    std::vector<std::string> notes = {"list_tickets:implicit_archive_order"};
    notes.insert(notes.end(), r.notes.begin(), r.notes.end());
    std::string start, end;
    // One unreadable end discards both, so a resolved date is never paired with a default one,
    // which could give a range the user never meant.
    if (!r.start || !r.end) {
      std::tie(start, end) = default_window();
      notes.push_back(fmt::format("list_tickets:default_{}d", kDefaultWindowDays));
    } else {
      start = *r.start;
      end = *r.end;
    }
    // This note belongs to the resolver's own default. The fallback above has already left its
    // separate note with the number of days.
    if (r.used_default_window) notes.push_back(default_window_note());
    QueryPlan plan = dated_plan(intent, role, std::move(start), std::move(end));
    plan.scopes.city = city;
    plan.limits.max_rows = 200;
    return plan_envelope(q, r.used_default_window ? 0.85 : 0.92, std::move(notes), std::move(plan));
  }
  if (!r.start)
    return clarification_envelope(
        q, fmt::format("{} 请补充要查询的日期范围（例如「本月」或「2026-01-01 至 2026-01-31」）。", r.start.error()),
        {"可尝试：本月 / 上个月 / 2026年3月"}, r.notes);
  // Same strict threshold as in the wizard scenes, but the end may still be missing here and then
  // shows as empty text in the hint.
  if (t > r.confidence)
    return clarification_envelope(q, "为更准确统计，请确认要查询的日期范围？", {guessed_range_hint(r)}, r.notes);
  std::vector<std::string> notes = r.notes;
  if (r.used_default_window)
    notes.push_back(fmt::format("未识别到明确时间条件，已采用产品默认最近 {} 天并写入 interpretation", kDefaultWindowDays));
  QueryPlan plan = dated_plan(intent, role, *r.start, r.end.value_or(""));
  plan.scopes.city = city;
  // The city is set in two places, on the tickets and on the clusters they belong to, so a change
  // to one filter usually needs the other.
  plan.scopes.cluster_filter.city = city;
  // Unlike the list branch, the resolver's own confidence is passed on unchanged.
  return plan_envelope(q, r.confidence, std::move(notes), std::move(plan));
}

// A request for the whole archive is recognised first, because it names no dates and would
// otherwise go through the window resolver. For the rest, the trimmed text without its trailing
// full-width note is what gets resolved, so dates inside that note cannot affect the period.
PlanEnvelope build_trip_distribution_plan(std::string_view q, double t) {
  if (query::is_trip_distribution_all_request(q))
    return build_all_time_plan(q, QueryIntent::trip_distribution, "trip_distribution");
  const std::string_view s = query::strip_trailing_fullwidth_note(util::text::trim(q));
  return wizard_plan(q, t, s, s,
                     {QueryIntent::trip_distribution, "行程分布：2026-06-01 至 2026-06-30", "可尝试：当月 / 上月 / 2026年6月",
                      "请确认行程分布的统计区间？", "trip_distribution:wizard_query"});
}

// Takes the same route as the trip distribution, except that the query is resolved exactly as
// written, with no trimming or note removal.
PlanEnvelope build_anomaly_scan_plan(std::string_view q, double t) {
  if (query::is_anomaly_scan_all_request(q)) return build_all_time_plan(q, QueryIntent::anomaly_scan, "anomaly_scan");
  return wizard_plan(q, t, q, q,
                     {QueryIntent::anomaly_scan, "异常扫描：2026-06-01 至 2026-06-30", "可尝试：当月 / 上月 / 全部",
                      "请确认异常扫描的票据范围？", "anomaly_scan:wizard_query"});
}

// Never asks back: the period is either the one found in the query or all time. Both forms share
// the hotel ticket type, the hotel_history flag and a limit of 50 rows, and differ in the time
// fields and the second note.
PlanEnvelope build_hotel_history_plan(std::string_view q) {
  const auto city = query::extract_city_from_query(q);
  QueryPlan plan;
  plan.intent = QueryIntent::list_tickets;
  plan.scopes.cluster_filter.city = city;
  plan.scopes.city = city;
  plan.scopes.ticket_types = {"hotel"};
  plan.scopes.extra_filters["hotel_history"] = true;
  plan.time.role = TimeRole::hotel_stay;
  plan.limits.max_rows = 50;
  // A period the question names bounds the stays by check-in; without one
  // the history is every stay's.
  if (auto period = query::hotel_history_period(q)) {
    plan.time.absolute_range = AbsoluteDateRange{std::move(period->first_day), std::move(period->last_day)};
    return plan_envelope(q, 0.93, {"hotel_history:city_stays", "hotel_history:check_in_period"}, std::move(plan));
  }
  // No absolute range is set on this path; the all-time span alone marks the plan as unbounded.
  plan.time.raw_text_spans = {std::string(kAllTimeSpan)};
  return plan_envelope(q, 0.93, {"hotel_history:city_stays", "hotel_history:all_time"}, std::move(plan));
}

// The condition names the document that is missing, while the ticket type names the one that
// exists. For missing_invoice the plan therefore lists hotel_folio tickets; any other condition
// lists hotel_invoice tickets and is recorded as missing_folio.
PlanEnvelope build_hotel_compliance_plan(std::string_view q, query::HotelDocumentCondition condition) {
  const bool folios = condition == query::HotelDocumentCondition::missing_invoice;
  const std::string value = folios ? "missing_invoice" : "missing_folio";
  QueryPlan plan;
  plan.intent = QueryIntent::list_tickets;
  plan.scopes.ticket_types = {folios ? "hotel_folio" : "hotel_invoice"};
  plan.scopes.extra_filters["hotel_compliance"] = value;
  plan.time.role = TimeRole::hotel_stay;
  plan.time.raw_text_spans = {std::string(kAllTimeSpan)};
  plan.limits.max_rows = 200;
  return plan_envelope(q, 0.95, {"hotel_compliance:" + value, "hotel_compliance:all_time"}, std::move(plan));
}

}  // namespace kvr::ai::plan
