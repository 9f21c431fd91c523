// The insight plan: what to compute, over which tickets and dates, against
// which second period and with which row limit. Plans leave the program in
// two JSON forms that carry the same keys and values:
//   - text: compact, keys in declaration order (intent log, fingerprint);
//   - value: a key-sorted nlohmann::json (the "query_plan" of an answer).
// Every field is written; absent optionals are null. Readers accept both
// forms, either an object or an array of the field values in order.
#pragma once

#include "util/json_reader.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvr::ai::plan {

inline constexpr std::string_view kPlanVersion = "1.0";

enum class QueryIntent { aggregate, compare, list_tickets, trip_timeline, trip_distribution, anomaly_scan, explain_metric };
enum class TimeRole { unspecified, travel_departure, hotel_stay, invoice_billing, record_created };
enum class ScopeMode { all_tickets, trip_cluster, trip_activity };
enum class CompareMode { two_fixed_ranges, month_over_month, custom };

constexpr std::array<std::string_view, 7> json_enum(std::type_identity<QueryIntent>) {
  return {"aggregate", "compare", "list_tickets", "trip_timeline", "trip_distribution", "anomaly_scan",
          "explain_metric"};
}
constexpr std::array<std::string_view, 5> json_enum(std::type_identity<TimeRole>) {
  return {"unspecified", "travel_departure", "hotel_stay", "invoice_billing", "record_created"};
}
constexpr std::array<std::string_view, 3> json_enum(std::type_identity<ScopeMode>) {
  return {"all_tickets", "trip_cluster", "trip_activity"};
}
constexpr std::array<std::string_view, 3> json_enum(std::type_identity<CompareMode>) {
  return {"two_fixed_ranges", "month_over_month", "custom"};
}

// JSON texts ("list_tickets") and log names ("ListTickets").
std::string_view to_text(QueryIntent v);
std::string_view to_text(TimeRole v);
std::string_view to_text(ScopeMode v);
std::string_view to_text(CompareMode v);
std::string_view log_name(QueryIntent v);
std::string_view log_name(TimeRole v);

struct ClusterFilter {
  std::optional<std::string> city;
  std::vector<std::string> cluster_ids;  // empty: no restriction
  bool operator==(const ClusterFilter&) const = default;
};

struct QueryScopes {
  ScopeMode scope_mode = ScopeMode::all_tickets;
  ClusterFilter cluster_filter;
  std::vector<std::string> ticket_types;  // empty: all
  std::optional<std::string> city;
  std::optional<std::string> reimbursement_status;
  // Named extras of special scenes ("extremum_metric", "route_frequency",
  // "location_keyword", "resolved_location_keyword", "hotel_compliance", ...);
  // always an object, unknown keys carried along.
  nlohmann::json extra_filters = nlohmann::json::object();
  bool operator==(const QueryScopes&) const = default;
};

struct AbsoluteDateRange {
  std::string start_date;  // "%Y-%m-%d"
  std::string end_date;    // inclusive
  bool operator==(const AbsoluteDateRange&) const = default;
};

// A `raw_text_spans` entry exactly "all_time" marks a question about the whole history.
inline constexpr std::string_view kAllTimeSpan = "all_time";

struct TimeSpec {
  TimeRole role = TimeRole::unspecified;
  std::optional<AbsoluteDateRange> absolute_range;
  std::vector<std::string> raw_text_spans;
  bool operator==(const TimeSpec&) const = default;
  bool is_all_time() const;
};

// period_a is the earlier or baseline period, period_b the later or current one.
struct ComparisonSpec {
  TimeSpec period_a;
  TimeSpec period_b;
  CompareMode compare_mode = CompareMode::custom;
  bool operator==(const ComparisonSpec&) const = default;
};

struct PlanLimits {
  std::optional<std::uint32_t> max_rows;  // absent: no limit
  bool operator==(const PlanLimits&) const = default;
};

