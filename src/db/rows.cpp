/*
 * Turns SQLite result rows into typed ticket, folio and invoice records and looks single records
 * up by a key. A lookup hands the first row to a mapper, which fills a record through FieldReader;
 * that in turn calls the column readers and keeps the first error. The readers check the storage
 * class before they convert, so a NULL, a wrong type and a bad value are told apart. A key without
 * a row gives an empty optional, not an error. Flights and trains are mapped by column position,
 * the other records by column name.
 */
#include "db/rows.h"

#include "util/utf8.h"

#include <fmt/format.h>

#include <limits>

namespace kvr::db {

using util::sqlite::Connection;
using util::sqlite::Statement;

namespace {

// Names the storage class for error texts. SQLITE_NULL has no case of its own and falls to the
// default.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

RowResult<int> index_of(const Statement& st, std::string_view name) { return st.column_index(name); }

// Reads one prepared single-key query: the first row through `map`, or absent.
template <class Row, class Map>
RowResult<std::optional<Row>> first_row(Connection& conn, std::string_view sql, std::string_view key, Map map) {
  return first_mapped_row(conn, sql, map, key);
}

// Field-by-field reading that stops at the first failing column.
class FieldReader {
 public:
  explicit FieldReader(const Statement& st) : st_(st) {}
  void opt(OptText& out, std::string_view name) {
    // Once an error is kept, later calls return without touching their field. A mapper can thus
    // list its columns without a check after each one, and done still reports the first failure.
    if (!error_.empty()) return;
    auto v = read_optional_text(st_, name);
    if (!v) error_ = v.error();
    else out = std::move(*v);
  }
  // Differs from opt in that a NULL column is an error, which then fails the whole row.
  void req(std::string& out, std::string_view name) {
    if (!error_.empty()) return;
    auto v = read_required_text(st_, name);
    if (!v) error_ = v.error();
    else out = std::move(*v);
  }
  // The overloads taking a number read by position and skip the search for the name; the caller
  // has to keep the positions in step with its SELECT.
  void opt(OptText& out, int col) {
    if (!error_.empty()) return;
    auto v = read_optional_text(st_, col);
    if (!v) error_ = v.error();
    else out = std::move(*v);
  }
  void req(std::string& out, int col) {
    if (!error_.empty()) return;
    auto v = read_required_text(st_, col);
    if (!v) error_ = v.error();
    else out = std::move(*v);
  }
  void opt_i32(std::optional<std::int32_t>& out, std::string_view name) {
    if (!error_.empty()) return;
    auto v = read_optional_i32(st_, name);
    // A NULL leaves the field as the new row had it, so just a real number is written.
    if (!v) error_ = v.error();
    else if (*v) out = **v;
  }
  // Has to be called with std::move(row): for a plain variable Row would be deduced as a
  // reference, which the result type cannot hold. After an error the half-filled row is dropped
  // and the error returned instead.
  template <class Row>
  RowResult<Row> done(Row&& row) {
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(row);
  }

