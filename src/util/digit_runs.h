// Runs of decimal digits that stand as words of their own: Unicode word
// boundaries (letters, CJK ideographs, digits and "_" are word characters)
// and any Unicode decimal digit, the way document numbers are picked out of
// remarks and OCR text.
#pragma once

#include <optional>
#include <string_view>

namespace kvr::util {

// The leftmost `\b(\d{6,})\b` run (a folio number in invoice remarks).
std::optional<std::string_view> first_digit_run_6_plus(std::string_view text);
// The leftmost `\b\d{8,20}\b` run (an unlabelled invoice number).
std::optional<std::string_view> first_digit_run_8_to_20(std::string_view text);

}  // namespace kvr::util
