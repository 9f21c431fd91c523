// The template answers of an executed plan: the markdown answer written
// without the language model, with the interpretation, tables, provenance and
// structured payload the answer JSON needs. They only format what the
// executor computed: no database, no logging, no failure path.
#pragma once

#include "ai/plan/insight_response.h"
#include "ai/plan/plan_records.h"

#include <string>
#include <string_view>

namespace kvr::ai::plan {
struct PlanExecutionResult;
}

namespace kvr::ai::plan::presentation {

// The answer of one executed plan, chosen by the form of the result (and, for
// a ticket list, by the plan's extra filters). The body is always an
// InsightAnswer whose payload matches the kind. Borrows its inputs.
InsightResponse render_template_markdown(const QueryPlan& plan, const PlanExecutionResult& result,
                                         std::string_view question);

// How the question was read: the plan's date range (or "未指定" twice), its
// time role (or the first metric's default role), its metric ids.
Interpretation build_interpretation(const QueryPlan& plan, std::string summary_line);

// The execution's bookkeeping, copied field by field.
Provenance copy_provenance(const PlanExecutionResult& result);

}  // namespace kvr::ai::plan::presentation
