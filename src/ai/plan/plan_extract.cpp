/*
 * Obtains an intent draft from the language model and filters it down to something the planner can
 * use. extract_plan_draft builds the messages, makes one blocking request and passes the reply
 * text to parse_plan_draft, which cuts out the JSON, reads it, cleans the fields and then decides
 * whether to keep it. A disabled setting, a failed request, an unreadable reply and a "none"
 * answer all end as an absent draft, so callers cannot tell them apart from the result. No state
 * is kept between calls.
 */
#include "ai/plan/plan_extract.h"

#include "ai/llm_client/llm_client.h"
#include "ai/plan/insight_config.h"
#include "logger/logger.h"
#include "util/debug_text.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::ai::plan {

namespace {

// The field names must match the JSON keys of PlanDraft, and the listed values must match those
// accepted by parse_plan_draft and extremum_spec_from_draft. A template or extremum value added
// only here would make the draft be dropped.
constexpr std::string_view kSystemPrompt = R"PROMPT(你是 KVR 差旅洞察系统的「意图草案」抽取器。只输出一个 JSON 对象，不要 Markdown、不要解释。

## 字段
- template_id（必填，字符串，仅允许下列之一）:
  - "none" — 不属于下列专项意图，交由下游路由
  - "last_visit_place" — 用户问的是「最近一次 / 上次 / 什么时候」到达或前往**某一地点/园区/公司名**（如「最近一次去澄岳是什么时候」）
  - "extremum_metric" — 用户问某类出行/住宿在**时间范围内取极值**（最远、最长、最贵、最高等），如「今年飞最远去哪」「最贵的酒店是哪次」
- confidence（0~1 浮点，必填）: 你对 template_id 判断的把握
- place_raw（可选字符串）: 仅当 template_id 为 last_visit_place 时填写用户关心的地点关键词（2~20 字为宜，不要整句）
- entity（可选，extremum_metric 必填）: flight / train / hotel
- metric（可选，extremum_metric 必填）: distance_km（航程/距离极值）或 amount（金额极值）
- agg（可选，extremum_metric 必填）: max 或 min
- depart_from_home（可选布尔，extremum_metric）: 是否只统计从常驻地/出发地出发（问句含「去」「出发」且非「来到/飞到」时为 true）
- time_raw（可选字符串，extremum_metric）: 用户时间表述原词，如「今年」「2026年」「本月」
- notes_for_human（可选字符串数组）: 简短内部备注，可空数组

## 规则
1. 若问句是统计金额、对比月份、列票据、普通行程时间线（无「何时到某地」、无极值焦点）等，用 "none"。
2. last_visit_place 必须同时满足：问句在追问**日期/时间**（如「什么时候」「哪天」「上次」「最近一次」之一）且涉及**具体地名/公司/园区**。
3. extremum_metric 必须同时满足：问句在求**极值**（最远/最近/最长/最贵/最高/最低等之一）且能识别 entity + metric + agg；distance 类用 distance_km，金额类用 amount。
4. place_raw 只摘录核心地名/公司名片语，去掉「什么时候」「最近一次」等套话。
5. 不要编造 JSON 以外字段；不要输出多个 JSON。

## 示例
用户：最近一次去澄岳是什么时候？
{"template_id":"last_visit_place","confidence":0.92,"place_raw":"澄岳","notes_for_human":[]}

用户：今年飞最远去哪？
{"template_id":"extremum_metric","confidence":0.91,"entity":"flight","metric":"distance_km","agg":"max","depart_from_home":true,"time_raw":"今年","notes_for_human":[]}

用户：今年坐飞机去的最远的地方是哪里？
{"template_id":"extremum_metric","confidence":0.93,"entity":"flight","metric":"distance_km","agg":"max","depart_from_home":true,"time_raw":"今年","notes_for_human":[]}

用户：3月机票花了多少
{"template_id":"none","confidence":0.9,"notes_for_human":[]}
)PROMPT";

// A low temperature keeps the answers close to repeatable, which suits extraction.
constexpr float kDraftTemperature = 0.1f;
// A reply cut off by this limit before any closing brace gives no draft.
constexpr std::uint32_t kDraftMaxTokens = 512;

