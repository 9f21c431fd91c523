// PlanExecutor::execute: the plan check, then one branch per intent over the
// warehouse reads. The executor only computes the windows, the city changes
// of a comparison, the list rows, the metric explanation and the row counts.
#include "ai/plan/executor.h"

#include "ai/plan/dw_period.h"
#include "ai/plan/dw_ticket_details.h"
#include "ai/plan/executor_internal.h"
#include "ai/plan/metric_catalogue.h"
#include "ai/trip_cluster/home_city.h"
#include "logger/logger.h"
#include "util/debug_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace kvr::ai::plan {
namespace {

using executor_detail::whole_span_or_range;

// Shared by the branches, so that run_branch can wrap any of them in the same way; an error always
// carries a complete PlanExecError.
template <class T>
using ExecResult = std::expected<T, PlanExecError>;

constexpr std::string_view kCompositeMetric = "shanghai_trip_spend";
constexpr std::string_view kAggregateNoRange = "时间范围未指定，请提供查询的时间范围（如：本月、3月份、最近一周等）";
constexpr std::string_view kNoRange = "时间范围未指定，请提供查询的时间范围";
constexpr std::string_view kDistributionNoRange = "行程分布缺少开始日期";

// Builds the metric list for the start log line, for example ["a", "b"], or [] for a plan without
// metrics.
std::string metrics_debug(const std::vector<std::string>& metrics) {
  std::string out = "[";
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    if (i) out += ", ";
    out += util::debug_quoted(metrics[i]);
  }
  return out + "]";
}

// Totals one period in a single warehouse read. The metrics list does not shape that read: city,
// scope mode and time role do, and the metrics are looked at only for the composite check.
ExecResult<TripAggregate> run_aggregate(Connection& conn, const QueryPlan& plan) {
  if (!plan.time.absolute_range) return std::unexpected(PlanExecError::invalid_time_range(std::string(kAggregateNoRange)));
  const auto& range = *plan.time.absolute_range;
  // The composite metric is accepted only with a city, the trip_cluster scope and the
  // travel_departure role together. If one of them is missing, the read would total something else
  // under the metric's name, so the plan is refused. Only the first metric is tested.
  if (!plan.metrics.empty() && plan.metrics.front() == kCompositeMetric &&
      (!plan.scopes.city || plan.scopes.scope_mode != ScopeMode::trip_cluster ||
       plan.time.role != TimeRole::travel_departure))
    return std::unexpected(PlanExecError::unknown_metric(fmt::format("复合指标 {} 与当前查询条件不匹配", kCompositeMetric)));
  auto agg = trip_cluster_aggregate(conn, range.start_date, range.end_date, plan.scopes.city, plan.scopes.scope_mode,
                                    plan.time.role);
  if (!agg) return std::unexpected(PlanExecError::from_dw(agg.error()));
  return std::move(*agg);
}

