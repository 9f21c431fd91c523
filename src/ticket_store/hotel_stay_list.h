// The read behind the page's hotel-stay view: the newest live stays with their
// invoices, folios and archived tickets and the removed-duplicate counts of
// their folios, then one "uncategorized" entry with the unlinked documents.
#pragma once

#include "archive_record_service/archive_tickets.h"
#include "hotel_stay/stay_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ticket_store {

using archive_record_service::ArchiveTicket;
using hotel_stay::HotelFolio;
using hotel_stay::HotelInvoice;
using hotel_stay::HotelStay;

struct StayInvoiceItem {
  ArchiveTicket ticket;
  std::optional<HotelInvoice> invoice;
};

struct StayFolioItem {
  ArchiveTicket ticket;
  std::optional<HotelFolio> folio;
};

struct FolioDedupInfo {
  std::uint64_t removed_count = 0;       // soft-deleted duplicate rows
  std::uint64_t email_source_count = 0;  // distinct mail uids among them
};

struct HotelStayWithDetails {
  HotelStay stay;
  std::vector<ArchiveTicket> invoice_tickets;
  std::vector<ArchiveTicket> folio_tickets;
  std::vector<StayInvoiceItem> invoices;
  std::vector<StayFolioItem> folios;
  std::optional<std::map<std::string, FolioDedupInfo>> folio_dedup_info;
};

// Stays ordered by end, then start date, newest first, at most `limit`
// (negative: all); the unlinked entry last when it has members. A document is
// unlinked only when no live stay lists it, listed or beyond the limit. Each
// lookup is a short transaction of its own, so the result describes no single
// moment. Errors: "数据库未初始化", "查询住宿列表失败: ", "查询重复水单数量失败: ",
// "查询未关联发票失败: ", "查询未关联水单失败: " + cause.
std::expected<std::vector<HotelStayWithDetails>, std::string> list_hotel_stays_with_details(std::int64_t limit);

// Every live folio, in one transaction on the shared connection.
std::expected<std::vector<HotelFolio>, std::string> list_live_hotel_folios();

nlohmann::ordered_json to_json(const HotelStayWithDetails& entry);
nlohmann::ordered_json to_json(const std::vector<HotelStayWithDetails>& list);

}  // namespace kvr::ticket_store
