// The train ticket store: `train_tickets` rows updated in place, restored,
// read with soft-deleted rows and listed newest first. Every operation runs on
// the caller's connection inside the caller's transaction.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kvr::ticket_store {

using TrainTicket = db::TrainTicketRow;
using db::get_train_ticket_by_ticket_record_id_including_deleted;
// Reads the current row of a select of the 17 columns in field order.
inline db::RowResult<TrainTicket> map_train_ticket_row(const util::sqlite::Statement& st) {
  return db::map_train_ticket_row_by_position(st);
}
using util::sqlite::Connection;

// Rewrites all fourteen detail columns from `ticket` (absent ones as NULL) and
// stamps updated_at; answers the number of changed rows.
db::RowResult<int> update_train_ticket(Connection& conn, std::string_view ticket_id, const TrainTicket& ticket);
// Clears deleted_at; answers the number of changed rows (1 also for a live row).
db::RowResult<int> restore_train_ticket(Connection& conn, std::string_view ticket_id);
// Live rows, newest created_at first; a negative limit lists every live row.
db::RowResult<std::vector<TrainTicket>> list_train_tickets(Connection& conn, std::int64_t limit);

// camelCase keys, all seventeen, in column order; absent values null.
nlohmann::ordered_json to_json(const TrainTicket& t);

}  // namespace kvr::ticket_store
