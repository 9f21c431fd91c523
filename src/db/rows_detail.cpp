/*
 * Gives a ticket an empty row in one of seven typed tables, and stamps a ticket's itinerary rows
 * as deleted. Each public ensure function looks up the ticket's row, deleted or not, and passes
 * the result with a table description to one shared template. That template either inserts a new
 * row or empties and restores the found one, with SQL assembled from the description. The lookup
 * and the writes are separate statements, so they rely on the caller's lock and transaction to act
 * as one step.
 */
#include "db/rows_detail.h"

#include "db/rows.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/text.h"

#include <fmt/format.h>

#include <vector>
#include <optional>

namespace kvr::db {

namespace {

using Result = std::expected<std::string, std::string>;

// Which invoice columns get a generated value instead of NULL: neither, the number alone, or the
// number plus the combined key.
enum class Placeholder { None, Number, NumberAndKey };

// What differs between the seven typed tables. Every SQL text is built from
// these constants only, never from the caller's input.
struct DetailTable {
  std::string_view table;
  std::string_view id_column;
  // Must not be empty, since a table without placeholders would otherwise get an UPDATE with no
  // assignments. A placeholder column must stay out of it too: the NULL assignment comes later in
  // the SET list, and SQLite keeps the rightmost one.
  std::vector<std::string_view> null_columns;  // set to NULL by insert and emptying update
  Placeholder placeholder;
  // Consulted by the insert only; the emptying update still sets this column to NULL.
  std::string_view not_inserted = {};  // a NULL column the insert leaves unnamed
};

// The identity of the ticket's existing row, when there is one.
struct FoundRow {
  // Copied out of the typed row, so the restore code needs no knowledge of the row type.
  std::optional<std::string> id;
  std::optional<std::string> deleted_at;
};

// Must stay above the tables that copy it: objects in one source file are initialized in order of
// definition, so a table defined earlier would copy a vector not yet constructed.
const std::vector<std::string_view> kInvoiceNullColumns = {
    "invoice_type", "invoice_code", "invoice_date", "purchaser_name", "purchaser_tax_id",
    "purchaser_address_phone", "purchaser_bank_account", "seller_name", "seller_tax_id",
    "seller_address_phone", "seller_bank_account", "total_amount", "total_amount_cn",
    "subtotal_amount", "remarks", "items_json"};

// Clearing content_hash also takes the emptied folio out of the duplicate search by digest.
const DetailTable kHotelFolio{"hotel_folios", "folio_id",
                              {"hotel_name", "guest_name", "room_number", "check_in_date", "check_out_date",
                               "folio_number", "total_amount", "currency", "charges_json", "content_hash"},
                              Placeholder::None};
const DetailTable kTrainTicket{"train_tickets", "ticket_id",
                               {"passenger_name", "train_number", "departure_station", "arrival_station",
                                "departure_date", "departure_time", "arrival_time", "seat_type", "seat_number",
                                "total_amount", "invoice_code", "invoice_number", "refund_flag"},
                               Placeholder::None};
// Here, as in the train table, invoice_number is an ordinary detail that becomes NULL, because the
// table uses no placeholder.
const DetailTable kFlightTicket{"flight_tickets", "ticket_id",
                                {"invoice_number", "invoice_date", "passenger_name", "origin", "destination",
                                 "flight_number", "airline", "departure_date", "departure_time", "arrival_date",
                                 "arrival_time", "ticket_number", "class", "total_amount", "currency",
                                 "booking_code", "ta_number", "dept_code", "cc_code", "emp_no", "sales_person",
                                 "description"},
                                Placeholder::None};
const DetailTable kHotelInvoice{"hotel_invoices", "invoice_id", kInvoiceNullColumns, Placeholder::NumberAndKey};
const DetailTable kRideHailingInvoice{"ride_hailing_invoices", "invoice_id", kInvoiceNullColumns,
                                      Placeholder::NumberAndKey};
// Has its own list because of the additional tax_amount. Only the number is written as a
// placeholder; invoice_code_number is never named in this table's statements.
const DetailTable kDiningInvoice{"dining_invoices", "invoice_id",
                                 {"invoice_type", "invoice_code", "invoice_date", "purchaser_name",
                                  "purchaser_tax_id", "purchaser_address_phone", "purchaser_bank_account",
                                  "seller_name", "seller_tax_id", "seller_address_phone", "seller_bank_account",
                                  "total_amount", "total_amount_cn", "subtotal_amount", "tax_amount", "remarks",
                                  "items_json"},
                                 Placeholder::Number};
const DetailTable kRideHailingItinerary{"ride_hailing_itineraries", "itinerary_id",
                                        {"platform", "passenger_name", "phone", "departure", "destination",
                                         "order_time", "departure_time", "arrival_time", "car_type",
                                         "license_plate", "driver_name", "distance", "duration", "total_amount",
                                         "trips_json", "content_hash", "apply_date", "trip_start_date",
                                         "trip_end_date", "trip_count"},
                                        Placeholder::None, "content_hash"};

// Depends on the row id alone, so emptying the same row again writes the same number: id "a1"
// gives "PENDING_a1" each time.
std::string placeholder_number(std::string_view row_id) { return fmt::format("PENDING_{}", row_id); }

// What the triggers (or the generated column) derive from a NULL code and the
// placeholder number.
std::string placeholder_key(std::string_view number) {
  return fmt::format("{}_{}", util::text::trim(""), util::text::trim(number));
}

// Binds ?1 = row id and, where the table has them, ?2/?3 = the placeholders.
std::expected<void, std::string> bind_id_and_placeholders(util::sqlite::Statement& st, const DetailTable& t,
                                                          std::string_view row_id, int first_placeholder) {
  // The id is ?1 in both statements, but the placeholders start at ?3 in the insert, where ?2 is
  // the ticket, and at ?2 in the update. A changed parameter layout needs a matching
  // first_placeholder.
  if (auto b = st.bind(1, row_id); !b) return b;
  if (t.placeholder == Placeholder::None) return {};
  std::string number = placeholder_number(row_id);
  if (auto b = st.bind(first_placeholder, number); !b) return b;
  if (t.placeholder == Placeholder::NumberAndKey) return st.bind(first_placeholder + 1, placeholder_key(number));
  return {};
}

Result insert_empty(Connection& conn, const DetailTable& t, std::string_view ticket_record_id) {
  std::string id = util::uuid_v4();
  // Columns and values must grow in step, one entry each per addition. For the dining table the
  // result starts "(invoice_id, ticket_record_id, invoice_number, invoice_type" with values "(?1,
  // ?2, ?3, NULL". Columns left unnamed, such as deleted_at, take their schema default.
  std::string columns = fmt::format("{}, ticket_record_id", t.id_column);
  std::string values = "?1, ?2";
  if (t.placeholder != Placeholder::None) {
    columns += ", invoice_number";
    values += ", ?3";
  }
  if (t.placeholder == Placeholder::NumberAndKey) {
    columns += ", invoice_code_number";
    values += ", ?4";
  }
  for (auto c : t.null_columns) {
    if (c == t.not_inserted) continue;
    columns += fmt::format(", {}", c);
    values += ", NULL";
  }
  auto st = conn.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", t.table, columns, values));
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_id_and_placeholders(*st, t, id, 3); !b) return std::unexpected(b.error());
  if (auto b = st->bind(2, ticket_record_id); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return id;
}

// The row is emptied before it is restored: a deleted row still holding its
// old invoice key, ticket number or digest would otherwise collide, on
// restore, with a live row of another ticket that took that key meanwhile.
Result restore_and_empty(Connection& conn, const DetailTable& t, const FoundRow& found) {
  std::string id = found.id.value_or(std::string());
  std::string sets;
  auto add = [&](std::string_view assignment) {
    if (!sets.empty()) sets += ", ";
    sets += assignment;
  };
  if (t.placeholder != Placeholder::None) add("invoice_number = ?2");
  if (t.placeholder == Placeholder::NumberAndKey) add("invoice_code_number = ?3");
  // Columns outside the list, such as ticket_record_id and created_at, keep their stored values.
  for (auto c : t.null_columns) add(fmt::format("{} = NULL", c));
  auto st = conn.prepare(fmt::format("UPDATE {} SET {} WHERE {} = ?1", t.table, sets, t.id_column));
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_id_and_placeholders(*st, t, id, 2); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // Any non-NULL deleted_at counts as deleted, whatever its text. If this second update fails, the
  // row is already emptied, and only a rollback by the caller brings the details back.
  if (found.deleted_at) {
    auto r = conn.execute(fmt::format("UPDATE {} SET deleted_at = NULL WHERE {} = ?1", t.table, t.id_column), id);
    if (!r) return std::unexpected(r.error());
  }
  return id;
}

// Row is deduced from both the lookup result and the id member, so those two must agree. The
// compiler can't check that the table description fits them. A failed lookup, for example on a
// BLOB in a column being read, returns its error before anything is written. If the ticket has
// several rows, only the one the lookup returned is changed.
template <class Row>
Result ensure_empty(Connection& conn, const DetailTable& t, std::string_view ticket_record_id,
                    RowResult<std::optional<Row>> existing, OptText Row::*id_field) {
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return insert_empty(conn, t, ticket_record_id);
  const Row& row = **existing;
  return restore_and_empty(conn, t, FoundRow{row.*id_field, row.deleted_at});
}

}  // namespace

Result ensure_empty_hotel_folio_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kHotelFolio, ticket_record_id,
                      get_hotel_folio_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &HotelFolioRow::folio_id);
}

