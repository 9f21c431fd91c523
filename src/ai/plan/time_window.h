// The period of a question as the alignment resolves it, and the plan of a
// question about the whole history.
#pragma once

#include "ai/plan/envelope.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

inline constexpr int kDefaultWindowDays = 30;

// Either both dates ("%Y-%m-%d") or, when unresolved, the message to show
// in `start` (and an empty error in `end`).
struct TimeWindowResolution {
  std::expected<std::string, std::string> start;
  std::expected<std::string, std::string> end;
  double confidence = 0;  // 0.9 read from the question, 0.85 the default window, 0 unresolved
  bool used_default_window = false;
  std::vector<std::string> notes;
};

// The question's time words through the slot filler, with the product's
// policy on top: the last 30 days when it names no time, a message when its
// time words cannot be read.
TimeWindowResolution resolve_time_window(std::string_view question);

// The last 30 days up to today, local dates.
std::pair<std::string, std::string> default_window();

// The note "未识别到明确时间条件，已采用产品默认最近 30 天".
std::string default_window_note();

// A plan over the whole history (span "all_time", no range), confidence 0.98.
PlanEnvelope build_all_time_plan(std::string_view question, QueryIntent intent, std::string_view scene);

}  // namespace kvr::ai::plan