 private:
  // A reference, so the reader must not outlive the statement, which also has to stay on the same
  // row while the fields are read.
  const Statement& st_;
  // Empty stands for "no error yet", so the error texts of the column readers must not be empty.
  std::string error_;
};

// These 26 columns are read by position, so their order must match the field list of
// map_flight_by_position. The space at the end lets a WHERE clause be appended directly.
constexpr std::string_view kFlightSelect =
    "SELECT ticket_id, ticket_record_id, invoice_number, invoice_date, passenger_name, origin, destination, "
    "flight_number, airline, departure_date, departure_time, arrival_date, arrival_time, ticket_number, class, "
    "total_amount, currency, booking_code, ta_number, dept_code, cc_code, emp_no, sales_person, description, "
    "deleted_at, created_at FROM flight_tickets ";

RowResult<FlightTicketRow> map_flight_by_position(const Statement& st) {
  FlightTicketRow r;
  FieldReader f(st);
  int c = 0;
  f.opt(r.ticket_id, c++);
  f.req(r.ticket_record_id, c++);
  // The counter stands at 2 here, so invoice_number is read from column 2 and created_at from
  // column 25. All these fields have the same type, so two swapped entries would still compile and
  // quietly exchange their values.
  for (OptText* field : {&r.invoice_number, &r.invoice_date, &r.passenger_name, &r.origin, &r.destination,
                         &r.flight_number, &r.airline, &r.departure_date, &r.departure_time, &r.arrival_date,
                         &r.arrival_time, &r.ticket_number, &r.class_, &r.total_amount, &r.currency,
                         &r.booking_code, &r.ta_number, &r.dept_code, &r.cc_code, &r.emp_no, &r.sales_person,
                         &r.description, &r.deleted_at, &r.created_at})
    f.opt(*field, c++);
  return f.done(std::move(r));
}

// Expects 17 columns, from ticket_id at 0 to created_at at 16, in the order of the SELECT in
// get_train_ticket_by_ticket_record_id_including_deleted. A column added there needs its field at
// the same place here.
RowResult<TrainTicketRow> map_train_by_position(const Statement& st) {
  TrainTicketRow r;
  FieldReader f(st);
  int c = 0;
  f.opt(r.ticket_id, c++);
  f.req(r.ticket_record_id, c++);
  for (OptText* field : {&r.passenger_name, &r.train_number, &r.departure_station, &r.arrival_station,
                         &r.departure_date, &r.departure_time, &r.arrival_time, &r.seat_type, &r.seat_number,
                         &r.total_amount, &r.invoice_code, &r.invoice_number, &r.refund_flag, &r.deleted_at,
                         &r.created_at})
    f.opt(*field, c++);
  return f.done(std::move(r));
}

}  // namespace

// The storage class is passed in, so a caller can report the one it read before a conversion. A
// blob in column 3 named remarks gives "Invalid column type BLOB at index: 3, name: remarks".
std::string column_type_error(const Statement& st, int col, int type) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), col,
                     st.column_name(col));
}

// Asks the statement for the storage class itself, so it belongs before a read of the column as
// text: SQLite leaves the type undefined after a conversion.
std::string column_type_error(const Statement& st, int col) { return column_type_error(st, col, st.column_type(col)); }

// The view points into memory that SQLite owns for the current row. It ends with the next step,
// reset or finalize of the statement, so a caller that keeps the text longer must copy it.
RowResult<std::optional<std::string_view>> read_optional_text_view(const Statement& st, int col) {
  // Read before sqlite3_column_text, which may convert the value and make a later answer about its
  // type meaningless.
  int type = st.column_type(col);
  switch (type) {
    case SQLITE_NULL: return std::optional<std::string_view>{};
    case SQLITE_TEXT:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
      // A number reads as SQLite writes it as text.
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
      // The length is asked after the text was fetched, so it counts the bytes of the converted
      // value: the integer 42 gives 2. A null pointer becomes an empty view.
      const std::string_view s =
          t ? std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), col))) : std::string_view();
      // Stored text may hold arbitrary bytes, so it is checked; what SQLite writes for a number is
      // plain ASCII and needs no check.
      if (type == SQLITE_TEXT && !util::utf8::is_valid(s))
        return std::unexpected(
            fmt::format("Conversion error from type Text at index: {}, name: {}: invalid UTF-8", col, st.column_name(col)));
      return std::optional<std::string_view>(s);
    }
    // Blobs end up here; they are refused and not read as text.
    default: return std::unexpected(column_type_error(st, col, type));
  }
}

RowResult<std::string_view> read_required_text_view(const Statement& st, int col) {
  // NULL is refused before the optional reader runs, so the value it returns without an error is
  // present and can be dereferenced below.
  if (st.column_type(col) == SQLITE_NULL) return std::unexpected(column_type_error(st, col, SQLITE_NULL));
  auto v = read_optional_text_view(st, col);
  if (!v) return std::unexpected(v.error());
  return **v;
}

