/*
 * Reads rows with single SELECTs on the caller's connection and turns them into records; it starts
 * no transaction of its own. A reader prepares, binds, steps and maps, and hands the first error
 * back unchanged, so the caller gets a complete result or an error. Soft-deleted rows are left out
 * by both queries. The folio helpers run no SQL: they work on records already loaded.
 */
#include "ticket_store/readers.h"

#include <algorithm>

namespace kvr::ticket_store {

std::expected<std::vector<archive_record_service::ArchiveTicket>, std::string> list_archive_tickets_by_email_record_id(
    util::sqlite::Connection& conn, std::string_view email_record_id) {
  // Tickets with the same created_at come in no fixed order, since the query names no second sort
  // key.
  auto st = conn.prepare(
      "SELECT * FROM archive_tickets WHERE email_record_id = ?1 AND deleted_at IS NULL ORDER BY created_at");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, email_record_id); !b) return std::unexpected(b.error());
  std::vector<archive_record_service::ArchiveTicket> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto t = archive_record_service::map_archive_ticket_row(*st);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

std::expected<std::optional<TrainTicket>, std::string> get_train_ticket_by_record_id(util::sqlite::Connection& conn,
                                                                                     std::string_view ticket_record_id) {
  // The mapper below reads columns by position, so the order of this list is part of its contract:
  // moving or inserting a column puts values into the wrong fields.
  auto st = conn.prepare(
      "SELECT ticket_id, ticket_record_id, passenger_name, train_number, departure_station, arrival_station, "
      "departure_date, departure_time, arrival_time, seat_type, seat_number, total_amount, invoice_code, "
      "invoice_number, refund_flag, deleted_at, created_at FROM train_tickets "
      "WHERE ticket_record_id = ?1 AND deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, ticket_record_id); !b) return std::unexpected(b.error());
  // Only one step is taken. Should several live rows share the record id, the first one SQLite
  // returns is used, and no ORDER BY decides which that is.
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  // No matching row is a success holding an empty optional, which keeps "none" apart from a failed
  // query.
  if (!*has) return std::optional<TrainTicket>{};
  auto row = db::map_train_ticket_row_by_position(*st);
  if (!row) return std::unexpected(row.error());
  return std::optional<TrainTicket>(std::move(*row));
}

nlohmann::ordered_json to_json(const HotelFolio& f) {
  // Absent values become JSON null instead of being skipped, so the set of keys stays the same for
  // every folio; ordered_json keeps them in the order assigned.
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["folio_id"] = opt(f.folio_id);
  j["ticket_record_id"] = f.ticket_record_id;
  j["hotel_name"] = opt(f.hotel_name);
  j["guest_name"] = opt(f.guest_name);
  j["room_number"] = opt(f.room_number);
  j["check_in_date"] = opt(f.check_in_date);
  j["check_out_date"] = opt(f.check_out_date);
  j["folio_number"] = opt(f.folio_number);
  j["total_amount"] = opt(f.total_amount);
  j["currency"] = opt(f.currency);
  j["charges_json"] = opt(f.charges_json);
  j["content_hash"] = opt(f.content_hash);
  j["deleted_at"] = opt(f.deleted_at);
  j["created_at"] = opt(f.created_at);
  return j;
}

// Timestamps compare as text, which follows time only while they share one format. Folios with
// equal created_at keep their incoming order, so for a tie the caller's order decides which one
// comes first and is kept.
void order_duplicate_folios(std::vector<HotelFolio>& group) {
  std::stable_sort(group.begin(), group.end(), [](const HotelFolio& a, const HotelFolio& b) {
    return a.created_at.value_or("") < b.created_at.value_or("");
  });
}

}  // namespace kvr::ticket_store