// Compares two periods: totals first, then city counts, then the differences. The reads run one
// after another and the first failure ends the branch, so a result with only one period filled in
// is never returned.
ExecResult<ComparisonResult> run_compare(Connection& conn, const QueryPlan& plan) {
  if (!plan.comparison) return std::unexpected(PlanExecError::missing_comparison());
  const auto [a_start, a_end] = effective_date_range(plan.comparison->period_a);
  const auto [b_start, b_end] = effective_date_range(plan.comparison->period_b);
  logger::info(fmt::format("[DW Query] period_comparison: A={}-{}, B={}-{}", a_start, a_end, b_start, b_end));
  ComparisonResult out;
  // One stay book serves both periods' totals and cities.
  auto book = read_stay_book(conn);
  if (!book) return std::unexpected(PlanExecError::from_dw(book.error()));
  auto a = aggregate_all_tickets_in_period(conn, *book, a_start, a_end);
  if (!a) return std::unexpected(PlanExecError::from_dw(a.error()));
  auto b = aggregate_all_tickets_in_period(conn, *book, b_start, b_end);
  if (!b) return std::unexpected(PlanExecError::from_dw(b.error()));
  auto cities_a = cluster_city_counts_in_period(conn, *book, a_start, a_end);
  if (!cities_a) return std::unexpected(PlanExecError::from_dw(cities_a.error()));
  auto cities_b = cluster_city_counts_in_period(conn, *book, b_start, b_end);
  if (!cities_b) return std::unexpected(PlanExecError::from_dw(cities_b.error()));

  // A city listed twice keeps its last count; collected in city text order.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> counts;
  // Indexing creates a pair of zeros for a new city, so a city seen in only one period has 0 for
  // the other. With A holding X:2 and B holding X:2 and Y:1, X becomes (2, 2) and Y becomes (0,
  // 1); only Y is kept below as a change.
  for (const auto& c : *cities_a) counts[c.city].first = c.count;
  for (const auto& c : *cities_b) counts[c.city].second = c.count;
  for (const auto& [city, ab] : counts)
    if (ab.first != ab.second) out.city_changes.push_back(CityTripChange{city, ab.first, ab.second});
  // The sort is stable, so cities whose counts moved by the same amount stay in the map's text
  // order and the output is repeatable.
  sort_city_changes(out.city_changes);
  // The home city's own change is not news; a failed lookup keeps every city.
  if (auto home = trip_cluster::identify_home_city(conn); home && *home)
    std::erase_if(out.city_changes,
                  [&](const CityTripChange& c) { return trip_cluster::is_same_city(c.city, **home); });

  // The differences below read from `out`, because `a` and `b` are moved from here and no longer
  // hold usable totals.
  out.period_a = std::move(*a);
  out.period_b = std::move(*b);
  // Every change is B minus A, so a fall is negative: 5 trips in A and 3 in B give -2.
  out.trip_count_change = out.period_b.total_trips - out.period_a.total_trips;
  out.ticket_count_change = out.period_b.total_tickets - out.period_a.total_tickets;
  out.total_amount_change = out.period_b.total_amount - out.period_a.total_amount;
  out.hotel_nights_change = out.period_b.hotel_nights - out.period_a.hotel_nights;
  return out;
}

// Takes the detail by value and moves its strings across, so the long OCR text is not copied for
// each row. A field added to both records has to be added here too, or the list will show it
// empty.
TicketListItem list_item_of_detail(TicketDetail d) {
  TicketListItem t;
  t.ticket_record_id = std::move(d.ticket_record_id);
  t.line_type = std::move(d.line_type);
  t.ticket_name = std::move(d.ticket_name);
  t.biz_date = std::move(d.biz_date);
  t.end_date = std::move(d.end_date);
  t.amount = d.amount;
  t.origin_city = std::move(d.origin_city);
  t.dest_city = std::move(d.dest_city);
  t.start_location = std::move(d.start_location);
  t.end_location = std::move(d.end_location);
  t.service_provider = std::move(d.service_provider);
  t.flight_train_number = std::move(d.flight_train_number);
  t.hotel_name = std::move(d.hotel_name);
  t.departure_time = std::move(d.departure_time);
  t.arrival_time = std::move(d.arrival_time);
  t.invoice_number = std::move(d.invoice_number);
  t.refund_flag = std::move(d.refund_flag);
  t.created_at = std::move(d.created_at);
  t.ocr_content = std::move(d.ocr_content);
  t.local_path = std::move(d.local_path);
  t.purchaser_name = std::move(d.purchaser_name);
  t.purchaser_tax_id = std::move(d.purchaser_tax_id);
  return t;
}

// A history row as the list shows it: a stay by its warehouse city, dates,
// hotel and money; an invoice no stay lists by its seller, date and amount.
TicketListItem list_item_of_history_row(const StayBook& book, HotelHistoryRow r) {
  TicketListItem t;
  if (r.stay) {
    // `r.stay` is an index into `book.stays`, so the row must come from the same book that is
    // passed in; another book would give a wrong stay or an index out of range.
    const WarehouseStay& s = book.stays[*r.stay];
    t.ticket_record_id = s.stay_id;
    t.line_type = "hotel";
    t.biz_date = s.check_in.value_or("");
    t.end_date = s.check_out;
    // Copied before the next line moves the same string away; swapping the two lines would lose
    // the ticket name.
    t.ticket_name = r.hotel;
    t.hotel_name = std::move(r.hotel);
    t.origin_city = s.city;
    t.dest_city = s.city;
  } else {
    t.ticket_record_id = std::move(r.invoice_id);
    t.line_type = "hotel_invoice";
    t.biz_date = r.date.value_or("");
    t.ticket_name = r.seller;
    t.hotel_name = std::move(r.seller);
    // Copied from `t.hotel_name` because `r.seller` has just been moved from. The seller thus
    // fills ticket name, hotel name and provider alike.
    t.service_provider = t.hotel_name;
    t.origin_city = r.city;
    t.dest_city = std::move(r.city);
  }
  // A missing, NaN or infinite amount leaves the item's amount unset, so it cannot spoil a later
  // sum or its JSON form.
  if (r.amount && std::isfinite(*r.amount)) t.amount = r.amount;
  return t;
}

