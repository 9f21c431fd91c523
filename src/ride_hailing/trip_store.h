// Ride-hailing trips: the `ride_hailing_trips` rows with their link rows and
// member id lists, the readers the trip code uses on a caller's transaction,
// and the writes that each run in a transaction of their own.
#pragma once

#include "db/rows.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ride_hailing {

using util::sqlite::Connection;
using OptText = std::optional<std::string>;
template <class T>
using Result = std::expected<T, std::string>;
using RideHailingInvoice = db::InvoiceRow;
using RideHailingItinerary = db::RideHailingItineraryRow;

// One `ride_hailing_trips` row.
struct RideHailingTrip {
  OptText trip_id, platform, departure, destination;
  OptText trip_start_date, trip_end_date, total_amount;
  OptText related_invoice_ids, related_itinerary_ids;
  OptText deleted_at, created_at;
};

Result<RideHailingTrip> map_ride_hailing_trip_row(const util::sqlite::Statement& st);

// ---- Readers on the caller's open transaction; database errors unchanged ----

// Live invoices, newest created first, at most 10000.
Result<std::vector<RideHailingInvoice>> list_ride_hailing_invoices(Connection& conn);
// Live itineraries, newest created first, at most 10000.
Result<std::vector<RideHailingItinerary>> list_ride_hailing_itineraries(Connection& conn);

// The rows of those two lists (same order, same cap) that can match a
// document: a pre-filter in the database that never leaves out a row the
// exact comparison would take, so callers still compare every row they get.
// Invoices whose date and amount keys can equal the given keys:
Result<std::vector<RideHailingInvoice>> list_ride_hailing_invoices_for_keys(Connection& conn,
                                                                           std::string_view date_key,
                                                                           std::string_view amount_key);
// Itineraries whose amount can lie within 0.01 of `amount`:
Result<std::vector<RideHailingItinerary>> list_ride_hailing_itineraries_near_amount(Connection& conn, double amount);
// The same two reads through the candidate indexes, what the saves use: the
// itineraries are exactly the rows above, in the same order; of the invoices,
// those whose keys equal the given ones are exactly the rows above that do
// (in the same order), others may be left out.
Result<std::vector<RideHailingInvoice>> list_ride_hailing_invoice_candidates_for_keys(Connection& conn,
                                                                                     std::string_view date_key,
                                                                                     std::string_view amount_key);
Result<std::vector<RideHailingItinerary>> list_ride_hailing_itinerary_candidates_near_amount(Connection& conn,
                                                                                           double amount);
// Ids of the live trips linked to the invoice.
Result<std::vector<std::string>> find_trip_ids_by_invoice(Connection& conn, std::string_view invoice_id);
// Live trips whose itinerary list contains the id (as a substring).
Result<std::vector<RideHailingTrip>> find_trips_by_itinerary(Connection& conn, std::string_view itinerary_id);
// Member ids of one trip from the link tables, ordered by id.
Result<std::vector<std::string>> list_trip_invoice_ids(Connection& conn, std::string_view trip_id);
Result<std::vector<std::string>> list_trip_itinerary_ids(Connection& conn, std::string_view trip_id);
// The live row with this id, or none.
Result<std::optional<RideHailingInvoice>> get_ride_hailing_invoice_by_id(Connection& conn, std::string_view id);
Result<std::optional<RideHailingItinerary>> get_ride_hailing_itinerary_by_id(Connection& conn, std::string_view id);

// ---- Writes, each in its own transaction on the shared connection -----------

// Inserts under a new UUID (the record's trip_id is ignored); the new id.
Result<std::string> insert_ride_hailing_trip(const RideHailingTrip& trip);
// Rewrites the live trip's eight value columns; no live row changes nothing.
Result<void> update_ride_hailing_trip(std::string_view trip_id, const RideHailingTrip& trip);
// INSERT OR IGNORE of one link row.
Result<void> link_trip_itinerary(std::string_view trip_id, std::string_view itinerary_id);
Result<void> link_trip_invoice(std::string_view trip_id, std::string_view invoice_id);
// Appends the id to the trip's list with ", " unless a trimmed piece equals
// it; "Query returned no rows" when the trip row is missing.
Result<void> append_trip_invoice_id(std::string_view trip_id, std::string_view invoice_id);
Result<void> append_trip_itinerary_id(std::string_view trip_id, std::string_view itinerary_id);

// The 24 keys of an itinerary in field order, absent = null.
nlohmann::ordered_json to_json(const RideHailingItinerary& it);

}  // namespace kvr::ride_hailing
