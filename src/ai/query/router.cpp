/*
 * Sorts a question into a scene by fixed words and patterns, and turns a model's JSON reply into
 * the same kind of result. classify_by_rules lowercases the question and fills the slots, then
 * decide picks a scene and base score from the text and the slots, and filled slots raise that
 * score. read_model_intent_reply takes scene and confidence from the model but goes back to the
 * rule slots when the reply has none. Both paths attach a clarification question below 0.7. The
 * keyword tables, the amount rules and the tests in decide depend on their order: the first hit
 * wins, so moving an entry can change answers.
 */
#include "ai/query/router.h"

#include "ai/query/city_extraction.h"
#include "ai/query/time_range.h"
#include "logger/logger.h"
#include "util/json_reader.h"
#include "util/regex.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kvr::ai::query {

// Slots as the model writes them: every key optional, null is absent.
constexpr auto json_record(std::type_identity<Slots>) {
  using namespace util::json;
  // The quoted names are the JSON keys of the reply, so renaming a C++ member must leave them as
  // they are.
  return record<Slots>("Slots", field("time", &Slots::time), field("ticket_type", &Slots::ticket_type),
                       field("city", &Slots::city), field("amount", &Slots::amount), field("status", &Slots::status),
                       field("dimension", &Slots::dimension));
}

namespace {

using util::contains;
using util::contains_any;

// A word to look for in the question and the slot value it stands for; several words may share one
// value.
struct Keyword {
  std::string_view word;
  std::string_view value;
};

// A longer word with a value of its own has to stand before the shorter word it contains. 酒店发票
// gives hotel_invoice because it comes before 酒店, which would give hotel, and 发票 comes after both.
constexpr std::array<Keyword, 28> kTicketTypeKeywords = {{
    {"住宿发票", "hotel"},   {"酒店发票", "hotel_invoice"}, {"酒店水单", "hotel_folio"}, {"住宿", "hotel"},
    {"酒店", "hotel"},       {"机票", "flight"},            {"飞机票", "flight"},        {"坐飞机", "flight"},
    {"航班", "flight"},      {"飞机", "flight"},            {"火车票", "train"},         {"高铁票", "train"},
    {"动车票", "train"},     {"车票", "train"},             {"网约车", "ride_hailing"},  {"打车", "ride_hailing"},
    {"滴滴", "ride_hailing"}, {"路桥", "toll"},             {"路桥费", "toll"},          {"过路费", "toll"},
    {"高速费", "toll"},      {"通行费", "toll"},            {"餐饮", "dining"},          {"餐饮发票", "dining"},
    {"发票", "invoice"},     {"票据", "ticket"},            {"交通费", "transport"},     {"住宿费", "hotel"},
}};

// Position in the table counts, not position in the question: "3月多少钱，和4月对比" gives 对比, since 多少钱
// stands near the end of the table.
constexpr std::array<Keyword, 40> kDimensionKeywords = {{
    {"总共", "总计"},     {"一共", "总计"},     {"总共花了", "总计"},   {"对比", "对比"},       {"比较", "对比"},
    {"差异", "对比"},     {"异常", "异常"},     {"大额", "异常"},       {"重复", "重复"},       {"几次", "次数"},
    {"多少次", "次数"},   {"多少趟", "次数"},   {"优化", "优化"},       {"建议", "优化"},       {"晚", "晚数"},
    {"晚数", "晚数"},     {"合理吗", "优化"},   {"推荐", "推荐"},       {"占比", "占比"},       {"百分比", "占比"},
    {"合规", "合规"},     {"符合规定", "合规"}, {"符合公司规定", "合规"}, {"公司规定", "合规"}, {"超出标准", "超标"},
    {"超标", "超标"},     {"标准", "标准"},     {"多少钱一天", "标准"}, {"关联", "关联"},       {"对应", "关联"},
    {"哪张", "关联"},     {"完整性", "完整性"}, {"齐了", "完整性"},     {"齐全", "完整性"},     {"过期", "过期"},
    {"快过期", "过期"},   {"流程", "流程"},     {"怎么走", "流程"},     {"多少钱", "总计"},     {"共多少", "总计"},
}};

std::optional<std::string> first_keyword(std::string_view text, std::span<const Keyword> table) {
  for (const auto& k : table)
    if (contains(text, k.word)) return std::string(k.value);
  return std::nullopt;
}

// The pattern is reached through a function, which is called only when the rule is tried.
struct AmountRule {
  const util::Regex& (*pattern)();
  std::string_view comparison;
};

// Built once and shared (the same results as building them per call).
const std::array<AmountRule, 10>& amount_rules() {
  // Only the first rule that matches is used, so "大于1000元，小于2000元" gives ">:1000" and the upper
  // bound is not recorded.
  static const std::array<AmountRule, 10> rules = {{
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_OVER, R"(超过(\d+)元?)"); }, ">"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_GREATER, R"(大于(\d+)元?)"); }, ">"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_HIGHER, R"(高于(\d+)元?)"); }, ">"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_FEWER, R"(少于(\d+)元?)"); }, "<"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_SMALLER, R"(小于(\d+)元?)"); }, "<"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_LOWER, R"(低于(\d+)元?)"); }, "<"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_AT_LEAST, R"((\d+)元?以上)"); }, ">="},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_AT_MOST, R"((\d+)元?以下)"); }, "<="},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_ABOUT, R"((\d+)元?左右)"); }, "~"},
      {[]() -> const util::Regex& { return KVR_REGEX(RE_AMOUNT_EQUAL, R"(等于(\d+)元?)"); }, "="},
  }};
  return rules;
}

