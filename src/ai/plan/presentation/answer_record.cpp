// The parts every template answer fills the same way: how the question was
// read.
#include "ai/plan/metric_catalogue.h"
#include "ai/plan/presentation/template_answers.h"
#include "ai/plan/presentation/template_answer_parts.h"

namespace kvr::ai::plan::presentation {

// Records how the question was read. Without an absolute range both dates carry the same
// placeholder text, so readers of these fields cannot assume a date.
Interpretation build_interpretation(const QueryPlan& plan, std::string summary_line) {
  Interpretation out;
  out.summary_line = std::move(summary_line);
  if (plan.time.absolute_range) {
    out.time_range_effective.start_date = plan.time.absolute_range->start_date;
    out.time_range_effective.end_date = plan.time.absolute_range->end_date;
  } else {
    out.time_range_effective.start_date = "未指定";
    out.time_range_effective.end_date = "未指定";
  }
  TimeRole role = plan.time.role;
  // A role set in the plan wins. Only the first metric is asked for a default, and if it is not
  // found the role stays "unspecified".
  if (role == TimeRole::unspecified && !plan.metrics.empty()) {
    if (const auto metric = find_metric(plan.metrics.front())) role = metric->default_time_role;
  }
  out.time_range_effective.time_role = std::string(to_text(role));
  out.metrics_used = plan.metrics;
  return out;
}

}  // namespace kvr::ai::plan::presentation

namespace kvr::ai::plan::presentation {

// Newlines go between lines only, none at the end. A line that itself starts with a newline
// therefore yields a blank line: "a" and "\nb" join to "a\n\nb".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

InsightResponse make_answer(const AnswerContext& ctx, ResponseKind kind, std::string summary_line, std::string content,
                            std::vector<AnswerTable> tables, StructuredPayload payload) {
  InsightAnswer answer;
  answer.interpretation = build_interpretation(ctx.plan, std::move(summary_line));
  answer.content = std::move(content);
  answer.tables = std::move(tables);
  answer.provenance = ctx.provenance;
  // Copies the question, so the answer holds its own text.
  answer.query = std::string(ctx.question);
  answer.structured = std::move(payload);
  return InsightResponse{kind, std::move(answer)};
}

}  // namespace kvr::ai::plan::presentation