// Only a real JSON boolean counts: the string "true" or the number 1 reads as false, as does an
// absent key.
bool json_true(const nlohmann::json& filters, const char* key) {
  auto it = filters.find(key);
  return it != filters.end() && it->is_boolean() && it->get<bool>();
}

// The compliance check a "hotel_compliance" text names: true for folios
// without an invoice, false for invoices without a folio, none otherwise.
std::optional<bool> named_compliance_check(const nlohmann::json& filters) {
  auto it = filters.find("hotel_compliance");
  if (it == filters.end() || !it->is_string()) return std::nullopt;
  const auto& v = it->get_ref<const std::string&>();
  if (v == "hotel_no_invoice" || v == "missing_invoice") return true;
  if (v == "hotel_no_folio" || v == "missing_folio") return false;
  return std::nullopt;
}

// Picks one of three lists in a fixed order: hotel history, then a compliance check, then ordinary
// tickets in a date window. The first two return before the window is resolved, so they also work
// for a plan without dates. When several filters are set, the earlier list wins.
ExecResult<TicketListResult> run_list_tickets(Connection& conn, const QueryPlan& plan) {
  const auto& filters = plan.scopes.extra_filters;
  TicketListResult out;
  if (filters.is_object() && json_true(filters, "hotel_history")) {
    // Stays by their check-in day, every stay without a period; the rows add
    // up to the hotel money of the same period and city.
    std::string first = "0000-01-01", last = "9999-12-31";
    // The plan's dates narrow the list only when its text spans lack the all-time marker. A plan
    // that carries both a range and the marker keeps the open bounds set above, and so does a plan
    // without a range.
    if (plan.time.absolute_range &&
        std::ranges::find(plan.time.raw_text_spans, kAllTimeSpan) == plan.time.raw_text_spans.end()) {
      first = plan.time.absolute_range->start_date;
      last = plan.time.absolute_range->end_date;
    }
    auto book = read_stay_book(conn);
    if (!book) return std::unexpected(PlanExecError::from_dw(book.error()));
    auto rows = hotel_history_rows(conn, *book, first, last, plan.scopes.city);
    if (!rows) return std::unexpected(PlanExecError::from_dw(rows.error()));
    // Rows are turned into items against the book they were read with, since a stay row holds only
    // an index into it. The plan's row limit is not applied here: dropping rows would break the
    // match with the hotel money.
    for (auto& r : *rows) out.items.push_back(list_item_of_history_row(*book, std::move(r)));
    out.total_count = static_cast<std::int64_t>(out.items.size());
    return out;
  }
  std::optional<bool> check = filters.is_object() ? named_compliance_check(filters) : std::nullopt;
  // The boolean form is a fallback. If "hotel_compliance" already named a check, that one stands:
  // "missing_invoice" together with a true "hotel_no_folio" still lists folios without an invoice.
  if (!check && filters.is_object() && json_true(filters, "hotel_no_folio")) check = false;
  // Tests whether a check was named, not its value. A check of false is a valid request for
  // invoices without a folio and must enter this block too.
  if (check) {
    auto listed = query_hotel_compliance(plan.limits.max_rows, conn, *check);
    // This query reports a plain message instead of a DwQueryError, hence the different wrapper.
    // The caller still sees the DwQuery kind.
    if (!listed) return std::unexpected(PlanExecError::database(listed.error()));
    return std::move(*listed);
  }
  auto window = whole_span_or_range(conn, plan.time, kNoRange);
  if (!window) return std::unexpected(window.error());
  std::optional<std::vector<std::string>> types;
  // With no ticket types in the plan the optional stays empty, which keeps "no type named"
  // distinct from a list of types that happens to be empty.
  if (!plan.scopes.ticket_types.empty()) types = plan.scopes.ticket_types;
  auto rows = ticket_details(conn, window->start, window->end, types, plan.scopes.city,
                             plan.limits.max_rows.value_or(200));
  if (!rows) return std::unexpected(PlanExecError::from_dw(rows.error()));
  for (auto& d : *rows) out.items.push_back(list_item_of_detail(std::move(d)));
  // Counted after the limit (200 rows when the plan sets none), so here it equals the number of
  // items returned.
  out.total_count = static_cast<std::int64_t>(out.items.size());
  return out;
}

