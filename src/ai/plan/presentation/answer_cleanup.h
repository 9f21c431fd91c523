// The repair of language-model answers before they reach the page: glued trip
// numbers and bullets, garbled section headings, cut years and amounts.
#pragma once

#include <string>
#include <string_view>

namespace kvr::ai::plan::presentation {

std::string postprocess_llm_answer(std::string_view text);
std::string repair_answer_headings(std::string_view text);
std::string normalize_section_headings(std::string_view text);
// Ends the text with one blank line (nothing for an empty text).
void ensure_trailing_blank_line(std::string& text);

}  // namespace kvr::ai::plan::presentation
