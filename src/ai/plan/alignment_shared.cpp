// Small pieces shared by the alignment entry and the scene builders.
#include "ai/plan/alignment.h"

#include "logger/logger.h"
#include "util/substring.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

namespace {

// Lets neighbouring characters be compared by index, which bytes would not allow since a Chinese
// character takes several in UTF-8. decode must advance i for the loop to end, and undecodable
// input becomes a replacement character, so it still separates its neighbours.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) out.push_back(util::utf8::decode(s, i).value_or(util::utf8::kReplacement));
  return out;
}

}  // namespace

// The first matching group wins, so order is priority: travel words, lodging words, invoice words,
// then the intent. A query with both 去 and 酒店 is therefore dated by departure, not by the stay.
TimeRole infer_time_role(std::string_view query, QueryIntent intent) {
  const std::string lower = util::text::to_lower(query);
  if (util::contains_any(lower, {"出差", "行程"})) return TimeRole::travel_departure;
  const std::u32string cp = code_points(lower);
  // 去 preceded by 过 forms 过去, "the past", as in 过去30天, and says nothing about travelling. A 去 at
  // the very start has no predecessor and counts.
  for (std::size_t i = 0; i < cp.size(); ++i)
    if (cp[i] == U'去' && (i == 0 || cp[i - 1] != U'过')) return TimeRole::travel_departure;
  if (util::contains_any(lower, {"住宿", "酒店"})) return TimeRole::hotel_stay;
  for (std::size_t i = 0; i < cp.size(); ++i) {
    // 住 inside 居住, 住房 or 住址 is about residence, not a hotel stay. Such a hit is passed over and
    // the scan goes on, so a later plain 住 still counts.
    if (cp[i] != U'住') continue;
    const bool after_ju = i > 0 && cp[i - 1] == U'居';
    const bool before_fang_zhi = i + 1 < cp.size() && (cp[i + 1] == U'房' || cp[i + 1] == U'址');
    if (!after_ju && !before_fang_zhi) return TimeRole::hotel_stay;
  }
  if (util::contains_any(lower, {"发票", "开票"})) return TimeRole::invoice_billing;
  return intent == QueryIntent::trip_timeline || intent == QueryIntent::trip_distribution ? TimeRole::travel_departure
                                                                                           : TimeRole::invoice_billing;
}

// Words of arrival override words of departure: 出发 together with 飞到 gives false.
bool query_departs_from_home(std::string_view query) {
  const std::string lower = util::text::to_lower(query);
  return util::contains_any(lower, {"去", "出发"}) && !util::contains_any(lower, {"来到", "飞到", "落到"});
}

std::vector<std::string> default_spend_metrics() { return {"total_spend_all_types"}; }

// Carries a question in place of a plan: the plan field is left at its default, and the confidence
// is a fixed 0.4. The question is logged before it is moved into the envelope.
PlanEnvelope clarification_envelope(std::string_view query, std::string question, std::vector<std::string> hints,
                                    std::vector<std::string> notes) {
  logger::info(fmt::format("[InsightPlan] clarification: {}", question));
  PlanEnvelope env;
  env.source_query = std::string(query);
  env.confidence = 0.4;
  env.needs_clarification = true;
  env.clarifying_question = std::move(question);
  env.hints = std::move(hints);
  env.alignment_notes = std::move(notes);
  return env;
}

PlanEnvelope default_plan_envelope() { return PlanEnvelope{}; }

PlanEnvelope plan_envelope(std::string_view query, double confidence, std::vector<std::string> notes, QueryPlan plan) {
  PlanEnvelope env;
  env.source_query = std::string(query);
  env.confidence = confidence;
  env.alignment_notes = std::move(notes);
  env.plan = std::move(plan);
  return env;
}

std::expected<std::pair<std::string, std::string>, PlanEnvelope> require_date_range(
    std::string_view query, const std::expected<std::string, std::string>& start,
    const std::expected<std::string, std::string>& end, std::vector<std::string> notes, std::string_view example,
    std::string_view hint) {
  // Moves notes out of the enclosing call, so it may run only once; each path below returns
  // straight after calling it.
  auto ask = [&](std::string_view message) {
    return std::unexpected(clarification_envelope(query, fmt::format("{} 请补充统计区间（例如「{}」）。", message, example),
                                                  {std::string(hint)}, std::move(notes)));
  };
  // The start is checked first, so when both dates are missing the question gives the start's
  // reason.
  if (!start) return ask(start.error());
  if (end) return std::pair{*start, *end};
  // An end error may be empty text, which would leave the question without a reason, so a general
  // message replaces it.
  return ask(end.error().empty() ? std::string_view("未能解析结束日期。") : std::string_view(end.error()));
}

}  // namespace kvr::ai::plan
