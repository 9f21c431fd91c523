/*
 * Writes plans and their parts out as JSON and reads a plan back. The writers share json::to_json,
 * driven by the record tables of the header, and differ in the last step: compact text or an
 * nlohmann::json value. Reading runs the same tables backwards, then applies the rules that the
 * field types alone do not enforce.
 */
#include "ai/plan/plan_records.h"

#include <algorithm>

namespace kvr::ai::plan {

namespace json = kvr::util::json;

std::string_view to_text(QueryIntent v) { return json::enum_text(v); }
std::string_view to_text(TimeRole v) { return json::enum_text(v); }
std::string_view to_text(ScopeMode v) { return json::enum_text(v); }
std::string_view to_text(CompareMode v) { return json::enum_text(v); }

std::string_view log_name(QueryIntent v) {
  // Indexed by the enumerator's value, so the names must stay in declaration order, and a new
  // enumerator needs its entry here.
  static constexpr std::array<std::string_view, 7> names = {
      "Aggregate", "Compare", "ListTickets", "TripTimeline", "TripDistribution", "AnomalyScan", "ExplainMetric"};
  return names[static_cast<std::size_t>(v)];
}

std::string_view log_name(TimeRole v) {
  static constexpr std::array<std::string_view, 5> names = {"Unspecified", "TravelDeparture", "HotelStay",
                                                            "InvoiceBilling", "RecordCreated"};
  return names[static_cast<std::size_t>(v)];
}

// One matching entry is enough, and it must match as a whole: "all_time 2025" does not count.
bool TimeSpec::is_all_time() const {
  return std::find(raw_text_spans.begin(), raw_text_spans.end(), kAllTimeSpan) != raw_text_spans.end();
}

std::string plan_json_text(const QueryPlan& plan) { return json::compact(json::to_json(plan)); }

nlohmann::json plan_json_value(const QueryPlan& plan) { return nlohmann::json(json::to_json(plan)); }

std::string date_range_json_text(const std::optional<AbsoluteDateRange>& range) {
  return json::compact(json::to_json(range));
}

std::string string_list_json_text(const std::vector<std::string>& list) {
  return json::compact(json::to_json(list));
}

std::expected<QueryPlan, std::string> deserialize_plan(const nlohmann::json& value) {
  auto plan = json::from_json<QueryPlan>(value);
  if (!plan) return std::unexpected(plan.error().to_string());
  // The field is a raw JSON value, so its type alone would also admit a list or a number.
  if (!plan->scopes.extra_filters.is_object()) {
    return std::unexpected(std::string("invalid type: extra_filters, expected a map"));
  }
  // The page sends the plan back unchecked: keep its limits within what a
  // plan built here could ask for.
  if (plan->limits.max_rows && *plan->limits.max_rows > kMaxPlanRows) plan->limits.max_rows = kMaxPlanRows;
  auto& ids = plan->scopes.cluster_filter.cluster_ids;
  // Keeps the first 500 ids in their order and drops the rest without an error.
  if (ids.size() > kMaxPlanClusterIds) ids.resize(kMaxPlanClusterIds);
  return *plan;
}

}  // namespace kvr::ai::plan
