/*
 * Settles which period a question covers, or why none could be read. The slot filler goes first,
 * and a range it finds is used unchanged. Without one, a test for relative time words chooses
 * between the default window and a message to show. The plan over the whole history is built apart
 * from this and reads no period from the question.
 */
#include "ai/plan/time_window.h"

#include "ai/plan/question_words.h"
#include "ai/query/word_tests.h"
#include "util/clock.h"

#include <fmt/format.h>

#include <chrono>

namespace kvr::ai::plan {

namespace {

TimeWindowResolution unresolved(std::string message, std::vector<std::string> notes) {
  // The message goes in start alone, so it isn't shown twice.
  return {std::unexpected(std::move(message)), std::unexpected(std::string()), 0, false, std::move(notes)};
}

TimeWindowResolution defaulted(std::vector<std::string> notes) {
  auto [start, end] = default_window();
  return {std::move(start), std::move(end), 0.85, true, std::move(notes)};
}

}  // namespace

std::pair<std::string, std::string> default_window() {
  const auto now = util::Clock::now();
  // One clock reading serves both ends, so midnight can't fall between them. Both dates are
  // included: on 31 January the window starts on 1 January.
  return {util::Clock::format_local(now - std::chrono::seconds(kDefaultWindowDays * 86400), "%Y-%m-%d"),
          util::Clock::format_local(now, "%Y-%m-%d")};
}

std::string default_window_note() {
  return fmt::format("未识别到明确时间条件，已采用产品默认最近 {} 天", kDefaultWindowDays);
}

TimeWindowResolution resolve_time_window(std::string_view question) {
  auto filled = words::fill_time_slot(question, std::nullopt);
  if (!filled) {
    // Falling back to the default here would answer for a period other than the one the user
    // named.
    if (query::has_relative_time_word(question))
      return unresolved(fmt::format("时间解析失败：{}", filled.error()), {filled.error()});
    return defaulted({filled.error()});
  }
  if (filled->time_range)
    return {filled->time_range->start_date, filled->time_range->end_date, 0.9, false, {}};
  if (query::has_relative_time_word(question)) return unresolved("未能从问题中解析出日期范围。", {"time:none_with_hints"});
  return defaulted({fmt::format("default_{}d", kDefaultWindowDays)});
}

PlanEnvelope build_all_time_plan(std::string_view question, QueryIntent intent, std::string_view scene) {
  QueryPlan plan;
  plan.intent = intent;
  plan.time.role = TimeRole::travel_departure;
  // No range is set; the span text alone marks the plan as covering all time.
  plan.time.raw_text_spans = {std::string(kAllTimeSpan)};
  PlanEnvelope env;
  env.source_query = std::string(question);
  env.confidence = 0.98;
  env.alignment_notes = {fmt::format("{}:wizard_query", scene), fmt::format("{}:all_time", scene)};
  env.plan = std::move(plan);
  return env;
}

}  // namespace kvr::ai::plan
