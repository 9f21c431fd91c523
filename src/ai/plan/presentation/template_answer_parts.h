// The individual template answers, each written from one form of the
// executor's result. `render_template_markdown` picks one by that form.
#pragma once

#include "ai/plan/executor.h"
#include "ai/plan/insight_response.h"
#include "ai/plan/plan_records.h"
#include "ai/plan/structured_payload.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan::presentation {

// What every answer copies unchanged: the plan (borrowed), the execution's
// bookkeeping and the question.
struct AnswerContext {
  const QueryPlan& plan;
  Provenance provenance;
  std::string_view question;
};

InsightResponse render_statistics_answer(AnswerContext ctx, const StatisticsStructured& totals);
InsightResponse render_explain_metric_answer(AnswerContext ctx, const ExplainMetricStructured& metric);
InsightResponse render_comparison_answer(AnswerContext ctx, const ComparisonResult& result);
InsightResponse render_audit_summary_answer(AnswerContext ctx, const AnomalyScanOutcome& scan);
InsightResponse render_trip_distribution_answer(AnswerContext ctx, const TripDistributionStats& stats);
// Chooses among the hotel compliance, hotel stay history and ticket list answers.
InsightResponse render_tickets_answer(AnswerContext ctx, const TicketListResult& list);
// Chooses among the farthest-flight, route-frequency, last-visit and trip overview answers.
InsightResponse render_timeline_answer(AnswerContext ctx, const TripTimelineResult& timeline);

// The anomaly result as one uniform list: the rule findings when there are
// any, else the three heuristic lists as legacy findings.
std::vector<AnomalyFinding> build_anomaly_findings(const AnomalyScanResult& report);

// Lines joined with one line feed.
std::string join_lines(const std::vector<std::string>& lines);

// The record every answer fills the same way.
InsightResponse make_answer(const AnswerContext& ctx, ResponseKind kind, std::string summary_line, std::string content,
                            std::vector<AnswerTable> tables, StructuredPayload payload);

// The hotel chain a hotel name belongs to, if any ("希尔顿", "万豪", ...).
std::optional<std::string> hotel_chain_of(std::string_view hotel_name);

}  // namespace kvr::ai::plan::presentation
