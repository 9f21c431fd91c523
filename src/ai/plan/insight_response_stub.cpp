// Placeholder bodies until the insight result writer lands; deleted then.
#include "ai/plan/insight_response.h"

#include <stdexcept>

namespace kvr::ai::plan {

// The kind's integer value is used directly as an index, so the names must stand in the same order
// as the ResponseKind enumerators and a new kind needs its name at the matching position. The
// views point at static literals and stay valid after the call.
std::string_view to_text(ResponseKind kind) {
  static constexpr std::string_view names[] = {"statistics", "comparison", "anomaly",        "timeline",         "tickets",
                                               "clarification", "rag",     "explain_metric", "trip_distribution"};
  return names[static_cast<int>(kind)];
}
// "type" comes from the kind alone, while the other keys depend on which alternative the body
// holds, so the caller has to pair the two correctly. A body that is none of the three leaves an
// object with only "type".
nlohmann::json build_insight_response_json(InsightResponse response) {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(to_text(response.kind));
  if (auto* a = std::get_if<InsightAnswer>(&response.body)) {
    out["content"] = a->content;
    out["query"] = a->query;
  } else if (auto* c = std::get_if<ClarificationRecord>(&response.body)) {
    out["content"] = c->content;
    out["query"] = c->query;
    out["query_time_ms"] = c->query_time_ms;
  } else if (auto* r = std::get_if<RagRecord>(&response.body)) {
    out["content"] = r->content;
    out["query"] = r->query;
    out["sources"] = r->sources;
    out["query_time_ms"] = r->query_time_ms;
  }
  return out;
}
nlohmann::json serialize_interpretation(const Interpretation&) { return nlohmann::json::object(); }
nlohmann::json serialize_provenance(const Provenance&) { return nlohmann::json::object(); }
nlohmann::json serialize_answer_tables(const std::vector<AnswerTable>&) { return nlohmann::json::array(); }
InsightResponse build_rag_answer_record(std::string question, std::string answer, nlohmann::json sources,
                                        std::uint64_t query_time_ms) {
  // The answer goes in ahead of the question, the reverse of the parameter order. Both are
  // strings, so swapping them would still compile.
  return {ResponseKind::rag, RagRecord{std::move(answer), std::move(question), std::move(sources), query_time_ms}};
}
nlohmann::json build_clarification_response(std::string_view query, const PlanEnvelope& envelope,
                                            std::uint64_t query_time_ms) {
  ClarificationRecord rec;
  // The fallback text applies only when the question is absent; a question that is present but
  // empty is kept as it is.
  rec.content = envelope.clarifying_question.value_or("请补充您的查询条件。");
  rec.hints = envelope.hints;
  rec.query = std::string(query);
  rec.query_time_ms = query_time_ms;
  return build_insight_response_json({ResponseKind::clarification, std::move(rec)});
}

}  // namespace kvr::ai::plan