// Debug form of an optional text: None, or Some("...").
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// The chosen scene with its score before the slot bonuses of classify_by_rules.
struct RuleOutcome {
  SceneTag scene;
  float base;
};

// Tests run from the narrowest subject to the widest: one ticket, a place on a date, trips, travel
// as a whole, then ticket lists. The text must already be lowercase, or "Trip" would miss the
// "trip" test. The slots must be filled first, since several branches read them.
RuleOutcome decide(std::string_view t, const Slots& s) {
  // A pointing word settles the group before any other test, so "这张机票多少钱" is A2 and never reaches
  // the statistics test for B2.
  if (contains_any(t, {"这张", "这个", "该"})) {
    if (contains_any(t, {"字段", "多少", "是什么"})) return {SceneTag::A2, 0.85f};
    if (contains_any(t, {"问题", "合规", "检查"})) return {SceneTag::A3, 0.85f};
    if (contains_any(t, {"对应", "关联", "哪张"})) return {SceneTag::A4, 0.85f};
    return {SceneTag::A1, 0.8f};
  }
  // A where-question counts as a trip only with some sign of a date, either a time slot or one of
  // the three characters. Without one it goes on to the tests below.
  if (contains_any(t, {"我在哪", "在哪里", "在哪儿", "在哪", "哪个城市", "在什么地方", "什么城市"}) &&
      (s.time || contains_any(t, {"号", "日", "月"})))
    return {SceneTag::C1, 0.85f};
  if (contains_any(t, {"出差", "行程", "trip"})) {
    if (contains_any(t, {"对比", "比较"})) return {SceneTag::C3, 0.8f};
    if (contains_any(t, {"异常", "缺", "问题"})) return {SceneTag::C4, 0.8f};
    if (contains_any(t, {"优化", "建议", "怎么"})) return {SceneTag::C5, 0.75f};
    if (contains_any(t, {"几次", "多少", "统计"})) return {SceneTag::C2, 0.8f};
    return {SceneTag::C1, 0.8f};
  }
  // This group has no default of its own. "报销列表" matches none of the inner tests and falls through
  // to B1 by 列表.
  if (contains_any(t, {"差旅", "报销"})) {
    if (contains_any(t, {"趋势", "频率", "变化"})) return {SceneTag::D2, 0.8f};
    if (contains_any(t, {"异常", "问题"})) return {SceneTag::D3, 0.8f};
    if (contains_any(t, {"今年", "全年", "总体", "总"})) return {SceneTag::D1, 0.8f};
  }
  if (contains_any(t, {"列出", "列表", "查看所有", "有哪些"})) return {SceneTag::B1, 0.8f};
  if (contains_any(t, {"对比", "比较", "差异", "变化"})) return {SceneTag::B3, 0.8f};
  if (contains_any(t, {"重复", "异常", "问题"})) return {SceneTag::B4, 0.8f};
  if (contains_any(t, {"多少", "统计", "汇总", "花费", "金额"})) return {SceneTag::B2, 0.8f};
  // No action word was found, but a ticket type with a period is read as a request for its
  // figures.
  if (s.ticket_type && s.time) return {SceneTag::B2, 0.85f};
  // The weakest case: nothing above matched and no period is known. It also guarantees that the
  // time slot read in the next line is present.
  if (!s.time) return {SceneTag::D1, 0.5f};
  return {SceneTag::B1, contains_any(*s.time, {"号", "日"}) ? 0.75f : 0.7f};
}

