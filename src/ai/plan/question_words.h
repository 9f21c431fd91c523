// The question's time words read into a date range for the alignment's time
// window, on top of the question-understanding slot filler.
#pragma once

#include "ai/query/slot_filling.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::plan::words {

// The slot filler run on the whole question as its time slot (and `city` as
// its city slot): the filled slots, without a time range when the question
// holds no readable time expression, or the parser's error text.
std::expected<query::FilledSlots, std::string> fill_time_slot(std::string_view question,
                                                              const std::optional<std::string>& city);

}  // namespace kvr::ai::plan::words
