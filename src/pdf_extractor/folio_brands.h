// Folio rules of three hotel brands: Crowne Plaza charge lines, the IHG
// "INFORMATION INVOICE" print of a Holiday Inn, and the Shangri-La and Holiday
// Inn hotel-name fills.
#pragma once

#include "pdf_extractor/folio_record.h"
#include "util/regex.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

// Appends the charges of the five Crowne Plaza line formats; formats 4 and 5
// add at most one default room charge, and only to an empty list.
void extract_crowne_plaza_charges(ParsedHotelFolio& record, const std::vector<std::string_view>& lines);

bool is_holiday_inn_donghua_folio(std::string_view text);
// Reads the IHG information-invoice print into a fresh record (currency "CNY").
ParsedHotelFolio parse_holiday_inn_donghua_folio(std::string_view text);

// Gives a folio without a hotel name (or with label noise) a Holiday Inn name.
void fill_holiday_inn_hotel_name(ParsedHotelFolio& record, std::string_view text);
// Gives a folio without a hotel name a Shangri-La name, when the text has a
// folio's strong features.
void fill_shangri_la_hotel_name(ParsedHotelFolio& record, std::string_view text);

// The first usable match (trimmed, 1..80 bytes) of `pattern` on the trimmed
// lines end-1 down to first.
std::optional<std::string> find_shangri_la_name_above(const std::vector<std::string_view>& lines, std::size_t first,
                                                      std::size_t end, const util::Regex& pattern);

}  // namespace kvr::pdf_extractor
