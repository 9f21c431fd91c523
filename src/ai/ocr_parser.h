// Loose values out of a stored ticket's OCR text: the first date (as
// YYYY-MM-DD), the first amount, and the departure and arrival cities.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai {

struct OcrTextFields {
  std::optional<std::string> date;
  std::optional<std::string> amount;
  std::optional<std::string> departure_city;
  std::optional<std::string> arrival_city;

  bool operator==(const OcrTextFields&) const = default;
};

// The first date of a fixed chain of patterns; the chain order wins over the
// position in the text.
std::optional<std::string> match_first_pattern(std::string_view text);

OcrTextFields parse_ocr_text_fields(std::string_view text);

// Day-month-year ("05/03/24") to "2024-03-05"; a two-digit year is 20yy.
std::string normalize_short_date(std::string_view text);

}  // namespace kvr::ai
