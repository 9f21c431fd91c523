// Typed row records of the ticket tables and the readers that fill them.
//
// Every reader borrows an open connection on which its caller holds the
// database manager's lock (and usually a transaction); none of them locks,
// begins or ends a transaction, logs or writes. Errors are the SQLite layer's
// text, or a column error naming the column, returned unchanged.
//
// Conversions: NULL becomes an absent value; TEXT is taken unchanged (it must
// be valid UTF-8); a number stored in a DATE/DATETIME column (NUMERIC
// affinity turns "20240305" into an integer) reads back as its text, the
// wrapper's rule; a BLOB is a column-type error. A required field that is
// NULL is an error too.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvr::db {

using OptText = std::optional<std::string>;
template <class T>
using RowResult = std::expected<T, std::string>;

// One row of `hotel_folios` (`updated_at` is not read).
struct HotelFolioRow {
  OptText folio_id;
  std::string ticket_record_id;
  OptText hotel_name, guest_name, room_number;
  OptText check_in_date, check_out_date;
  OptText folio_number;
  OptText total_amount, currency;
  OptText charges_json;
  OptText content_hash;
  OptText deleted_at, created_at;
};

// One row of `hotel_invoices` or `ride_hailing_invoices` (same columns; the
// hotel table's `updated_at` is not read).
struct InvoiceRow {
  OptText invoice_id;
  std::string ticket_record_id;
  OptText invoice_type, invoice_code, invoice_number, invoice_code_number, invoice_date;
  OptText purchaser_name, purchaser_tax_id, purchaser_address_phone, purchaser_bank_account;
  OptText seller_name, seller_tax_id, seller_address_phone, seller_bank_account;
  OptText total_amount, total_amount_cn, subtotal_amount;
  OptText remarks, items_json;
  OptText deleted_at, created_at;
};

// One row of `ride_hailing_itineraries`.
struct RideHailingItineraryRow {
  OptText itinerary_id;
  std::string ticket_record_id;
  OptText platform, passenger_name, phone, departure, destination;
  OptText order_time, departure_time, arrival_time;
  OptText car_type, license_plate, driver_name;
  OptText distance, duration, total_amount;
  OptText trips_json, content_hash;
  OptText deleted_at, created_at;
  OptText apply_date, trip_start_date, trip_end_date;
  std::optional<std::int32_t> trip_count;
};

// One row of `train_tickets` as the ticket-record readers select it.
struct TrainTicketRow {
  OptText ticket_id;
  std::string ticket_record_id;
  OptText passenger_name, train_number, departure_station, arrival_station;
  OptText departure_date, departure_time, arrival_time;
  OptText seat_type, seat_number, total_amount;
  OptText invoice_code, invoice_number, refund_flag;
  OptText deleted_at, created_at;
};

// One row of `flight_tickets`: 26 fields in select-list order.
struct FlightTicketRow {
  OptText ticket_id;
  std::string ticket_record_id;
  OptText invoice_number, invoice_date, passenger_name, origin, destination;
  OptText flight_number, airline, departure_date, departure_time, arrival_date, arrival_time;
  OptText ticket_number, class_;  // column `class`
  OptText total_amount, currency;
  OptText booking_code, ta_number, dept_code, cc_code, emp_no, sales_person, description;
  OptText deleted_at, created_at;
};

// One row of `dining_invoices`: 24 fields.
struct DiningInvoiceRow {
  OptText invoice_id;
  std::string ticket_record_id;
  OptText invoice_type, invoice_code, invoice_number, invoice_code_number, invoice_date;
  OptText purchaser_name, purchaser_tax_id, purchaser_address_phone, purchaser_bank_account;
  OptText seller_name, seller_tax_id, seller_address_phone, seller_bank_account;
  OptText total_amount, total_amount_cn, subtotal_amount, tax_amount;
  OptText remarks, items_json;
  OptText deleted_at, created_at, updated_at;
};

// ---- Column reads shared by every mapper -----------------------------------