ExecResult<TripDistributionStats> run_distribution(Connection& conn, const QueryPlan& plan) {
  auto window = whole_span_or_range(conn, plan.time, kDistributionNoRange);
  // The window helper already returns a PlanExecError, so it is passed on as it is; only the
  // warehouse reads need from_dw.
  if (!window) return std::unexpected(window.error());
  auto stats = trip_distribution_stats(conn, window->start, window->end);
  if (!stats) return std::unexpected(PlanExecError::from_dw(stats.error()));
  return std::move(*stats);
}

// Runs the scan and the row count over one resolved window, so the count describes the same range
// as the findings. If the count fails, the finished report is dropped as well.
ExecResult<AnomalyScanOutcome> run_anomaly(Connection& conn, const QueryPlan& plan) {
  auto window = whole_span_or_range(conn, plan.time, kNoRange);
  if (!window) return std::unexpected(window.error());
  auto report = run_anomaly_scan(conn, window->start, window->end);
  if (!report) return std::unexpected(PlanExecError::from_dw(report.error()));
  auto scanned = count_fact_rows_in_range(conn, window->start, window->end);
  if (!scanned) return std::unexpected(PlanExecError::from_dw(scanned.error()));
  // The resolved dates travel with the result, so a reader sees the range that was scanned even if
  // the plan named none; `all_time` tells a whole-span scan from a dated one.
  return AnomalyScanOutcome{std::move(*report), window->start, window->end, *scanned, window->all_time};
}

std::string grain_description(MetricGrain grain, const std::string& label) {
  switch (grain) {
    case MetricGrain::StayNight: return "按住宿晚数聚合，统计 " + label + " 的晚数";
    case MetricGrain::TripUnit: return "按出差单元聚合，统计 " + label + " 的出差次数";
    case MetricGrain::Day: return "按天聚合，统计 " + label + " 的每日金额或数量";
    // Leaves the switch for the ticket-line sentence below, which also serves as the fallback for
    // a value outside the enum.
    case MetricGrain::TicketLine: break;
  }
  return "按票据行聚合，统计 " + label + " 的合计金额或数量";
}

// Answers from the metric catalogue alone and so takes no connection. Only the first metric is
// explained, and an id the catalogue lacks is returned in the error text.
ExecResult<MetricExplanation> run_explain(const QueryPlan& plan) {
  if (plan.metrics.empty()) return std::unexpected(PlanExecError::no_metrics());
  auto metric = find_metric(plan.metrics.front());
  if (!metric) return std::unexpected(PlanExecError::unknown_metric(plan.metrics.front()));
  MetricExplanation out;
  out.metric_id = metric->metric_id;
  out.metric_label = metric->metric_label;
  out.description = grain_description(metric->grain, metric->metric_label);
  out.default_time_role = std::string(to_text(metric->default_time_role));
  return out;
}

ExecResult<PlanExecutionPayload> run_branch(Connection& conn, const QueryPlan& plan) {
  // Lifts a branch's own result type into the payload variant. The conversion picks the
  // alternative by type, so each branch needs a distinct one; two alternatives of the same type
  // would not compile here.
  auto wrap = [](auto r) -> ExecResult<PlanExecutionPayload> {
    if (!r) return std::unexpected(std::move(r.error()));
    return PlanExecutionPayload{std::move(*r)};
  };
  switch (plan.intent) {
    case QueryIntent::aggregate: return wrap(run_aggregate(conn, plan));
    case QueryIntent::compare: return wrap(run_compare(conn, plan));
    case QueryIntent::list_tickets: return wrap(run_list_tickets(conn, plan));
    case QueryIntent::trip_timeline: return wrap(execute_trip_timeline_plan(plan, conn));
    case QueryIntent::trip_distribution: return wrap(run_distribution(conn, plan));
    case QueryIntent::anomaly_scan: return wrap(run_anomaly(conn, plan));
    case QueryIntent::explain_metric: return wrap(run_explain(plan));
  }
  // Reached only by an intent value outside the cases above. The switch has no default label, so
  // compilers that warn about unhandled enumerators can point at a newly added intent.
  return std::unexpected(PlanExecError::database("unknown intent"));
}

