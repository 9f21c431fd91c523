// The outcome of aligning a question (a plan, a clarifying question or a
// hand-off to general retrieval) and the intent log row written once the
// plan has run.
#pragma once

#include "ai/plan/plan_records.h"
#include "util/sqlite.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::plan {

struct PlanEnvelope {
  std::string version{kPlanVersion};
  std::string source_query;
  bool needs_clarification = false;
  std::optional<std::string> clarifying_question;
  std::optional<double> confidence;       // 0..1
  std::vector<std::string> alignment_notes;  // in the order the steps added them
  std::optional<QueryPlan> plan;          // absent for a clarification or a deferral
  bool defer_to_general_rag = false;
  std::vector<std::string> hints;         // shown with a clarification
  bool operator==(const PlanEnvelope&) const = default;
};

constexpr auto json_record(std::type_identity<PlanEnvelope>) {
  using namespace kvr::util::json;
  return record<PlanEnvelope>(
      "PlanEnvelope", field("version", &PlanEnvelope::version), field("source_query", &PlanEnvelope::source_query),
      field("needs_clarification", &PlanEnvelope::needs_clarification),
      field("clarifying_question", &PlanEnvelope::clarifying_question),
      field("confidence", &PlanEnvelope::confidence), field("alignment_notes", &PlanEnvelope::alignment_notes),
      field("plan", &PlanEnvelope::plan), field("defer_to_general_rag", &PlanEnvelope::defer_to_general_rag),
      field("hints", &PlanEnvelope::hints));
}

// Compact JSON text, all nine keys in declaration order, the plan nested as its text form.
std::string envelope_json_text(const PlanEnvelope& envelope);

// The plan's text form when at most 96 bytes; otherwise its first bytes up
// to a character boundary at or before byte 96, then "…(<total bytes>b)".
std::string plan_fingerprint(const QueryPlan& plan);

// Writes the intent log row of an executed plan on `conn` (inside the
// caller's transaction) and returns `answer` with "query_time_ms" and
// "query_plan" set when it is an object. Never fails: a failed insert is
// logged at WARN and the answer still comes back completed.
nlohmann::json record_intent_query_log(util::sqlite::Connection& conn, nlohmann::json answer,
                                       std::string_view question, const PlanEnvelope& envelope,
                                       const QueryPlan& plan, std::chrono::steady_clock::time_point start);

}  // namespace kvr::ai::plan
