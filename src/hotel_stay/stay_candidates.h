// Candidate stays for a hotel invoice by amount and date: stays holding a live
// folio whose total equals the invoice amount and whose check-in to
// check-out (+2 days) contains the invoice date, in the invoice's city.
// Plain reads on the caller's connection and transaction.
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

// True when one listed folio id names a live folio; a failed read counts as none.
bool stay_has_live_folio(Connection& conn, const HotelStay& stay);

// "%Y-%m-%d" with a one- or two-digit month and day ("2024-5-3"), the whole text.
std::optional<std::chrono::year_month_day> parse_ymd(std::string_view text);
// "%Y-%m-%d" of a date plus `days`.
std::string format_ymd(std::chrono::year_month_day d, int days = 0);
// check-in <= date <= check-out + 2 days, all three parsed (normalised first).
bool within_folio_window(std::string_view date, std::string_view check_in, std::string_view check_out);

}  // namespace kvr::hotel_stay
