// Candidate stays for a hotel invoice by amount and date: stays holding a live
// folio whose total equals the invoice amount and whose check-in to
// check-out (+2 days) contains the invoice date, in the invoice's city.
// Plain reads on the caller's connection and transaction; the folios are
// found by their total's value and check-out day (db/folio_amount_sql.h), so
// a read costs the folios of that amount, not every stay of the database.
#pragma once

#include "hotel_stay/stay_records.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::hotel_stay {

// Newest-created stays first, each at most once. Errors: "准备SQL失败: ",
// "查询失败: ", "解析结果失败: " + the database error.
Result<std::vector<HotelStay>> find_stays_by_amount_and_date(Connection& conn,
                                                             const std::optional<std::string>& amount,
                                                             std::string_view invoice_date,
                                                             std::string_view seller_name);

// Whether the folio meets an invoice of that amount (normalize_amount_text's
// text, never empty for a match) dated that day: the same normalised total,
// and check-in <= day <= check-out + 2 days (dates read day first).
bool folio_meets_invoice(const HotelFolio& folio, std::string_view normalized_amount,
                         std::chrono::year_month_day invoice_day);
// Whether a stay may take an invoice of that city (extract_city_from_text of
// the seller; empty: any stay): a stay without a city, or of the same city.
bool stay_in_invoice_city(const HotelStay& stay, std::string_view invoice_city);

// True when one listed folio id names a live folio; a failed read counts as none.
bool stay_has_live_folio(Connection& conn, const HotelStay& stay);

// "%Y-%m-%d" with a one- or two-digit month and day ("2024-5-3"), the whole text.
std::optional<std::chrono::year_month_day> parse_ymd(std::string_view text);
// "%Y-%m-%d" of a date plus `days`.
std::string format_ymd(std::chrono::year_month_day d, int days = 0);
// check-in <= date <= check-out + 2 days, all three parsed (normalised first).
bool within_folio_window(std::string_view date, std::string_view check_in, std::string_view check_out);

}  // namespace kvr::hotel_stay