// JSON has no NaN or infinity, so such a total is made null here instead of being left to the
// serialiser.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Works out the counts from the payload's type alone. A metric explanation matches no branch and
// leaves an empty object. A new payload type would do the same without a compile error, so its
// counts must be added by hand.
nlohmann::json row_counts_of(const PlanExecutionPayload& payload) {
  nlohmann::json rc = nlohmann::json::object();
  std::visit(
      [&rc]<class T>(const T& p) {
        if constexpr (std::is_same_v<T, TripAggregate>) {
          rc["total_tickets"] = p.total_tickets;
          rc["total_trips"] = p.total_trips;
          rc["total_amount"] = finite_or_null(p.total_amount);
        } else if constexpr (std::is_same_v<T, ComparisonResult>) {
          // Period 1 is the plan's period A and period 2 its period B.
          rc["period1_tickets"] = p.period_a.total_tickets;
          rc["period2_tickets"] = p.period_b.total_tickets;
        } else if constexpr (std::is_same_v<T, TicketListResult>) {
          rc["total_count"] = p.total_count;
          rc["returned_count"] = p.items.size();
        } else if constexpr (std::is_same_v<T, TripTimelineResult>) {
          rc["total_clusters"] = p.hit_count;
          rc["returned_count"] = p.items.size();
        } else if constexpr (std::is_same_v<T, AnomalyScanOutcome>) {
          rc["duplicates"] = p.report.duplicate_groups.size();
          rc["missing_dates"] = p.report.date_gaps.size();
          rc["amount_anomalies"] = p.report.amount_deviations.size();
          rc["scanned_ticket_count"] = p.scanned_ticket_count;
          rc["total_findings"] = p.report.findings.size();
        } else if constexpr (std::is_same_v<T, TripDistributionStats>) {
          rc["total_trips"] = p.total_trips;
          rc["city_count"] = p.city_rows.size();
          rc["transport_legs"] = p.transport_leg_count;
        }
      },
      payload);
  return rc;
}

}  // namespace

std::expected<PlanExecutionResult, PlanExecError> PlanExecutor::execute(Connection& conn, const QueryPlan& plan,
                                                                        bool use_dw_layer) {
  // Runs before the start log line and before any read, so a plan that fails the check costs no
  // database work. The branches still test for what they dereference, such as the range or the
  // comparison.
  if (auto valid = validate_query_plan(plan); !valid)
    return std::unexpected(PlanExecError::from_validation(std::move(valid.error())));
  logger::info(fmt::format("[PlanExecutor] 开始执行 intent={}, metrics={}, dw_layer={}", log_name(plan.intent),
                           metrics_debug(plan.metrics), use_dw_layer));
  // The clock covers the branch only, not the plan check or the row counts. A failed branch
  // returns before the completion line, so a start line without one marks an error.
  const auto started = std::chrono::steady_clock::now();
  auto payload = run_branch(conn, plan);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger::info(fmt::format("[PlanExecutor] 执行完成 intent={}, elapsed_ms={}", log_name(plan.intent),
                           std::max<std::int64_t>(0, elapsed.count())));
  // The payload is moved into `out` first, so the row counts and the timeline flag below must be
  // read from `out.payload`; `*payload` is already moved from.
  PlanExecutionResult out{PlanDebugInfo{}, std::move(*payload)};
  out.debug.metric_ids = plan.metrics;
  out.debug.row_counts = row_counts_of(out.payload);
  // get_if gives null for any other payload, which leaves the flag at its default of false.
  if (const auto* timeline = std::get_if<TripTimelineResult>(&out.payload))
    out.debug.entity_followup_used = timeline->entity_followup_used;
  return out;
}

}  // namespace kvr::ai::plan
