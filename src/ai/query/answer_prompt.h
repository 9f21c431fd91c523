// The answer prompts of a routed question: the system message chosen by the
// scene, the retrieved data rendered as labelled context items (Markdown
// tables for trip units and detail rows, compact JSON for single records),
// the user message with the answer rules, and the plain data answer shown
// when the language model is unavailable.
#pragma once

#include "ai/query/intent.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::query {

// The parts of one retrieval result the prompts read.
struct AnswerData {
  const nlohmann::json& data;     // rows (array), trip units, or an object of aggregates
  const nlohmann::json* details;  // detail rows (array), or null
  std::int64_t record_count = 0;
  std::string_view kind;  // "Exact", "Aggregate" or "Vector"
};

struct ContextItem {
  std::string label;  // "trip_clusters_table", "summary", "detail_summary", a row id, "item-N", "cluster-N"
  std::string content;
};

// Part A from `data` (a trip-unit table plus one JSON item per unit, or one
// JSON item per row, or one "summary" item), then a "detail_summary" table
// from `details`.
std::vector<ContextItem> build_context_items(const AnswerData& result);

// The scene's prompt type (C1 -> 0; B1 B2 C2 D1 D2 -> 1; B3 C3 -> 2; B4 C4
// D3 -> 3; A scenes and C5 -> 4).
int scene_prompt_type(SceneTag scene);
// The scene prompt text and the scene line.
std::string build_scene_system_prompt(const IntentResult& intent);
// Home-city line, scene, time / ticket type / city slots, the context items,
// the question and the six answer rules.
std::string build_answer_user_prompt(std::string_view question, const std::vector<ContextItem>& items,
                                     const IntentResult& intent, std::string_view home_city_line);
// "⚠️ 由于服务暂时不可用..." with the kind, the count and the data as pretty JSON.
std::string build_fallback_answer(const AnswerData& result);

}  // namespace kvr::ai::query