struct QueryPlan {
  std::string version{kPlanVersion};
  QueryIntent intent = QueryIntent::aggregate;
  QueryScopes scopes;
  TimeSpec time;
  std::optional<ComparisonSpec> comparison;  // present for compare plans
  std::vector<std::string> metrics;
  std::vector<std::string> dimensions;
  PlanLimits limits;
  bool operator==(const QueryPlan&) const = default;
};

constexpr auto json_record(std::type_identity<ClusterFilter>) {
  using namespace kvr::util::json;
  return record<ClusterFilter>("ClusterFilter", field("city", &ClusterFilter::city),
                               field("cluster_ids", &ClusterFilter::cluster_ids));
}
constexpr auto json_record(std::type_identity<QueryScopes>) {
  using namespace kvr::util::json;
  return record<QueryScopes>("QueryScopes", field("scope_mode", &QueryScopes::scope_mode),
                             field("cluster_filter", &QueryScopes::cluster_filter),
                             field("ticket_types", &QueryScopes::ticket_types), field("city", &QueryScopes::city),
                             field("reimbursement_status", &QueryScopes::reimbursement_status),
                             field("extra_filters", &QueryScopes::extra_filters));
}
constexpr auto json_record(std::type_identity<AbsoluteDateRange>) {
  using namespace kvr::util::json;
  return record<AbsoluteDateRange>("AbsoluteDateRange", field("start_date", &AbsoluteDateRange::start_date),
                                   field("end_date", &AbsoluteDateRange::end_date));
}
constexpr auto json_record(std::type_identity<TimeSpec>) {
  using namespace kvr::util::json;
  return record<TimeSpec>("TimeSpec", field("role", &TimeSpec::role),
                          field("absolute_range", &TimeSpec::absolute_range),
                          field("raw_text_spans", &TimeSpec::raw_text_spans));
}
constexpr auto json_record(std::type_identity<ComparisonSpec>) {
  using namespace kvr::util::json;
  return record<ComparisonSpec>("ComparisonSpec", field("period_a", &ComparisonSpec::period_a),
                                field("period_b", &ComparisonSpec::period_b),
                                field("compare_mode", &ComparisonSpec::compare_mode));
}
constexpr auto json_record(std::type_identity<PlanLimits>) {
  using namespace kvr::util::json;
  return record<PlanLimits>("PlanLimits", field("max_rows", &PlanLimits::max_rows));
}
constexpr auto json_record(std::type_identity<QueryPlan>) {
  using namespace kvr::util::json;
  return record<QueryPlan>("QueryPlan", field("version", &QueryPlan::version), field("intent", &QueryPlan::intent),
                           field("scopes", &QueryPlan::scopes), field("time", &QueryPlan::time),
                           field("comparison", &QueryPlan::comparison), field("metrics", &QueryPlan::metrics),
                           field("dimensions", &QueryPlan::dimensions), field("limits", &QueryPlan::limits));
}

// Compact JSON text, keys in declaration order at every level.
std::string plan_json_text(const QueryPlan& plan);
// JSON value with key-sorted objects at every level.
nlohmann::json plan_json_value(const QueryPlan& plan);
// The range alone as {"start_date":..,"end_date":..}, or "null" when absent.
std::string date_range_json_text(const std::optional<AbsoluteDateRange>& range);
// A list of texts as a compact JSON array.
std::string string_list_json_text(const std::vector<std::string>& list);

// Largest row limit and cluster-id count a plan read back from the page
// keeps; larger values are cut down when read.
inline constexpr std::uint32_t kMaxPlanRows = 1000;
inline constexpr std::size_t kMaxPlanClusterIds = 500;

// Reads a plan back (the page's "lastQueryPlan", a stored message's
// "query_plan"): object or array form, enumerations by their exact texts,
// `extra_filters` an object. The error is the JSON reader's message. The
// row limit and the cluster-id list are capped as above.
std::expected<QueryPlan, std::string> deserialize_plan(const nlohmann::json& value);

}  // namespace kvr::ai::plan
