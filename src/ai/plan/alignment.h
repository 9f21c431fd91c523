// Rule-based alignment of a question (and its follow-ups) to an insight plan:
// scene tests, the keyword router, the scene builders and the shared pieces.
// Every builder returns an envelope: a plan, a clarification or a deferral.
#pragma once

#include "ai/plan/envelope.h"
#include "ai/plan/plan_draft.h"
#include "ai/query/city_extraction.h"
#include "ai/query/word_tests.h"
#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::plan {

// ---- shared functions

TimeRole infer_time_role(std::string_view query, QueryIntent intent);
bool query_departs_from_home(std::string_view query);
std::vector<std::string> default_spend_metrics();
// Asks back: confidence 0.4, no plan.
PlanEnvelope clarification_envelope(std::string_view query, std::string question, std::vector<std::string> hints,
                                    std::vector<std::string> notes);
PlanEnvelope default_plan_envelope();
// A plan envelope for `query` with the confidence, notes and plan given.
PlanEnvelope plan_envelope(std::string_view query, double confidence, std::vector<std::string> notes, QueryPlan plan);
// Both dates, or the clarification asking for the range.
std::expected<std::pair<std::string, std::string>, PlanEnvelope> require_date_range(
    std::string_view query, const std::expected<std::string, std::string>& start,
    const std::expected<std::string, std::string>& end, std::vector<std::string> notes, std::string_view example,
    std::string_view hint);

// ---- scene builders

PlanEnvelope build_extremum_metric_plan(std::string_view question, double threshold, const ExtremumMetricSpec& request,
                                        std::string_view label);
// `intent` is list_tickets, trip_timeline or anomaly_scan.
PlanEnvelope build_ticket_list_plan(std::string_view question, QueryIntent intent, double threshold);
PlanEnvelope build_trip_distribution_plan(std::string_view question, double threshold);
PlanEnvelope build_anomaly_scan_plan(std::string_view question, double threshold);
PlanEnvelope build_hotel_history_plan(std::string_view question);
PlanEnvelope build_hotel_compliance_plan(std::string_view question, query::HotelDocumentCondition condition);
PlanEnvelope build_compare_plan(std::string_view question);
PlanEnvelope build_aggregate_plan(std::string_view question, double threshold);
QueryScopes aggregate_scopes(std::string_view question, const std::optional<std::string>& city,
                             const std::vector<std::string>& ticket_types);
std::vector<std::string> aggregate_metric(const QueryScopes& scopes, TimeRole role);

// ---- keyword router

enum class QueryRoute { Timeline, Aggregate, TripDistribution, Comparison, Anomaly, TicketList, Fallback };
struct QueryRouter {
  static QueryRoute route(std::string_view question);
};
bool is_place_visit_in_period_question(std::string_view question);

// ---- the entry

// Maps the question to one scene. `conn` is only read (place resolution);
// `threshold` is the clarification threshold, `weight` the draft weight.
PlanEnvelope align_query_plan(std::string_view query, util::sqlite::Connection& conn,
                              const std::optional<PlanDraft>& draft, double threshold, double weight);

// ---- follow-ups

// Rewrites `plan` from `previous` for a follow-up; returns the marker added.
std::vector<std::string> apply_plan_inheritance(std::string_view question, QueryPlan& plan, const QueryPlan& previous);
void inherit_previous_plan(std::string_view question, QueryPlan& plan, const QueryPlan& previous);
// A drill-down after a comparison picks one of its periods.
void inherit_compare_period(std::string_view question, QueryPlan& plan, const QueryPlan& previous);

}  // namespace kvr::ai::plan