Result ensure_empty_train_ticket_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kTrainTicket, ticket_record_id,
                      get_train_ticket_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &TrainTicketRow::ticket_id);
}

Result ensure_empty_flight_ticket_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kFlightTicket, ticket_record_id,
                      get_flight_ticket_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &FlightTicketRow::ticket_id);
}

// Shares InvoiceRow with the ride-hailing invoice function, so mixing up the two tables' readers
// or descriptions would still compile.
Result ensure_empty_hotel_invoice_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kHotelInvoice, ticket_record_id,
                      get_hotel_invoice_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &InvoiceRow::invoice_id);
}

Result ensure_empty_dining_invoice_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kDiningInvoice, ticket_record_id,
                      get_dining_invoice_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &DiningInvoiceRow::invoice_id);
}

Result ensure_empty_ride_hailing_invoice_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kRideHailingInvoice, ticket_record_id,
                      get_ride_hailing_invoice_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &InvoiceRow::invoice_id);
}

// Also brings back a row stamped by the soft delete below, because the lookup ignores deleted_at;
// its former details are lost in the process.
Result ensure_empty_ride_hailing_itinerary_row(Connection& conn, std::string_view ticket_record_id) {
  return ensure_empty(conn, kRideHailingItinerary, ticket_record_id,
                      get_ride_hailing_itinerary_by_ticket_record_id_including_deleted(conn, ticket_record_id),
                      &RideHailingItineraryRow::itinerary_id);
}

std::expected<void, std::string> soft_delete_ride_hailing_itinerary_by_ticket(Connection& conn,
                                                                              std::string_view ticket_record_id) {
  // Works by ticket rather than row id and needs no lookup first. The time is bound as ?1 and the
  // ticket as ?2, so the argument order matters; both are text and a swap would raise no type
  // error.
  return conn.execute("UPDATE ride_hailing_itineraries SET deleted_at = ?1 WHERE ticket_record_id = ?2",
                      util::Clock::local_now("%Y-%m-%d %H:%M:%S"), ticket_record_id);
}

}  // namespace kvr::db
