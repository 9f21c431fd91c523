// The language model's intent draft of an insight question: one short
// request that says whether the question asks for the last visit to a place
// or for an extreme value, read back into a cleaned PlanDraft. The draft is a
// hint for the alignment rules; a missing, failed or discarded draft only
// means the rules decide alone.
#pragma once

#include "ai/ai_config.h"
#include "ai/conversation/conversation_message.h"
#include "ai/llm_client/llm_client.h"
#include "ai/plan/plan_draft.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

struct InsightConfig;

// The draft instructions sent as the system message (ends with one line feed).
std::string_view plan_draft_system_prompt();

// "用户问句：\n" + the question trimmed.
std::string plan_draft_user_message(std::string_view question);

// Asks the model for a draft when the draft setting is on and the chat key is
// not blank (otherwise no request and no log line). An empty history sends
// system + user; otherwise system, every history message (role and content as
// they are), then user. A failed request is logged (secrets masked) and gives
// none. Blocking: waits for the reply.
// `cancelled` aborts the model request (no draft then).
std::optional<PlanDraft> extract_plan_draft(const InsightConfig& config, std::string_view question,
                                            const std::vector<conversation::ConversationMessage>& history,
                                            const llm_client::CancelCheck& cancelled = {});

// Reads a reply: the text from its first "{" to its last "}" as one object,
// cleaned (template trimmed and one of the two kept ones, confidence within
// 0..1, place cut to 64 characters, entity/metric/agg normalised, time cut
// to 32), an extremum draft only with a usable request. Logs a reading failure
// and an accepted draft.
std::optional<PlanDraft> parse_plan_draft(std::string_view reply);

}  // namespace kvr::ai::plan
