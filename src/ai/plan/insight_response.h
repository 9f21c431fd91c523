// The typed result of one insight question and its JSON form, the object the
// insight commands hand to the page. The planned kinds carry an InsightAnswer
// whose payload must match the kind; clarification and retrieval answers carry
// records of their own.
#pragma once

#include "ai/plan/envelope.h"
#include "ai/plan/structured_payload.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvr::ai::plan {

enum class ResponseKind {
  statistics,
  comparison,
  anomaly,
  timeline,
  tickets,
  clarification,
  rag,
  explain_metric,
  trip_distribution,
};
std::string_view to_text(ResponseKind kind);

struct TimeRangeEffective {
  std::string start_date;
  std::string end_date;
  std::string time_role;  // the plan's time role text
};

struct Interpretation {
  std::string summary_line;
  TimeRangeEffective time_range_effective;
  std::vector<std::string> metrics_used;
};

struct Provenance {
  std::string plan_version;
  std::vector<std::string> metric_ids;
  nlohmann::json row_counts = nlohmann::json::object();
  std::optional<std::string> sql_fingerprint;  // null when absent
  std::uint32_t nl2sql_call_count = 0;
  bool entity_followup_used = false;
};

struct AnswerTable {
  std::string title;
  std::string markdown;
  std::vector<std::string> columns;
};

// The record of the seven planned kinds (the template answer record).
struct InsightAnswer {
  Interpretation interpretation;
  std::string content;
  std::vector<AnswerTable> tables;
  Provenance provenance;
  std::string query;
  StructuredPayload structured;
};

struct ClarificationRecord {
  std::string content;
  std::vector<std::string> hints;
  std::string query;
  Provenance provenance;
  std::uint64_t query_time_ms = 0;
};

struct RagRecord {
  std::string content;
  std::string query;
  nlohmann::json sources = nlohmann::json::array();
  std::uint64_t query_time_ms = 0;
};

struct InsightResponse {
  ResponseKind kind = ResponseKind::statistics;
  std::variant<InsightAnswer, ClarificationRecord, RagRecord> body;
};

// The answer object, keys in ascending byte order. A planned kind whose payload
// does not match it is a broken invariant: throws std::logic_error with the
// kind's message ("Tickets response must carry TicketsStructured", ...).
nlohmann::json build_insight_response_json(InsightResponse response);

nlohmann::json serialize_interpretation(const Interpretation& interpretation);
nlohmann::json serialize_provenance(const Provenance& provenance);
nlohmann::json serialize_answer_tables(const std::vector<AnswerTable>& tables);

// The retrieval answer record (kind rag).
InsightResponse build_rag_answer_record(std::string question, std::string answer, nlohmann::json sources,
                                        std::uint64_t query_time_ms);

// The clarification answer's JSON: the envelope's clarifying question or
// "请补充您的查询条件。", with its hints.
nlohmann::json build_clarification_response(std::string_view query, const PlanEnvelope& envelope,
                                            std::uint64_t query_time_ms);

}  // namespace kvr::ai::plan