// Expects lowercased text. The flag limits the debug line to the main classification, so filling
// in slots for a model reply does not log it again.
Slots rule_slots(std::string_view lowered, bool log_time) {
  Slots s;
  s.time = extract_time_slot(lowered);
  if (log_time)
    logger::log_lazy(logger::Level::Info, [&] {
      return fmt::format("[意图调试] 时间槽位提取: query={}, time={}", lowered, debug_optional(s.time));
    });
  s.ticket_type = extract_ticket_type_slot(lowered);
  s.city = extract_city_from_query(lowered);
  s.amount = extract_amount_slot(lowered);
  s.dimension = extract_dimension_slot(lowered);
  return s;
}

// The model's reply as read; `reasoning` is read (a wrong type fails) and dropped.
struct LlmIntentResponse {
  std::string scene_tag;
  double confidence = 0;
  // Absent and empty differ: without slots the rules fill them in, while an empty object is kept
  // as the model's answer.
  std::optional<Slots> slots;
  std::optional<std::string> reasoning;
};

constexpr auto json_record(std::type_identity<LlmIntentResponse>) {
  using namespace util::json;
  return record<LlmIntentResponse>("LlmIntentResponse", field("scene_tag", &LlmIntentResponse::scene_tag),
                                   field("confidence", &LlmIntentResponse::confidence),
                                   field("slots", &LlmIntentResponse::slots),
                                   field("reasoning", &LlmIntentResponse::reasoning));
}

}  // namespace

std::optional<std::string> extract_ticket_type_slot(std::string_view text) {
  return first_keyword(text, kTicketTypeKeywords);
}

std::optional<std::string> extract_amount_slot(std::string_view text) {
  // The result joins comparison and digits without the unit, so "超过500元" becomes ">:500" and
  // "500元以上" becomes ">=:500".
  for (const auto& rule : amount_rules())
    if (auto m = rule.pattern().find(text)) return fmt::format("{}:{}", rule.comparison, m->str(1));
  return std::nullopt;
}

std::optional<std::string> extract_dimension_slot(std::string_view text) {
  return first_keyword(text, kDimensionKeywords);
}

Slots extract_rule_slots(std::string_view lowered_query) { return rule_slots(lowered_query, false); }

std::string clarification_question(SceneTag scene, const Slots& slots) {
  // Relies on the A scenes standing first in SceneTag.
  if (scene <= SceneTag::A4) return "我没有完全理解您的意思，能否再说得详细一些？";
  if (is_trip_scene(scene)) {
    // Asks for the most useful missing detail. A trip question that has a time but no city gets
    // the general request instead.
    if (!slots.time && !slots.city) return "请问您想查询哪次出差？可以告诉我时间或目的地。";
    if (!slots.time) return "请问是哪个月或哪个季度的出差？";
    return "能否再具体描述一下您的查询需求？";
  }
  if (!slots.time) return "请问您想查询哪个时间段的数据？";
  if (scene == SceneTag::B1 && !slots.ticket_type) return "请问您想查看哪种类型的票据？";
  return "能否再具体描述一下您的查询需求？";
}

