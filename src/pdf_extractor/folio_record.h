// The parsed hotel folio (水单) that every folio parser fills, and the small
// operations several parsers and the archive stage share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

// One charge line; texts as written on the folio.
struct ChargeItem {
  std::optional<std::string> date;
  std::optional<std::string> description;
  std::optional<std::string> amount;

  bool operator==(const ChargeItem&) const = default;
};

// Field names are the hotel_folios column names. Absent and present-but-empty
// are different states; "blank" means absent or empty after trimming.
struct ParsedHotelFolio {
  std::optional<std::string> hotel_name;
  std::optional<std::string> guest_name;
  std::optional<std::string> room_number;
  std::optional<std::string> check_in_date;
  std::optional<std::string> check_out_date;
  std::optional<std::string> folio_number;
  std::vector<ChargeItem> charges;
  std::optional<std::string> total_amount;
  std::optional<std::string> currency;

  bool operator==(const ParsedHotelFolio&) const = default;
};

// Fills the blank fields of `target` from `source` (a second parse of the same
// document); the hotel name only replaces an absent or noisy one, charges only
// an empty list, and the currency is never taken.
void merge_folio_parse_results(ParsedHotelFolio& target, const ParsedHotelFolio& source);

// True when a text taken as a hotel name is a form label or a number: blank,
// a loyalty / form phrase, or six or more digits making up half of it.
bool is_folio_label_noise(std::string_view text);

// The charges as a JSON array of {"date","description","amount"} (null when absent).
std::string charges_to_json(const std::vector<ChargeItem>& charges);

// Log form of a charge: ChargeItem { date: Some("…"), description: None, … }.
std::string charge_debug_text(const ChargeItem& item);

// True when the text is absent or empty after trimming.
bool is_blank(const std::optional<std::string>& text);

}  // namespace kvr::pdf_extractor
