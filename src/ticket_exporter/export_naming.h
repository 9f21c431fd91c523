// Naming helpers of the batch export: places of flights, compact dates, the
// hotel folio name and the CJK test.
#pragma once

#include "db/rows.h"

#include <string>
#include <string_view>

namespace kvr::ticket_exporter {

// A Chinese city for a flight's origin or destination text (airport names,
// IATA codes, English and romanised names); CJK text comes back trimmed,
// anything else upper-cased.
std::string airport_to_city(std::string_view place);

// "2024年1月5日" -> "202415" (blanks removed, no padding); else the blank-free text.
std::string compact_chinese_date(std::string_view text);

// "2024-01-05" -> "20240105" (also with a time after it), Chinese dates as
// compact_chinese_date; else the trimmed text.
std::string compact_export_date(std::string_view text);

// "2024-03-15" -> "20240315", "15MAR24" -> "20240315"; else the trimmed text.
std::string compact_flight_date(std::string_view text);

// "酒店水单-<in>-<out>-<hotel>-<amount>.pdf", or `ticket_name` when the row
// names neither hotel nor dates.
std::string hotel_folio_export_name(const db::HotelFolioRow& folio, std::string_view ticket_name);

// True when the text holds a character from U+4E00 to U+9FFF.
bool contains_cjk(std::string_view text);

}  // namespace kvr::ticket_exporter