// Optional text of result column `col` under the conversions above.
RowResult<OptText> read_optional_text(const util::sqlite::Statement& st, int col);
// Text of result column `col`; NULL is an error.
RowResult<std::string> read_required_text(const util::sqlite::Statement& st, int col);
// The same two without a copy, for readers that write rows straight out: the
// view holds until the statement steps, resets or is read in another form.
RowResult<std::optional<std::string_view>> read_optional_text_view(const util::sqlite::Statement& st, int col);
RowResult<std::string_view> read_required_text_view(const util::sqlite::Statement& st, int col);
// The same by column name; a name missing from the row is an error.
RowResult<OptText> read_optional_text(const util::sqlite::Statement& st, std::string_view name);
RowResult<std::string> read_required_text(const util::sqlite::Statement& st, std::string_view name);
// An INTEGER column within 32 bits, by name: NULL is absent (an error for the
// required form), another storage class a column-type error, a value out of
// range "Integral value (<v>) out of range at index: <col>, name: <name>".
RowResult<std::optional<std::int32_t>> read_optional_i32(const util::sqlite::Statement& st, std::string_view name);
RowResult<std::int32_t> read_required_i32(const util::sqlite::Statement& st, std::string_view name);

// "Invalid column type <TYPE> at index: <col>, name: <name>" for a column whose
// storage class `type` (by default the current row's) a reader does not take.
std::string column_type_error(const util::sqlite::Statement& st, int col, int type);
std::string column_type_error(const util::sqlite::Statement& st, int col);

// The first row of `sql` (arguments bound from ?1 on) read with `map`, or
// none when the statement yields no row.
template <class Map, class... Args>
auto first_mapped_row(util::sqlite::Connection& conn, std::string_view sql, Map map, const Args&... args)
    -> RowResult<std::optional<typename std::invoke_result_t<Map, const util::sqlite::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map, const util::sqlite::Statement&>::value_type;
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<Row>{};
  auto row = map(*st);
  if (!row) return std::unexpected(row.error());
  return std::optional<Row>(std::move(*row));
}

// Every row of `sql` (arguments bound from ?1 on) read with `map`, in query
// order; the first failing row's error, with nothing of the partial list.
template <class Map, class... Args>
auto all_mapped_rows(util::sqlite::Connection& conn, std::string_view sql, Map map, const Args&... args)
    -> RowResult<std::vector<typename std::invoke_result_t<Map, const util::sqlite::Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<Map, const util::sqlite::Statement&>::value_type;
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  std::vector<Row> rows;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto row = map(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// ---- Mappers: read the current row of the caller's query by column name ----

RowResult<HotelFolioRow> map_hotel_folio_row(const util::sqlite::Statement& st);
// Rows of `hotel_invoices` and of `ride_hailing_invoices`.
RowResult<InvoiceRow> map_invoice_row(const util::sqlite::Statement& st);
// `trip_count` must be NULL or an integer within 32 bits.
RowResult<RideHailingItineraryRow> map_ride_hailing_itinerary_row(const util::sqlite::Statement& st);
RowResult<DiningInvoiceRow> map_dining_invoice_row(const util::sqlite::Statement& st);

// The current row of a select of the flight (26) / train (17) columns in the
// record's field order, read by position (list queries of the ticket store).
RowResult<FlightTicketRow> map_flight_ticket_row_by_position(const util::sqlite::Statement& st);
RowResult<TrainTicketRow> map_train_ticket_row_by_position(const util::sqlite::Statement& st);

// ---- Readers: first matching row, or absent -------------------------------

// All of these match `ticket_record_id` = the key with no `deleted_at` condition.
RowResult<std::optional<HotelFolioRow>> get_hotel_folio_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<TrainTicketRow>> get_train_ticket_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<InvoiceRow>> get_hotel_invoice_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<InvoiceRow>> get_ride_hailing_invoice_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<RideHailingItineraryRow>> get_ride_hailing_itinerary_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<DiningInvoiceRow>> get_dining_invoice_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);
RowResult<std::optional<FlightTicketRow>> get_flight_ticket_by_ticket_record_id_including_deleted(
    util::sqlite::Connection& conn, std::string_view ticket_record_id);

// The live flight row with this electronic ticket number.
RowResult<std::optional<FlightTicketRow>> get_flight_ticket_by_ticket_number(util::sqlite::Connection& conn,
                                                                             std::string_view ticket_number);
// The live dining row of a ticket.
RowResult<std::optional<DiningInvoiceRow>> get_dining_invoice_by_ticket_record_id(util::sqlite::Connection& conn,
                                                                                  std::string_view ticket_record_id);

// A folio with this content digest, soft-deleted rows included. A live row is
// preferred over a deleted one, and with `exclude_ticket_record_id` the rows of
// that ticket are left out, so a duplicate check never finds the examined
// ticket's own folio. Among equal candidates the first the engine returns.
RowResult<std::optional<HotelFolioRow>> find_hotel_folio_by_content_hash(
    util::sqlite::Connection& conn, std::string_view content_hash,
    std::optional<std::string_view> exclude_ticket_record_id = std::nullopt);

}  // namespace kvr::db
