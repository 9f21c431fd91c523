// The trip_timeline intent's entity questions: the last visit to a place,
// the longest or shortest flight of a period, and the most travelled routes,
// each answered as timeline items so the answers show like any timeline.
#include "ai/plan/dw_entity.h"
#include "ai/plan/dw_visit.h"
#include "ai/plan/executor.h"
#include "ai/plan/executor_internal.h"
#include "ai/plan/presentation/presentation_helpers.h"
#include "ai/trip_cluster/home_city.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::ai::plan {
namespace {

using namespace executor_detail;

// Message for the two questions that need a period, the extremum and the routes. The last-visit
// question is not given the plan and so works without a time range.
constexpr std::string_view kEntityNoRange = "时间范围未指定，请提供查询的时间范围（如：今年、本月）";

// Null covers both filters that are not a JSON object and a key that is absent. A key holding JSON
// null still gives a pointer, so callers check the type as well. The pointer refers into `filters`
// and is valid only as long as that JSON is.
const nlohmann::json* filter_value(const nlohmann::json& filters, const char* key) {
  if (!filters.is_object()) return nullptr;
  auto it = filters.find(key);
  return it == filters.end() ? nullptr : &*it;
}

// A visit's ticket count, amount and transport leg columns, shared by the
// last-visit and extremum items.
void fill_visit_item(TimelineItem& item, const LocationVisit& visit) {
  // The listed tickets are counted, or all tickets when none of them is listed: three tickets of
  // which two are listed give 2, three of which none is listed give 3. The pointers in `listed`
  // refer into visit.tickets.
  const auto listed = listed_tickets(visit.tickets);
  item.total_tickets = static_cast<std::int64_t>(listed.empty() ? visit.tickets.size() : listed.size());
  const double sum = listed_sum(listed);
  // A sum of 0 does not tell whether tickets were missing or had no amounts, so the visit's own
  // amount stands in then. Listed amounts of 300 and 200 give 500, whatever visit.amount holds.
  item.total_amount = sum > 0 ? std::optional<double>(sum) : visit.amount;
  if (visit.transport_leg) {
    item.transport_type = visit.transport_leg->line_type;
    item.transport_number = visit.transport_leg->flight_train_number;
    item.departure_time = visit.transport_leg->departure_time;
    item.arrival_time = visit.transport_leg->arrival_time;
  }
  item.hotel_nights = 0;
  item.ticket_details = visit.tickets;
}

// Gives at most one item. Finding no visit is a success with an empty list and hit_count 0; only a
// failed lookup becomes an error.
std::expected<TripTimelineResult, PlanExecError> location_last_visit(Connection& conn, const std::string& keyword,
                                                                     bool resolved) {
  auto found = resolve_last_visit(conn, keyword, resolved);
  if (!found) return std::unexpected(PlanExecError::from_dw(found.error()));
  TripTimelineResult out;
  if (found->visit) {
    const LocationVisit& v = *found->visit;
    TimelineItem item;
    item.cluster_id = v.activity_row_id;
    item.cluster_name = "最近一次前往「" + keyword + "」";
    item.start_date = item.end_date = v.activity_date;
    // The most precise place wins: the location, then the city, then the keyword as it was asked,
    // so the item has a city_name in every case.
    item.city_name = v.end_location ? v.end_location : v.end_city ? v.end_city : std::optional<std::string>(keyword);
    fill_visit_item(item, v);
    if (v.hotel) {
      item.hotel_name = v.hotel->hotel_name;
      item.check_out_date = v.hotel->biz_end_date;
      item.stay_nights = v.hotel->stay_nights;
    }
    out.items.push_back(std::move(item));
  }
  out.hit_count = out.items.size();
  out.entity_followup_used = found->entity_followup_used;
  logger::info(fmt::format("[PlanExecutor] location_last_visit keyword={} hits={} entity_followup_used={}", keyword,
                           out.hit_count, out.entity_followup_used));
  return out;
}

// Lets the database sort the flights of the period by distance and keeps the first. No match gives
// an empty result, while a missing range or an unsupported request gives an error before any
// flight is read.
std::expected<TripTimelineResult, PlanExecError> extremum_metric(Connection& conn, const QueryPlan& plan,
                                                                 const presentation::ExtremumMetricSpec& request) {
  if (!plan.time.absolute_range) return std::unexpected(PlanExecError::invalid_time_range(std::string(kEntityNoRange)));
  const std::string& start = plan.time.absolute_range->start_date;
  const std::string& end = plan.time.absolute_range->end_date;
  std::optional<std::string> depart_from;
  // The home city only narrows the search. When its lookup fails or finds none, depart_from stays
  // empty and flights from every city compete.
  if (request.depart_from_home)
    if (auto home = trip_cluster::identify_home_city(conn); home && *home) depart_from = **home;
  // The query below is fixed to flights and distance_km, so another entity or metric would get an
  // answer to a different question.
  if (request.entity != "flight" || request.metric != "distance_km")
    return std::unexpected(
        PlanExecError::database(fmt::format("unsupported extremum: entity={} metric={}", request.entity, request.metric)));
  // The sort direction below treats everything but "max" as ascending; without this check an
  // unknown agg would return the shortest flight.
  if (request.agg != "max" && request.agg != "min")
    return std::unexpected(PlanExecError::database("unsupported extremum agg: " + request.agg));
  logger::info(fmt::format("[DW Query] extremum_metric: entity={}, metric={}, agg={}, start={}, end={}, depart_from={}",
                           request.entity, request.metric, request.agg, start, end, debug_text(depart_from)));
  // Rows with a null or zero distance are left out, since a zero would otherwise win every "min":
  // of 0, 300 and 1200 km, "min" gives 300 and "max" 1200. Flights of equal distance have no
  // further order, so either may be returned. Only fixed text is formatted in; the dates and the
  // city are bound.
  const std::string sql = fmt::format(
      "SELECT activity_row_id, COALESCE(cluster_id, ''), activity_date, activity_type, COALESCE(start_city, ''), "
      "COALESCE(start_location, ''), COALESCE(end_city, ''), COALESCE(end_location, ''), COALESCE(amount, 0), "
      "distance_km FROM dwd_trip_activity WHERE activity_type = 'flight' AND activity_date >= ?1 AND activity_date "
      "<= ?2 AND distance_km IS NOT NULL AND distance_km > 0 {}ORDER BY distance_km {} LIMIT 1",
      depart_from ? "AND start_city = ?3 " : "", request.agg == "max" ? "DESC" : "ASC");
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(PlanExecError::database(st.error()));
  auto bound = st->bind_all(start, end);
  // ?3 exists in the statement only when depart_from is set; SQLite rejects a bind to a parameter
  // the statement lacks.
  if (bound && depart_from) bound = st->bind(3, *depart_from);
  if (!bound) return std::unexpected(PlanExecError::database(bound.error()));
  auto row = query_location_visit_row(*st);
  if (!row) return std::unexpected(PlanExecError::from_dw(row.error()));

  TripTimelineResult out;
  if (*row) {
    const LocationVisit v = enrich_location_visit(conn, std::move(**row));
    // The city is preferred to the location here, the reverse of the last-visit item, so that the
    // name reads as a route between cities.
    const std::string origin = v.start_city.value_or(v.start_location.value_or("未知"));
    const std::string destination = v.end_city.value_or(v.end_location.value_or("未知"));
    TimelineItem item;
    item.cluster_id = v.activity_row_id;
    item.cluster_name = origin + " → " + destination;
    item.start_date = item.end_date = v.activity_date;
    item.city_name = destination;
    item.origin_city = origin;
    item.distance_km = v.distance_km;
    fill_visit_item(item, v);
    // Without a transport leg, or with one that has no line type, the type is still known, because
    // the query admits only flights.
    if (!item.transport_type) item.transport_type = "flight";
    out.items.push_back(std::move(item));
  }
  out.hit_count = out.items.size();
  logger::info(fmt::format("[PlanExecutor] extremum_metric entity={} metric={} agg={} start={} end={} depart_from={} "
                           "hits={}",
                           request.entity, request.metric, request.agg, start, end, debug_text(depart_from), out.hit_count));
  return out;
}

// Makes one item per route, in the order route_frequency returns them. Each item carries the dates
// of the queried period, not those of a journey, and its total_tickets is the route's trip count.
std::expected<TripTimelineResult, PlanExecError> route_frequency_items(Connection& conn, const QueryPlan& plan,
                                                                       const presentation::RouteFrequencySpec& request) {
  if (!plan.time.absolute_range) return std::unexpected(PlanExecError::invalid_time_range(std::string(kEntityNoRange)));
  const std::string& start = plan.time.absolute_range->start_date;
  const std::string& end = plan.time.absolute_range->end_date;
  auto routes = route_frequency(conn, request.entity, request.min_count, start, end);
  if (!routes) return std::unexpected(PlanExecError::database(routes.error()));
  TripTimelineResult out;
  for (std::size_t i = 0; i < routes->size(); ++i) {
    const auto& r = (*routes)[i];
    TimelineItem item;
    // No cluster stands behind a route, so an id is made up; the leading index keeps ids distinct
    // within one answer, as in "route-0-上海-北京".
    item.cluster_id = fmt::format("route-{}-{}-{}", i, r.origin, r.destination);
    item.cluster_name = r.origin + " → " + r.destination;
    item.start_date = start;
    item.end_date = end;
    item.city_name = r.destination;
    item.origin_city = r.origin;
    item.total_tickets = r.trip_count;
    if (r.amount > 0) item.total_amount = r.amount;
    item.transport_type = request.entity;
    out.items.push_back(std::move(item));
  }
  out.hit_count = out.items.size();
  logger::info(fmt::format("[PlanExecutor] route_frequency entity={} min_count={} start={} end={} hits={}", request.entity,
                           request.min_count, start, end, out.hit_count));
  return out;
}

}  // namespace

// The first matching request wins: filters with both an extremum and a location_keyword are
// answered as the extremum. A location_keyword that is not a string is passed over, and the plain
// timeline answers.
std::expected<TripTimelineResult, PlanExecError> execute_trip_timeline_plan(const QueryPlan& plan, Connection& conn) {
  const auto& filters = plan.scopes.extra_filters;
  if (auto request = presentation::ExtremumMetricSpec::deserialize(filters)) return extremum_metric(conn, plan, *request);
  if (auto request = presentation::RouteFrequencySpec::deserialize(filters)) return route_frequency_items(conn, plan, *request);
  if (const auto* keyword = filter_value(filters, "location_keyword"); keyword && keyword->is_string()) {
    const auto* resolved = filter_value(filters, "resolved_location_keyword");
    // Only the JSON string "true" counts; a JSON boolean true leaves the keyword unresolved.
    const bool is_resolved = resolved && resolved->is_string() && resolved->get_ref<const std::string&>() == "true";
    return location_last_visit(conn, keyword->get<std::string>(), is_resolved);
  }
  return trip_timeline(plan, conn);
}

}  // namespace kvr::ai::plan
