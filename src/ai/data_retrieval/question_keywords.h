// Candidate keywords of a question for the place filters of the generated-SQL
// fallback: the destination place first among equals, then Han runs (2 to 20
// characters, filler words dropped) and ASCII letter/digit runs, longest
// (in UTF-8 bytes) first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::data_retrieval {

std::vector<std::string> extract_question_keywords(std::string_view question);

// The place after 去 (then 到) up to 是/吗/？/什么时候/何时/a comma/the end,
// unless it is a filler word.
std::optional<std::string> destination_place(std::string_view question);

}  // namespace kvr::ai::data_retrieval