// Copies the view into a string of its own, so the text survives the next step of the statement.
// NULL becomes an empty optional, while an empty text stays a present, empty string.
RowResult<OptText> read_optional_text(const Statement& st, int col) {
  auto v = read_optional_text_view(st, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return OptText{};
  return OptText(std::string(**v));
}

RowResult<std::string> read_required_text(const Statement& st, int col) {
  auto v = read_required_text_view(st, col);
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

// Resolves the name to a position and goes on with the reader by position. A failed lookup of the
// name is an error, unlike a column that is there and holds NULL.
RowResult<OptText> read_optional_text(const Statement& st, std::string_view name) {
  auto idx = index_of(st, name);
  if (!idx) return std::unexpected(idx.error());
  return read_optional_text(st, *idx);
}

RowResult<std::string> read_required_text(const Statement& st, std::string_view name) {
  auto idx = index_of(st, name);
  if (!idx) return std::unexpected(idx.error());
  return read_required_text(st, *idx);
}

// Stricter than the text readers: a number stored as REAL or TEXT, such as 3.0 or '3', is an error
// and is not converted.
RowResult<std::optional<std::int32_t>> read_optional_i32(const Statement& st, std::string_view name) {
  auto idx = index_of(st, name);
  if (!idx) return std::unexpected(idx.error());
  int type = st.column_type(*idx);
  if (type == SQLITE_NULL) return std::optional<std::int32_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(st, *idx, type));
  std::int64_t v = *st.column_int64(*idx);
  // Checked on the 64-bit value before it is narrowed: 2147483647 still fits, while 2147483648 is
  // reported as out of range and not wrapped to a negative number.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(
        fmt::format("Integral value ({}) out of range at index: {}, name: {}", v, *idx, st.column_name(*idx)));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

RowResult<std::int32_t> read_required_i32(const Statement& st, std::string_view name) {
  auto idx = index_of(st, name);
  if (!idx) return std::unexpected(idx.error());
  // With NULL ruled out here, the optional returned by the next call holds a value whenever that
  // call succeeds.
  if (st.column_type(*idx) == SQLITE_NULL) return std::unexpected(column_type_error(st, *idx, SQLITE_NULL));
  auto v = read_optional_i32(st, name);
  if (!v) return std::unexpected(v.error());
  return **v;
}

// Reads by name, so the column order of a SELECT * does not matter and further columns are
// ignored, but each name used here must be in the result. Of these fields, ticket_record_id alone
// may not be NULL.
RowResult<HotelFolioRow> map_hotel_folio_row(const Statement& st) {
  HotelFolioRow r;
  FieldReader f(st);
  f.opt(r.folio_id, "folio_id");
  f.req(r.ticket_record_id, "ticket_record_id");
  f.opt(r.hotel_name, "hotel_name");
  f.opt(r.guest_name, "guest_name");
  f.opt(r.room_number, "room_number");
  f.opt(r.check_in_date, "check_in_date");
  f.opt(r.check_out_date, "check_out_date");
  f.opt(r.folio_number, "folio_number");
  f.opt(r.total_amount, "total_amount");
  f.opt(r.currency, "currency");
  f.opt(r.charges_json, "charges_json");
  f.opt(r.content_hash, "content_hash");
  f.opt(r.deleted_at, "deleted_at");
  f.opt(r.created_at, "created_at");
  return f.done(std::move(r));
}

// Serves both hotel_invoices and ride_hailing_invoices, so a column read here has to exist in both
// tables.
RowResult<InvoiceRow> map_invoice_row(const Statement& st) {
  InvoiceRow r;
  FieldReader f(st);
  f.opt(r.invoice_id, "invoice_id");
  f.req(r.ticket_record_id, "ticket_record_id");
  f.opt(r.invoice_type, "invoice_type");
  f.opt(r.invoice_code, "invoice_code");
  f.opt(r.invoice_number, "invoice_number");
  f.opt(r.invoice_code_number, "invoice_code_number");
  f.opt(r.invoice_date, "invoice_date");
  f.opt(r.purchaser_name, "purchaser_name");
  f.opt(r.purchaser_tax_id, "purchaser_tax_id");
  f.opt(r.purchaser_address_phone, "purchaser_address_phone");
  f.opt(r.purchaser_bank_account, "purchaser_bank_account");
  f.opt(r.seller_name, "seller_name");
  f.opt(r.seller_tax_id, "seller_tax_id");
  f.opt(r.seller_address_phone, "seller_address_phone");
  f.opt(r.seller_bank_account, "seller_bank_account");
  f.opt(r.total_amount, "total_amount");
  f.opt(r.total_amount_cn, "total_amount_cn");
  f.opt(r.subtotal_amount, "subtotal_amount");
  f.opt(r.remarks, "remarks");
  f.opt(r.items_json, "items_json");
  f.opt(r.deleted_at, "deleted_at");
  f.opt(r.created_at, "created_at");
  return f.done(std::move(r));
}

// Amounts and distances come out as text whether the column holds a number or text. The exception
// is trip_count, which must be stored as an integer or be NULL, or the whole row fails.
RowResult<RideHailingItineraryRow> map_ride_hailing_itinerary_row(const Statement& st) {
  RideHailingItineraryRow r;
  FieldReader f(st);
  f.opt(r.itinerary_id, "itinerary_id");
  f.req(r.ticket_record_id, "ticket_record_id");
  f.opt(r.platform, "platform");
  f.opt(r.passenger_name, "passenger_name");
  f.opt(r.phone, "phone");
  f.opt(r.departure, "departure");
  f.opt(r.destination, "destination");
  f.opt(r.order_time, "order_time");
  f.opt(r.departure_time, "departure_time");
  f.opt(r.arrival_time, "arrival_time");
  f.opt(r.car_type, "car_type");
  f.opt(r.license_plate, "license_plate");
  f.opt(r.driver_name, "driver_name");
  f.opt(r.distance, "distance");
  f.opt(r.duration, "duration");
  f.opt(r.total_amount, "total_amount");
  f.opt(r.trips_json, "trips_json");
  f.opt(r.content_hash, "content_hash");
  f.opt(r.deleted_at, "deleted_at");
  f.opt(r.created_at, "created_at");
  f.opt(r.apply_date, "apply_date");
  f.opt(r.trip_start_date, "trip_start_date");
  f.opt(r.trip_end_date, "trip_end_date");
  f.opt_i32(r.trip_count, "trip_count");
  return f.done(std::move(r));
}

// Reads the columns of map_invoice_row plus tax_amount and updated_at, which is why dining
// invoices have a row type of their own.
RowResult<DiningInvoiceRow> map_dining_invoice_row(const Statement& st) {
  DiningInvoiceRow r;
  FieldReader f(st);
  f.opt(r.invoice_id, "invoice_id");
  f.req(r.ticket_record_id, "ticket_record_id");
  f.opt(r.invoice_type, "invoice_type");
  f.opt(r.invoice_code, "invoice_code");
  f.opt(r.invoice_number, "invoice_number");
  f.opt(r.invoice_code_number, "invoice_code_number");
  f.opt(r.invoice_date, "invoice_date");
  f.opt(r.purchaser_name, "purchaser_name");
  f.opt(r.purchaser_tax_id, "purchaser_tax_id");
  f.opt(r.purchaser_address_phone, "purchaser_address_phone");
  f.opt(r.purchaser_bank_account, "purchaser_bank_account");
  f.opt(r.seller_name, "seller_name");
  f.opt(r.seller_tax_id, "seller_tax_id");
  f.opt(r.seller_address_phone, "seller_address_phone");
  f.opt(r.seller_bank_account, "seller_bank_account");
  f.opt(r.total_amount, "total_amount");
  f.opt(r.total_amount_cn, "total_amount_cn");
  f.opt(r.subtotal_amount, "subtotal_amount");
  f.opt(r.tax_amount, "tax_amount");
  f.opt(r.remarks, "remarks");
  f.opt(r.items_json, "items_json");
  f.opt(r.deleted_at, "deleted_at");
  f.opt(r.created_at, "created_at");
  f.opt(r.updated_at, "updated_at");
  return f.done(std::move(r));
}

// Finds deleted rows too; the caller tells them by deleted_at. The query sets no order, so if
// several folios shared a ticket_record_id, which one comes back would be up to SQLite.
RowResult<std::optional<HotelFolioRow>> get_hotel_folio_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  return first_row<HotelFolioRow>(conn, "SELECT * FROM hotel_folios WHERE ticket_record_id = ?1", ticket_record_id,
                                  map_hotel_folio_row);
}

