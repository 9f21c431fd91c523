// Placeholder bodies until the answer clean-up lands; deleted then.
#include "ai/plan/presentation/answer_cleanup.h"

namespace kvr::ai::plan::presentation {

std::string postprocess_llm_answer(std::string_view text) { return std::string(text); }
std::string repair_answer_headings(std::string_view text) { return std::string(text); }
std::string normalize_section_headings(std::string_view text) { return std::string(text); }
// "a" gains two newlines and "a\n" gains one. Text that already ends in a blank line is left
// alone, so calling it again changes nothing.
void ensure_trailing_blank_line(std::string& text) {
  if (text.empty() || text.ends_with("\n\n")) return;
  text += text.ends_with('\n') ? "\n" : "\n\n";
}

}  // namespace kvr::ai::plan::presentation
