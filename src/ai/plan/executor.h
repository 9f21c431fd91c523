// Running one insight plan against the warehouse: the plan check, the branch
// of each intent, the entity questions and the trip timeline, and the typed
// result the template answers and the answer writer are built from. Nothing
// here writes to the database; every read runs on the caller's connection,
// which the caller holds (locked, inside its transaction) for the whole call.
#pragma once

#include "ai/plan/anomaly_engine.h"
#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_compliance.h"
#include "ai/plan/dw_distribution.h"
#include "ai/plan/plan_records.h"
#include "ai/plan/structured_payload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kvr::ai::plan {

// ---- plan check

// Why a plan cannot run. `text` is the metric id or dimension as written in
// the plan (UnknownMetric, UnknownDimension only; may be empty).
struct PlanValidationError {
  enum class Kind {
    UnknownMetric,
    UnknownDimension,
    EmptyMetrics,
    CompareMissingComparison,
    CompareMissingPeriod,
    ConflictingTimeRoles,
  };
  Kind kind = Kind::EmptyMetrics;
  std::string text;
  bool operator==(const PlanValidationError&) const = default;

  // `EmptyMetrics`, `UnknownDimension("City")`: the variant name, and for the
  // two carrying variants the text as a quoted string (quotes, backslashes and
  // control characters escaped; Chinese unchanged).
  std::string debug_text() const;
  // The multi-line form: "UnknownMetric(\n    \"xyz\",\n)"; the bare name otherwise.
  std::string debug_text_pretty() const;
};

// Metrics known, dimensions supported, metrics present where the intent needs
// them, no conflicting default time roles, both compare periods dated. Reads
// the plan only; the first failing check decides.
std::expected<void, PlanValidationError> validate_query_plan(const QueryPlan& plan);

// ---- execution errors

struct PlanExecError {
  enum class Kind { Validation, DwQuery, InvalidTimeRange, MissingComparison, NoMetrics, UnknownMetric };
  Kind kind = Kind::DwQuery;
  std::optional<PlanValidationError> validation;  // Validation only
  std::optional<DwQueryError> dw;                 // DwQuery only
  std::string text;                               // InvalidTimeRange, UnknownMetric

  static PlanExecError from_validation(PlanValidationError error);
  static PlanExecError from_dw(DwQueryError error);
  // DwQuery holding a Database error with `detail`.
  static PlanExecError database(std::string detail);
  static PlanExecError invalid_time_range(std::string message);
  static PlanExecError missing_comparison();
  static PlanExecError no_metrics();
  static PlanExecError unknown_metric(std::string message);

  // "Plan validation error: EmptyMetrics", "DW query error: Database error: ...",
  // "Invalid time range: ...", "Compare intent requires comparison spec",
  // "No metrics specified", "Unknown metric: ...".
  std::string display() const;
};

// ---- result records

// The aggregate intent's payload, as trip_cluster_aggregate returns it.
using TripAggregate = PeriodAggregate;

// A city whose trip-cluster count differs between the periods: count_a is the
// number of clusters visiting it in period A, count_b in period B (0 where the
// city has no row in that period).
using CityTripChange = CityChange;

struct ComparisonResult {
  PeriodSummary period_a;
  PeriodSummary period_b;
  // Smallest |count_a - count_b| first (stable); the home city left out.
  std::vector<CityTripChange> city_changes;
  std::int64_t trip_count_change = 0;    // B minus A
  std::int64_t ticket_count_change = 0;  // B minus A
  double total_amount_change = 0;        // B minus A
  std::int64_t hotel_nights_change = 0;  // B minus A
};

// The trips (or entity answers) of a trip_timeline plan.
struct TripTimelineResult {
  std::vector<TimelineItem> items;
  std::uint64_t hit_count = 0;        // items.size() on every path
  bool entity_followup_used = false;  // a last visit found through a place candidate
};

struct AnomalyScanOutcome {
  AnomalyScanResult report;
  std::string start_date;  // the scanned range, "%Y-%m-%d"
  std::string end_date;
  std::int64_t scanned_ticket_count = 0;  // fact rows in the range
  bool all_time = false;                  // the range is the fact table's whole span
};

// metric_id, metric_label, description, default_time_role ("hotel_stay", ...).
using MetricExplanation = ExplainMetricStructured;

// One alternative per intent: aggregate, compare, list_tickets, trip_timeline,
// anomaly_scan, explain_metric, trip_distribution.
using PlanExecutionPayload = std::variant<TripAggregate, ComparisonResult, TicketListResult, TripTimelineResult,
                                          AnomalyScanOutcome, MetricExplanation, TripDistributionStats>;

struct PlanDebugInfo {
  std::string plan_version{kPlanVersion};  // always "1.0"
  std::vector<std::string> metric_ids;     // the plan's metrics, in plan order
  // Per payload: "total_tickets"/"total_trips"/"total_amount" (aggregate),
  // "period1_tickets"/"period2_tickets", "total_count"/"returned_count"
  // (tickets), "total_clusters"/"returned_count" (timeline), "duplicates"/
  // "missing_dates"/"amount_anomalies"/"scanned_ticket_count"/"total_findings"
  // (anomaly), none (explain), "total_trips"/"city_count"/"transport_legs"
  // (distribution). Integers as JSON integers; a non-finite amount is null.
  nlohmann::json row_counts = nlohmann::json::object();
  std::optional<std::string> sql_fingerprint;  // always absent
  std::uint32_t nl2sql_call_count = 0;         // always 0
  bool entity_followup_used = false;           // the timeline result's flag; false otherwise
};

struct PlanExecutionResult {
  PlanDebugInfo debug;
  PlanExecutionPayload payload;
};

// ---- executor

class PlanExecutor {
 public:
  // Validates the plan, runs the branch of its intent and returns the whole
  // result, or the first error (nothing partial). `use_dw_layer` only shows
  // in the start log line. The caller holds `conn` for the whole call.
  static std::expected<PlanExecutionResult, PlanExecError> execute(Connection& conn, const QueryPlan& plan,
                                                                   bool use_dw_layer = true);
};

// The trip_timeline branch: an extremum, route-frequency or last-visit request
// in the plan's extra_filters (first that reads wins), else the plain timeline.
std::expected<TripTimelineResult, PlanExecError> execute_trip_timeline_plan(const QueryPlan& plan,
                                                                           Connection& conn);
// The plain timeline: one item per trip cluster overlapping the window,
// earliest start first, at most max_rows (50 without one).
std::expected<TripTimelineResult, PlanExecError> trip_timeline(const QueryPlan& plan, Connection& conn);

}  // namespace kvr::ai::plan