IntentResult classify_by_rules(std::string_view query) {
  const std::string lowered = util::text::to_lower(query);
  IntentResult r;
  // Has to come before decide, which reads these slots.
  r.slots = rule_slots(lowered, true);
  const RuleOutcome o = decide(lowered, r.slots);
  const Slots& s = r.slots;
  // Counts the five slots that rule_slots can fill; status is not among them.
  const int present = int(s.time.has_value()) + int(s.ticket_type.has_value()) + int(s.city.has_value()) +
                      int(s.amount.has_value()) + int(s.dimension.has_value());
  // With only a ticket type and a time, and no action word, B2 starts at 0.85 and two slots add
  // 0.1, which makes 0.95.
  float confidence = o.base + 0.05f * static_cast<float>(present);
  if (is_trip_scene(o.scene) && (s.time || s.city)) confidence += 0.1f;
  // Needed because bonuses can pass 1: a trip base of 0.8 with three slots, one of them a time,
  // gives 0.8 + 0.15 + 0.1 = 1.05.
  r.confidence = std::clamp(confidence, 0.0f, 1.0f);
  r.scene = o.scene;
  r.scene_name = std::string(scene_name(o.scene));
  // Only the 0.5 case of decide can end up here, since its other bases are at least 0.7 and
  // bonuses only add. That case has no time slot, so the question asks for the period.
  if (r.confidence < 0.7f) r.clarification = clarification_question(r.scene, r.slots);
  return r;
}

std::optional<std::string> extract_destination_place(std::string_view query) {
  // Question and time words that the patterns below can capture in the position of a place name.
  static constexpr std::array<std::string_view, 12> kRejected = {
      "有没有", "什么时候", "最近一次", "最后一次", "最近", "一次", "什么", "时候", "上次", "何时", "查询", "请问"};
  auto take = [&](const util::Regex& re) -> std::optional<std::string> {
    // Only the first match of a pattern is looked at; when it is rejected, the same pattern is not
    // tried further on.
    auto m = re.find(query);
    if (!m) return std::nullopt;
    const std::string_view place = util::text::trim(m->str(1));
    if (std::find(kRejected.begin(), kRejected.end(), place) != kRejected.end()) return std::nullopt;
    return std::string(place);
  };
  // The capture is lazy and ends at the first stop word, so "上次去上海是什么时候" gives 上海. The 到 pattern
  // is tried only when 去 yields no accepted place.
  if (auto p = take(KVR_REGEX(RE_DEST_GO, R"(去([\p{Han}]{2,80}?)(?:是|吗|？|什么时候|何时|$|[，,]))"))) return p;
  return take(KVR_REGEX(RE_DEST_TO, R"(到([\p{Han}]{2,80}?)(?:是|吗|？|什么时候|何时|$|[，,]))"));
}

std::expected<IntentResult, std::string> read_model_intent_reply(std::string_view reply,
                                                                 std::string_view lowered_query) {
  // Models may put prose or a code fence around the object, so the text from the first "{" to the
  // last "}" is read. With no brace at all the whole reply goes to the parser.
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  const std::size_t from = open == std::string_view::npos ? 0 : open;
  const std::size_t to = close == std::string_view::npos ? reply.size() : close + 1;
  // A "}" before the first "{" leaves nothing readable.
  const std::string_view cut = to > from ? reply.substr(from, to - from) : std::string_view();
  auto parsed = util::json::read<LlmIntentResponse>(cut);
  if (!parsed) return std::unexpected(fmt::format("JSON解析失败: {}", parsed.error().to_string()));
  // scene_from_code accepts exact codes only, so a reply of "b2" has to be raised to "B2" first.
  // The error text below quotes the tag as the model wrote it.
  const std::string code = util::text::to_upper(parsed->scene_tag);
  const auto scene = scene_from_code(code);
  if (!scene) return std::unexpected(fmt::format("未知的场景标签: {}", parsed->scene_tag));
  IntentResult r;
  r.scene = *scene;
  r.scene_name = std::string(scene_name(*scene));
  r.confidence = static_cast<float>(parsed->confidence);
  r.slots = parsed->slots ? *parsed->slots : extract_rule_slots(lowered_query);
  // The same limit as in classify_by_rules, so a clarification means the same whichever result the
  // router returns.
  if (r.confidence < 0.7f) r.clarification = clarification_question(r.scene, r.slots);
  return r;
}

}  // namespace kvr::ai::query
