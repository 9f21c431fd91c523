#include "ai/plan/question_words.h"

#include "util/regex.h"
#include "util/substring.h"

namespace kvr::ai::plan::words {

namespace {

constexpr query::SceneTag kAnyScene = query::SceneTag::A1;  // not a trip scene: no city-or-time demand

}  // namespace

std::expected<query::FilledSlots, std::string> fill_time_slot(std::string_view question,
                                                              const std::optional<std::string>& city) {
  query::Slots slots;
  slots.time = std::string(question);
  slots.city = city;
  auto filled = query::fill_time_slot(query::shared_slot_filler(), slots, kAnyScene);
  if (!filled) {
    // The time window tells "no time named" (default window) from a bad time; the filler reports both as errors.
    if (!filled.error().starts_with("无法解析时间表达式: ")) return filled;
    slots.time.reset();
    return query::fill_time_slot(query::shared_slot_filler(), slots, kAnyScene);
  }
  // The plan's time span is the question's own month word: "3月份" stays whole where the filler reads "3月".
  if (auto& r = filled->time_range;
      r && KVR_REGEX(kPlanBareMonthRe, R"(^\d{1,2}月$)").is_match(r->original_text) &&
      util::contains(question, r->original_text + "份"))
    r->original_text += "份";
  return filled;
}

}  // namespace kvr::ai::plan::words
