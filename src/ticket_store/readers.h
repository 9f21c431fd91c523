// Row readers other areas call on their open transaction: the live archived
// tickets of one mail, the live train ticket of a ticket record, and the hotel
// folio record's JSON form and duplicate-group order.
#pragma once

#include "archive_record_service/archive_tickets.h"
#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ticket_store {

using HotelFolio = db::HotelFolioRow;
using TrainTicket = db::TrainTicketRow;

// Live tickets of the mail, oldest created first; no partial list on error.
std::expected<std::vector<archive_record_service::ArchiveTicket>, std::string> list_archive_tickets_by_email_record_id(
    util::sqlite::Connection& conn, std::string_view email_record_id);

// The live train ticket of a ticket record (17 columns by position), or none.
std::expected<std::optional<TrainTicket>, std::string> get_train_ticket_by_record_id(util::sqlite::Connection& conn,
                                                                                     std::string_view ticket_record_id);

// The 14 snake_case keys of a folio in field order, absent = null.
nlohmann::ordered_json to_json(const HotelFolio& folio);

// Orders the members of one duplicate-folio group: ascending created_at by
// bytes (absent first), stable; the first one is the folio to keep.
void order_duplicate_folios(std::vector<HotelFolio>& group);

}  // namespace kvr::ticket_store
