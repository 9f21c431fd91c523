// The repair of language-model answers before they reach the page: glued trip
// numbers and bullets, garbled section headings, trip-line dates and weekdays,
// cut years and amounts. Plain text in, new text out: no state, no failure;
// any thread.
//
// A year cut to "202" ("202年", "202-05-06") is completed from the answer's
// own four-digit years 202x, else from `plan_period` (any text holding the
// plan's dates, e.g. "2025-03-01 ~ 2025-03-31"; empty when there is none),
// else from the current year; when none of them is a 202x year the cut text
// stays as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::plan::presentation {

// The whole clean-up of a trip-review answer: headings, sections, trip labels,
// bullets, the total amount, dates and weekdays of trip lines.
std::string postprocess_llm_answer(std::string_view text, std::string_view plan_period = {});

// Literal repairs of garbled headings, then the cut year and a cut total
// ("总金额为8,272.元", completed from the answer's own "- 总金额：¥…" bullet
// when that amount continues the cut one; otherwise left).
std::string repair_answer_headings(std::string_view text, std::string_view plan_period = {});
// Every occurrence of a section title becomes its canonical heading
// ("📊 **概要信息**", "🗺️ **行程概览**", "💡 **行程洞察**") on a paragraph of its own.
std::string normalize_section_headings(std::string_view text);
// Ends the text with one blank line (nothing for an empty text).
void ensure_trailing_blank_line(std::string& text);

// The dates of one trip line (the text after "行程N："): cut years completed,
// broken weekday parentheses mended, weekdays recomputed or added.
std::string repair_trip_line_dates(std::string_view line, std::string_view plan_period = {});
// The same with the year that completes a cut "202" already chosen
// (nullopt: leave cut years as they are).
std::string repair_trip_line_dates_with_year(std::string_view line, const std::optional<std::string>& cut_year);

// The 202x year that completes a year cut to "202", by the rule above.
std::optional<std::string> completed_cut_year(std::string_view answer, std::string_view plan_period);

}  // namespace kvr::ai::plan::presentation
