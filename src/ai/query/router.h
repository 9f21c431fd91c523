// The keyword rule classifier of a question: scene, base score, slots and
// clarification; the slot extractors it uses; reading the language model's
// intent reply. The model request itself is made by IntentRouter.
#pragma once

#include "ai/query/intent.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::query {

// The question lower-cased, slots filled (time, ticket type, city, amount,
// dimension; status stays absent), the first rule of the decision list fixes
// scene and base score, each present slot adds 0.05, trip scenes with a time
// or city add 0.1, clamped to 0..1; a clarification below 0.7.
IntentResult classify_by_rules(std::string_view query);

// First keyword of the ticket-type table the text contains ("住宿发票" ->
// "hotel", ..., "机票" -> "flight", ..., "住宿费" -> "hotel").
std::optional<std::string> extract_ticket_type_slot(std::string_view text);
// First amount pattern that matches: comparison, ":" and the digits
// ("超过500元" -> ">:500").
std::optional<std::string> extract_amount_slot(std::string_view text);
// First dimension keyword the text contains ("总共" -> "总计", "晚" -> "晚数").
std::optional<std::string> extract_dimension_slot(std::string_view text);

// The text asking the user for what the scene lacks.
std::string clarification_question(SceneTag scene, const Slots& slots);

// The place after "去" (else "到"): the shortest run of 2..80 Han characters
// followed by 是 / 吗 / ？ / 什么时候 / 何时 / a comma / the end, unless it is
// a filler word (有没有, 最近 ...).
std::optional<std::string> extract_destination_place(std::string_view query);

// The language model's intent reply read into a result: the text from the
// first "{" to the last "}" read as {scene_tag, confidence, slots?,
// reasoning?}; the scene code upper-cased and matched exactly; slots from the
// reply, or from the rule extractors over `lowered_query` when it has none.
// The error is the text the router logs ("JSON解析失败: ...",
// "未知的场景标签: ...").
std::expected<IntentResult, std::string> read_model_intent_reply(std::string_view reply,
                                                                 std::string_view lowered_query);

// The slots the rule extractors find in the lower-cased question.
Slots extract_rule_slots(std::string_view lowered_query);

}  // namespace kvr::ai::query
