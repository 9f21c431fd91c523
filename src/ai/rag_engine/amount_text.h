// Reading of stored amount texts as the retrieval answers use them.
#pragma once

#include <optional>
#include <string_view>

namespace kvr::ai::rag_engine {

// The amount of a stored text: every "," removed, the rest read whole and
// untrimmed as a decimal number (sign, digits, point, exponent). Nothing for
// an empty text or any other character (blanks, currency signs, units).
std::optional<double> parse_amount_text(std::string_view text);

}  // namespace kvr::ai::rag_engine
