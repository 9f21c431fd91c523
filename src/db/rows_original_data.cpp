/*
 * Keeps at most one snapshot per ticket: the insert consults the existence check first and writes
 * only when that check finds no row.
 */
#include "db/rows_original_data.h"

#include "util/crypto.h"

namespace kvr::db {

bool has_ticket_original_data(util::sqlite::Connection& conn, std::string_view ticket_record_id) {
  auto st = conn.prepare("SELECT 1 FROM ticket_original_data WHERE ticket_record_id = ?1");
  if (!st || !st->bind(1, ticket_record_id)) return false;
  auto has = st->step();
  return has && *has;
}

std::expected<std::string, std::string> insert_ticket_original_data(util::sqlite::Connection& conn,
                                                                    std::string_view ticket_record_id,
                                                                    std::string_view original_data) {
  if (has_ticket_original_data(conn, ticket_record_id)) return std::string();
  std::string id = util::uuid_v4();
  auto r = conn.execute(
      "INSERT INTO ticket_original_data (original_id, ticket_record_id, original_data) VALUES (?1, ?2, ?3)", id,
      ticket_record_id, original_data);
  // A failed check also answers false, so the insert still runs; its own error, such as a breach
  // of the UNIQUE ticket_record_id, reaches the caller here.
  if (!r) return std::unexpected(r.error());
  return id;
}

}  // namespace kvr::db