RowResult<std::optional<TrainTicketRow>> get_train_ticket_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  return first_row<TrainTicketRow>(
      conn,
      "SELECT ticket_id, ticket_record_id, passenger_name, train_number, departure_station, arrival_station, "
      "departure_date, departure_time, arrival_time, seat_type, seat_number, total_amount, invoice_code, "
      "invoice_number, refund_flag, deleted_at, created_at FROM train_tickets WHERE ticket_record_id = ?1",
      ticket_record_id, map_train_by_position);
}

RowResult<std::optional<InvoiceRow>> get_hotel_invoice_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  return first_row<InvoiceRow>(conn, "SELECT * FROM hotel_invoices WHERE ticket_record_id = ?1", ticket_record_id,
                               map_invoice_row);
}

RowResult<std::optional<InvoiceRow>> get_ride_hailing_invoice_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  return first_row<InvoiceRow>(conn, "SELECT * FROM ride_hailing_invoices WHERE ticket_record_id = ?1",
                               ticket_record_id, map_invoice_row);
}

RowResult<std::optional<RideHailingItineraryRow>> get_ride_hailing_itinerary_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  return first_row<RideHailingItineraryRow>(conn, "SELECT * FROM ride_hailing_itineraries WHERE ticket_record_id = ?1",
                                            ticket_record_id, map_ride_hailing_itinerary_row);
}

