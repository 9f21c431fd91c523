// The choice of the template answer by the form of the executor's result.
#include "ai/plan/executor.h"
#include "ai/plan/presentation/template_answer_parts.h"
#include "ai/plan/presentation/template_answers.h"

namespace kvr::ai::plan::presentation {

// Turns an executed plan's result into an answer by handing its payload to the renderer for that
// type. The execution's bookkeeping is copied first into a context with the plan and question, so
// every renderer starts from the same data.
Provenance copy_provenance(const PlanExecutionResult& result) {
  const PlanDebugInfo& d = result.debug;
  Provenance p;
  p.plan_version = d.plan_version;
  p.metric_ids = d.metric_ids;
  p.row_counts = d.row_counts;
  p.sql_fingerprint = d.sql_fingerprint;
  p.nl2sql_call_count = d.nl2sql_call_count;
  p.entity_followup_used = d.entity_followup_used;
  return p;
}

InsightResponse render_template_markdown(const QueryPlan& plan, const PlanExecutionResult& result,
                                         std::string_view question) {
  // The plan is held by reference and the question as a view, so both must outlive the call; the
  // provenance is an own copy.
  AnswerContext ctx{plan, copy_provenance(result), question};
  // Each result form has its own overload. A new form that no overload accepts stops the
  // `std::visit` below from compiling.
  struct Visitor {
    AnswerContext& ctx;
    InsightResponse operator()(const TripAggregate& v) const { return render_statistics_answer(ctx, v); }
    InsightResponse operator()(const ComparisonResult& v) const { return render_comparison_answer(ctx, v); }
    InsightResponse operator()(const TicketListResult& v) const { return render_tickets_answer(ctx, v); }
    InsightResponse operator()(const TripTimelineResult& v) const { return render_timeline_answer(ctx, v); }
    InsightResponse operator()(const AnomalyScanOutcome& v) const { return render_audit_summary_answer(ctx, v); }
    InsightResponse operator()(const MetricExplanation& v) const { return render_explain_metric_answer(ctx, v); }
    InsightResponse operator()(const TripDistributionStats& v) const { return render_trip_distribution_answer(ctx, v); }
  };
  return std::visit(Visitor{ctx}, result.payload);
}

}  // namespace kvr::ai::plan::presentation
