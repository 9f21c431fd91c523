// Flight tickets (机票: e-ticket itineraries and travel-agency flight
// invoices): one `flight_tickets` row per ticket record, at most one live row
// per e-ticket number.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kvr::ticket_store {

using FlightTicket = db::FlightTicketRow;

struct SavedFlightTicket {
  std::string ticket_id;
  bool is_new = false;  // false: the ticket record's row was updated (or restored)
};

// In one transaction on the shared connection: refuses a record whose
// e-ticket number a live row holds ("保存机票返回空结果", nothing written);
// otherwise overwrites the ticket record's row (restoring it when it was
// soft-deleted) or inserts a new one. Other failures: "保存机票失败: " + cause.
std::expected<SavedFlightTicket, std::string> save_flight_ticket(FlightTicket ticket);

// The newest live rows (created_at descending), at most `limit` (negative: all),
// on the caller's open transaction; the database error unchanged.
std::expected<std::vector<FlightTicket>, std::string> list_flight_tickets(util::sqlite::Connection& conn,
                                                                          std::int64_t limit);

// The 26 fields under camelCase keys in field order, absent = null.
nlohmann::ordered_json to_json(const FlightTicket& ticket);

}  // namespace kvr::ticket_store