RowResult<std::optional<DiningInvoiceRow>> get_dining_invoice_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  return first_row<DiningInvoiceRow>(conn, "SELECT * FROM dining_invoices WHERE ticket_record_id = ?1",
                                     ticket_record_id, map_dining_invoice_row);
}

// Leaves out rows with deleted_at set, so a deleted invoice looks the same to the caller as one
// that does not exist.
RowResult<std::optional<DiningInvoiceRow>> get_dining_invoice_by_ticket_record_id(Connection& conn,
                                                                                  std::string_view ticket_record_id) {
  return first_row<DiningInvoiceRow>(conn,
                                     "SELECT * FROM dining_invoices WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                                     ticket_record_id, map_dining_invoice_row);
}

RowResult<std::optional<FlightTicketRow>> get_flight_ticket_by_ticket_record_id_including_deleted(
    Connection& conn, std::string_view ticket_record_id) {
  // The joined SQL is a temporary string that lives until the end of this statement, which covers
  // the whole lookup; the row returned owns copies of its texts.
  return first_row<FlightTicketRow>(conn, std::string(kFlightSelect) + "WHERE ticket_record_id = ?1",
                                    ticket_record_id, map_flight_by_position);
}

// Looks among tickets that are not deleted, so a number found solely on a deleted ticket comes
// back as absent.
RowResult<std::optional<FlightTicketRow>> get_flight_ticket_by_ticket_number(Connection& conn,
                                                                             std::string_view ticket_number) {
  return first_row<FlightTicketRow>(conn, std::string(kFlightSelect) + "WHERE ticket_number = ?1 AND deleted_at IS NULL",
                                    ticket_number, map_flight_by_position);
}

// Written out instead of going through first_row because it binds two values, the second of which
// may be NULL. An empty exclude_ticket_record_id makes ?2 IS NULL true, so no folio is left out;
// otherwise the folio of that ticket is passed over.
RowResult<std::optional<HotelFolioRow>> find_hotel_folio_by_content_hash(
    Connection& conn, std::string_view content_hash, std::optional<std::string_view> exclude_ticket_record_id) {
  // The sort key is 0 for a live folio and 1 for a deleted one, so with one of each under the same
  // hash the live one is returned. A deleted folio comes back when no live one matches.
  auto st = conn.prepare(
      "SELECT * FROM hotel_folios WHERE content_hash = ?1 AND (?2 IS NULL OR ticket_record_id != ?2) "
      "ORDER BY (deleted_at IS NOT NULL) LIMIT 1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, content_hash); !b) return std::unexpected(b.error());
  auto b2 = exclude_ticket_record_id ? st->bind(2, *exclude_ticket_record_id) : st->bind_null(2);
  if (!b2) return std::unexpected(b2.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<HotelFolioRow>{};
  auto row = map_hotel_folio_row(*st);
  if (!row) return std::unexpected(row.error());
  return std::optional<HotelFolioRow>(std::move(*row));
}

// Opens the mapper to callers with a SELECT of their own, which must list its columns in the order
// of kFlightSelect.
RowResult<FlightTicketRow> map_flight_ticket_row_by_position(const Statement& st) { return map_flight_by_position(st); }
RowResult<TrainTicketRow> map_train_ticket_row_by_position(const Statement& st) { return map_train_by_position(st); }

}  // namespace kvr::db
