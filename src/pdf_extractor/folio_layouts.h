// The layout steps of the folio text parser: Sheraton coded lines, UrCove,
// Hilton / Hampton, the Crowne Plaza coded header, stay dates and total, and
// the charge passes with the currency. Each works on the parser's one line
// list and its record in progress.
#pragma once

#include "pdf_extractor/folio_record.h"

#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

using FolioLines = std::vector<std::string_view>;

// Sheraton: room and dates from the last coded line (pre-pass) ...
void prefill_sheraton_coded_fields(const FolioLines& lines, ParsedHotelFolio& record);
// ... guest and folio number from the first, only while absent.
void parse_sheraton_coded_lines(const FolioLines& lines, ParsedHotelFolio& record);

void parse_urcove_folio_lines(const FolioLines& lines, ParsedHotelFolio& record);
void parse_hilton_folio_layout(std::string_view text, const FolioLines& lines, ParsedHotelFolio& record,
                               bool urcove_taken);

// Returns the crowne_plaza_hint; reads the "F#: … FA:" header line when present.
bool parse_crowne_plaza_header_line(std::string_view text, const FolioLines& lines, std::string_view file_name_lower,
                                    ParsedHotelFolio& record);
void fill_stay_dates_from_lines(const FolioLines& lines, ParsedHotelFolio& record);
void find_folio_total_amount(const FolioLines& lines, ParsedHotelFolio& record);

// Charge passes in their calling order, then the currency.
void collect_vertical_charge_table(const FolioLines& lines, ParsedHotelFolio& record);
void parse_charge_line_patterns(const FolioLines& lines, ParsedHotelFolio& record);
bool is_non_consumption_charge(std::string_view description);
void parse_folio_coded_charges(const FolioLines& lines, ParsedHotelFolio& record);
std::string_view map_folio_charge_code(std::string_view code);
void detect_folio_currency(const FolioLines& lines, ParsedHotelFolio& record);
// The four passes and the currency step as the parser runs them.
void run_folio_charge_steps(const FolioLines& lines, ParsedHotelFolio& record, bool crowne_plaza_hint);

}  // namespace kvr::pdf_extractor