// Trimmed and cut to `chars` characters; empty gives none.
std::optional<std::string> trimmed_cut(const std::optional<std::string>& value, std::size_t chars) {
  if (!value) return std::nullopt;
  // Trimming comes first so that leading blanks do not use up the character budget. The result is
  // not trimmed again, so a cut can end in a blank.
  const std::string_view cut = util::text::substr_chars(util::text::trim(*value), 0, chars);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

}  // namespace

std::string_view plan_draft_system_prompt() { return kSystemPrompt; }

std::string plan_draft_user_message(std::string_view question) {
  return "用户问句：\n" + std::string(util::text::trim(question));
}

std::optional<PlanDraft> extract_plan_draft(const InsightConfig& config, std::string_view question,
                                            const std::vector<conversation::ConversationMessage>& history,
                                            const llm_client::CancelCheck& cancelled) {
  if (!config.use_llm_plan_extract || util::text::trim(config.ai.llm_api_key).empty()) return std::nullopt;
  llm_client::LlmClient client(config.ai);
  // Has to be set before the chat call below, which blocks until the reply is there.
  client.set_cancel_check(cancelled);
  const std::string user = plan_draft_user_message(question);
  std::expected<llm_client::ChatReply, std::string> reply;
  if (history.empty()) {
    reply = client.chat_with_options(kSystemPrompt, user, kDraftTemperature, kDraftMaxTokens);
  } else {
    std::vector<llm_client::Message> messages;
    // Two extra places: the system message in front and the current question at the end.
    messages.reserve(history.size() + 2);
    messages.push_back({"system", std::string(kSystemPrompt)});
    for (const auto& m : history) messages.push_back({m.role, m.content});  // plans stay home
    messages.push_back({"user", user});
    reply = client.chat_with_messages(messages, kDraftTemperature, kDraftMaxTokens);
  }
  if (!reply) {
    // The error text may repeat the key that was sent, so it is masked before it reaches the log.
    logger::info("[PlanDraft] LLM request skipped/failed: " + mask_key(reply.error(), config.ai.llm_api_key));
    return std::nullopt;
  }
  return parse_plan_draft(reply->content);
}

std::optional<PlanDraft> parse_plan_draft(std::string_view reply) {
  // Taking the span from the first to the last brace drops code fences or chatter around the
  // object. Two objects in one reply are handed to the reader as a single span.
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = reply.rfind('}');
  // The order test covers a reply such as "} {", where the last closing brace stands before the
  // first opening one and the length below would wrap around.
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto read = read_plan_draft(reply.substr(open, close - open + 1));
  if (!read) {
    logger::info("[PlanDraft] parse skip: PlanDraft JSON 解析失败: " + read.error());
    return std::nullopt;
  }
  PlanDraft draft = std::move(*read);
  draft.template_id = std::string(util::text::trim(draft.template_id));
  // "none", a missing template and unknown names stop here without a log line. The id is trimmed
  // but not lower-cased, so a differently cased name is dropped as well.
  if (draft.template_id != "last_visit_place" && draft.template_id != "extremum_metric") return std::nullopt;
  // Confidence is only bounded: 1.3 becomes 1 and -0.2 becomes 0. A low value does not discard the
  // draft here.
  draft.confidence = std::clamp(draft.confidence, 0.0, 1.0);
  draft.place_raw = trimmed_cut(draft.place_raw, 64);
  draft.entity = normalize_draft_token(draft.entity);
  draft.metric = normalize_draft_token(draft.metric);
  draft.agg = normalize_draft_token(draft.agg);
  draft.time_raw = trimmed_cut(draft.time_raw, 32);
  // Must follow the normalising above, since the check compares with lower-case values. Only
  // extremum drafts are tested this way; a last_visit_place draft can be returned without a
  // place_raw, so callers have to allow for that.
  if (draft.template_id == "extremum_metric" && !extremum_spec_from_draft(draft)) return std::nullopt;
  // Shortens the place for the log line only; the returned draft keeps up to 64 characters.
  const std::optional<std::string> place =
      draft.place_raw ? std::optional<std::string>(util::text::substr_chars(*draft.place_raw, 0, 24)) : std::nullopt;
  logger::info(fmt::format("[PlanDraft] extracted template_id={} conf={:.2f} place={} entity={} metric={} agg={}",
                           draft.template_id, draft.confidence, util::debug_optional(place),
                           util::debug_optional(draft.entity), util::debug_optional(draft.metric),
                           util::debug_optional(draft.agg)));
  return draft;
}

}  // namespace kvr::ai::plan
