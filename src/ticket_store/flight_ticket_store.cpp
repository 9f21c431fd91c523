/*
 * Saves, lists and serialises flight ticket rows. save_flight_ticket runs save_body inside
 * run_store_operation: number_holders looks for live rows with the same e-ticket number, stale
 * ones are soft-deleted, and the record's row is then overwritten or a new one inserted. That
 * order matters, since a number has to be given up before another live row can take it. A refusal
 * travels as an empty FlightOutcome and becomes an error text only after the operation has ended.
 * Listing works on the connection the caller passes in.
 */
#include "ticket_store/flight_ticket_store.h"

#include "archive_record_service/store_operation.h"
#include "ticket_store/replaced_tickets.h"

namespace kvr::ticket_store {

namespace {

using util::sqlite::Connection;
template <class T>
using Expected = std::expected<T, std::string>;

// Returned without the "保存机票失败: " prefix, so a caller can tell a refused duplicate from a failed
// save.
constexpr std::string_view kDuplicate = "保存机票返回空结果";

// The body's outcome: a saved row, or the duplicate refusal that still commits.
struct FlightOutcome {
  std::optional<SavedFlightTicket> saved;
};

Expected<void> update_flight(Connection& conn, const std::string& id, const FlightTicket& t) {
  // Values bind by position, the 23 fields in SET order and the id last as ?24. deleted_at isn't
  // in the list, so a soft-deleted row stays deleted until save_body clears it.
  return conn.execute(
      "UPDATE flight_tickets SET ticket_record_id = ?1, invoice_number = ?2, invoice_date = ?3, passenger_name = ?4, "
      "origin = ?5, destination = ?6, flight_number = ?7, airline = ?8, departure_date = ?9, departure_time = ?10, "
      "arrival_date = ?11, arrival_time = ?12, ticket_number = ?13, class = ?14, total_amount = ?15, currency = ?16, "
      "booking_code = ?17, ta_number = ?18, dept_code = ?19, cc_code = ?20, emp_no = ?21, sales_person = ?22, "
      "description = ?23, updated_at = CURRENT_TIMESTAMP WHERE ticket_id = ?24",
      t.ticket_record_id, t.invoice_number, t.invoice_date, t.passenger_name, t.origin, t.destination,
      t.flight_number, t.airline, t.departure_date, t.departure_time, t.arrival_date, t.arrival_time,
      t.ticket_number, t.class_, t.total_amount, t.currency, t.booking_code, t.ta_number, t.dept_code, t.cc_code,
      t.emp_no, t.sales_person, t.description, id);
}

Expected<void> insert_flight(Connection& conn, const std::string& id, const FlightTicket& t) {
  // Here the id comes first, so each field's number is one higher than in update_flight. A new
  // field has to go into both statements and both value lists at the same place.
  return conn.execute(
      "INSERT INTO flight_tickets (ticket_id, ticket_record_id, invoice_number, invoice_date, passenger_name, origin, "
      "destination, flight_number, airline, departure_date, departure_time, arrival_date, arrival_time, "
      "ticket_number, class, total_amount, currency, booking_code, ta_number, dept_code, cc_code, emp_no, "
      "sales_person, description) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
      id, t.ticket_record_id, t.invoice_number, t.invoice_date, t.passenger_name, t.origin, t.destination,
      t.flight_number, t.airline, t.departure_date, t.departure_time, t.arrival_date, t.arrival_time,
      t.ticket_number, t.class_, t.total_amount, t.currency, t.booking_code, t.ta_number, t.dept_code, t.cc_code,
      t.emp_no, t.sales_person, t.description);
}

// The live rows holding an e-ticket number, other than the saved ticket's
// own: `held` when one of them still belongs to a live ticket that no import
// replaces, else the ids of the stale holders.
struct NumberHolders {
  bool held = false;
  std::vector<std::string> stale;
};

Expected<NumberHolders> number_holders(Connection& conn, const std::string& number, const std::string& own_ticket) {
  // The subquery counts the live archive tickets behind each row; 0 means the row has outlived its
  // ticket, which makes it a candidate for the stale list.
  auto st = conn.prepare(
      "SELECT f.ticket_id, f.ticket_record_id, (SELECT COUNT(*) FROM archive_tickets a WHERE a.ticket_record_id = "
      "f.ticket_record_id AND a.deleted_at IS NULL) FROM flight_tickets f WHERE f.ticket_number = ?1 AND "
      "f.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, number); !b) return std::unexpected(b.error());
  NumberHolders out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    const std::string ticket = st->column_text_or_empty(1);
    const bool live_ticket = st->column_int64(2).value_or(0) > 0;
    auto id = st->column_text(0);
    // A live ticket blocks the number unless is_ticket_being_replaced says otherwise. A row
    // without an id blocks it too, because save_body could not address it to soft-delete it.
    if (ticket == own_ticket || (live_ticket && !is_ticket_being_replaced(ticket)) || !id) {
      out.held = true;
      // Goes on reading, so stale may be filled as well; held has to be tested first, as save_body
      // does.
      continue;
    }
    out.stale.push_back(*id);
  }
  return out;
}

Expected<FlightOutcome> save_body(Connection& conn, const FlightTicket& t) {
  // A record without an e-ticket number skips the whole check, so such records never refuse each
  // other. An empty string is a value, not an absence, and is looked up like any other.
  if (t.ticket_number) {
    auto holders = number_holders(conn, *t.ticket_number, t.ticket_record_id);
    if (!holders) return std::unexpected(holders.error());
    // Must stay ahead of the soft-deletes below: a refused save then leaves even the stale rows
    // untouched.
    if (holders->held) return FlightOutcome{};
    // Rows whose ticket is gone, or is being replaced by this save's import,
    // give their number up.
    for (const auto& id : holders->stale)
      if (auto r = conn.execute("UPDATE flight_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_id = ?1", id);
          !r)
        return std::unexpected(r.error());
  }
  // The ticket record's row, soft-deleted included: a ticket saved again
  // after its row was deleted gets that row back instead of failing on the
  // record's uniqueness. A failed lookup counts as no row.
  auto existing = db::get_flight_ticket_by_ticket_record_id_including_deleted(conn, t.ticket_record_id);
  // Needs a lookup that worked, a row and an id in it; otherwise the insert below is tried, and a
  // clash there comes back as its error.
  if (existing && *existing && (*existing)->ticket_id) {
    const std::string id = *(*existing)->ticket_id;
    // Overwrite first, then restore: the live-number index then checks the
    // new number, never the deleted row's old one.
    if (auto r = update_flight(conn, id, t); !r) return std::unexpected(r.error());
    // A row that was live already needs no second write.
    if ((*existing)->deleted_at)
      if (auto r = conn.execute("UPDATE flight_tickets SET deleted_at = NULL WHERE ticket_id = ?1", id); !r)
        return std::unexpected(r.error());
    return FlightOutcome{SavedFlightTicket{id, false}};
  }
  // A new id is drawn just for an insert; an updated or restored row keeps its old one, and is_new
  // tells the caller which happened.
  std::string id = archive_record_service::new_record_id();
  if (auto r = insert_flight(conn, id, t); !r) return std::unexpected(r.error());
  return FlightOutcome{SavedFlightTicket{id, true}};
}

}  // namespace

std::expected<SavedFlightTicket, std::string> save_flight_ticket(FlightTicket ticket) {
  // Two kinds of failure come out: an error from the operation, passed on as it is, and a finished
  // operation with nothing saved, which becomes kDuplicate. The lambda uses the local ticket by
  // reference, so it must run before this function returns.
  auto out = archive_record_service::run_store_operation(
      "保存机票失败: ", [&](Connection& conn) { return save_body(conn, ticket); });
  if (!out) return std::unexpected(out.error());
  if (!out->saved) return std::unexpected(std::string(kDuplicate));
  return *out->saved;
}

std::expected<std::vector<FlightTicket>, std::string> list_flight_tickets(Connection& conn, std::int64_t limit) {
  auto st = conn.prepare(
      "SELECT ticket_id, ticket_record_id, invoice_number, invoice_date, passenger_name, origin, destination, "
      "flight_number, airline, departure_date, departure_time, arrival_date, arrival_time, ticket_number, class, "
      "total_amount, currency, booking_code, ta_number, dept_code, cc_code, emp_no, sales_person, description, "
      "deleted_at, created_at FROM flight_tickets WHERE deleted_at IS NULL ORDER BY created_at DESC LIMIT ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, limit); !b) return std::unexpected(b.error());
  std::vector<FlightTicket> out;
  while (true) {
    // step has three outcomes: an error, false at the end, true with a row to read. Rows with the
    // same created_at come in no fixed order.
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // Reads columns by position, so the SELECT list above must keep the order the mapper expects.
    // One row that can't be mapped fails the whole list.
    auto row = db::map_flight_ticket_row_by_position(*st);
    if (!row) return std::unexpected(row.error());
    out.push_back(std::move(*row));
  }
  return out;
}

nlohmann::ordered_json to_json(const FlightTicket& t) {
  // Keeps absent and empty apart: an absent field becomes null, an empty string stays "".
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(); };
  // ordered_json keeps insertion order, so the order of these lines is the order of keys in the
  // output.
  nlohmann::ordered_json j;
  j["ticketId"] = opt(t.ticket_id);
  j["ticketRecordId"] = t.ticket_record_id;
  j["invoiceNumber"] = opt(t.invoice_number);
  j["invoiceDate"] = opt(t.invoice_date);
  j["passengerName"] = opt(t.passenger_name);
  j["origin"] = opt(t.origin);
  j["destination"] = opt(t.destination);
  j["flightNumber"] = opt(t.flight_number);
  j["airline"] = opt(t.airline);
  j["departureDate"] = opt(t.departure_date);
  j["departureTime"] = opt(t.departure_time);
  j["arrivalDate"] = opt(t.arrival_date);
  j["arrivalTime"] = opt(t.arrival_time);
  j["ticketNumber"] = opt(t.ticket_number);
  // The member has a trailing underscore because class is a C++ keyword; the key doesn't need it.
  j["class"] = opt(t.class_);
  j["totalAmount"] = opt(t.total_amount);
  j["currency"] = opt(t.currency);
  j["bookingCode"] = opt(t.booking_code);
  j["taNumber"] = opt(t.ta_number);
  j["deptCode"] = opt(t.dept_code);
  j["ccCode"] = opt(t.cc_code);
  j["empNo"] = opt(t.emp_no);
  j["salesPerson"] = opt(t.sales_person);
  j["description"] = opt(t.description);
  j["deletedAt"] = opt(t.deleted_at);
  j["createdAt"] = opt(t.created_at);
  return j;
}

}  // namespace kvr::ticket_store
