// Places one saved hotel invoice into the hotel stay it belongs to, or opens
// a new stay for it: folio number in the remarks, exact hotel name, amount and
// date, fuzzy name, word-wise name match; then date checks and confidence
// tiers choose one candidate, and the stay's members, name, city and dates
// are brought up to date. The whole flow is one transaction.
#pragma once

#include "hotel_stay/stay_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::hotel_stay {

// The flow in its own transaction on the shared connection. Errors:
// "数据库未初始化", or "关联住宿记录事务失败: " + the cause (everything rolled back).
Result<void> link_hotel_invoice_to_stay(const std::string& invoice_id, const HotelInvoice& invoice);

// The flow on the caller's connection and open transaction; never commits.
Result<void> match_and_link_invoice(Connection& conn, std::string_view invoice_id, const HotelInvoice& invoice);

// Installs link_hotel_invoice_to_stay as the hotel invoice store's linker.
void install_hotel_invoice_linker();

// ---- Pieces of the flow, exposed for their callers and tests ---------------

// The folio number of invoice remarks: all-digit remarks of 6+ digits, else
// the first isolated run of 6+ digits; none otherwise.
std::optional<std::string> folio_number_from_remarks(std::string_view remarks);
// 2024年5月3日 -> 2024-5-3; text without 年 unchanged.
std::string parse_invoice_date_text(std::string_view raw);

// The candidate the invoice joins (date checks, tiers, inclusion match,
// amount-and-date fallback), or none.
Result<std::optional<std::string>> choose_stay_for_invoice(Connection& conn, const std::vector<HotelStay>& candidates,
                                                           std::string_view invoice_date,
                                                           const std::optional<std::string>& amount,
                                                           std::string_view seller_name);

// The hotel name of a stay opened by an invoice.
std::string choose_new_stay_hotel_name(std::string_view seller_name, std::string_view simplified_name);

// Sets the stay's city from the invoice's hotel/seller name where the rules
// allow. Errors "查询住宿失败: ", "住宿不存在: ", "更新住宿城市失败: ".
Result<void> correct_stay_city_from_seller(Connection& conn, std::string_view stay_id, std::string_view seller_name,
                                           std::string_view simplified_name, bool has_live_folio);
// A stay without a live folio gets invoice date - 1 day .. invoice date.
// Error "更新仅发票住宿日期失败: ".
Result<void> write_invoice_only_stay_dates(Connection& conn, const HotelStay& stay, std::string_view stay_id,
                                           std::string_view invoice_date);

}  // namespace kvr::hotel_stay
