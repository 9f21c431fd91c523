/*
 * Updates, restores, lists and renders train ticket rows. The two writers run one UPDATE and
 * answer how many rows it changed, so an unknown id shows up as 0 and not as an error. The list
 * query feeds the positional row mapper from the header, and to_json turns such a record into its
 * JSON form.
 */
#include "ticket_store/train_ticket_store.h"

#include "archive_record_service/row_fields.h"

#include <string>

namespace kvr::ticket_store {

using archive_record_service::opt_json;

namespace {
// The columns must stay in the order the positional mapper expects. In SQLite a negative LIMIT
// means no limit, while 0 gives an empty list.
constexpr const char* kListTrainTickets =
    "SELECT ticket_id, ticket_record_id, passenger_name, train_number, departure_station, arrival_station, "
    "departure_date, departure_time, arrival_time, seat_type, seat_number, total_amount, invoice_code, "
    "invoice_number, refund_flag, deleted_at, created_at FROM train_tickets WHERE deleted_at IS NULL "
    "ORDER BY created_at DESC LIMIT ?1";
}  // namespace

// This is a full overwrite: a caller that wants to change one field must load the record and pass
// the other values along, or they are lost. The row is chosen by the ticket_id argument, and the
// ticket_id, deleted_at and created_at inside `t` are ignored. A soft-deleted row is rewritten too
// and stays deleted.
db::RowResult<int> update_train_ticket(Connection& conn, std::string_view ticket_id, const TrainTicket& t) {
  // Arguments bind by position, so their order must follow ?1 to ?15, with the key last.
  auto r = conn.execute(
      "UPDATE train_tickets SET ticket_record_id = ?1, passenger_name = ?2, train_number = ?3, "
      "departure_station = ?4, arrival_station = ?5, departure_date = ?6, departure_time = ?7, arrival_time = ?8, "
      "seat_type = ?9, seat_number = ?10, total_amount = ?11, invoice_code = ?12, invoice_number = ?13, "
      "refund_flag = ?14, updated_at = CURRENT_TIMESTAMP WHERE ticket_id = ?15",
      t.ticket_record_id, t.passenger_name, t.train_number, t.departure_station, t.arrival_station, t.departure_date,
      t.departure_time, t.arrival_time, t.seat_type, t.seat_number, t.total_amount, t.invoice_code, t.invoice_number,
      t.refund_flag, ticket_id);
  if (!r) return std::unexpected(r.error());
  // changes() reports on the latest completed write of the connection, so it has to be read before
  // another write runs.
  return conn.changes();
}

// SQLite counts matched rows even when the value stays the same, so a result of 1 does not prove
// that the ticket was deleted before. Unlike an update, this leaves updated_at alone.
db::RowResult<int> restore_train_ticket(Connection& conn, std::string_view ticket_id) {
  auto r = conn.execute("UPDATE train_tickets SET deleted_at = NULL WHERE ticket_id = ?1", ticket_id);
  if (!r) return std::unexpected(r.error());
  return conn.changes();
}

db::RowResult<std::vector<TrainTicket>> list_train_tickets(Connection& conn, std::int64_t limit) {
  auto st = conn.prepare(kListTrainTickets);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, limit); !b) return std::unexpected(b.error());
  std::vector<TrainTicket> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto row = map_train_ticket_row(*st);
    // One unreadable row fails the whole list; the rows gathered so far are dropped.
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
}

nlohmann::ordered_json to_json(const TrainTicket& t) {
  nlohmann::ordered_json j;
  // These key names are camelCase, unlike the snake_case keys of the folio JSON, so the two forms
  // can't share a reader.
  j["ticketId"] = opt_json(t.ticket_id);
  j["ticketRecordId"] = t.ticket_record_id;
  j["passengerName"] = opt_json(t.passenger_name);
  j["trainNumber"] = opt_json(t.train_number);
  j["departureStation"] = opt_json(t.departure_station);
  j["arrivalStation"] = opt_json(t.arrival_station);
  j["departureDate"] = opt_json(t.departure_date);
  j["departureTime"] = opt_json(t.departure_time);
  j["arrivalTime"] = opt_json(t.arrival_time);
  j["seatType"] = opt_json(t.seat_type);
  j["seatNumber"] = opt_json(t.seat_number);
  j["totalAmount"] = opt_json(t.total_amount);
  j["invoiceCode"] = opt_json(t.invoice_code);
  j["invoiceNumber"] = opt_json(t.invoice_number);
  j["refundFlag"] = opt_json(t.refund_flag);
  j["deletedAt"] = opt_json(t.deleted_at);
  j["createdAt"] = opt_json(t.created_at);
  return j;
}

}  // namespace kvr::ticket_store
