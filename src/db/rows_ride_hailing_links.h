// Repair of ride-hailing trip links (migration version 35) and the orphan
// test it shares with the archive record store's cascade delete.
// `cleanup_ride_hailing_trip_links` itself is declared with the migration
// steps (db/migration_steps.h).
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::db {

// Steps `trip_ids` (first column: trip id) until it reaches a trip with no row
// in either link table and answers its id; absent at the end. Never fails: a
// stepping failure ends the sequence, an unreadable id is skipped, a failing
// link probe counts as no link. Probes run on `conn`, the query's connection.
std::optional<std::string> next_orphan_ride_hailing_trip_id(util::sqlite::Connection& conn,
                                                            util::sqlite::Statement& trip_ids);

// Every id that next_orphan_ride_hailing_trip_id yields over `trip_ids`, in
// query order; resets the query afterwards.
std::vector<std::string> collect_orphan_ride_hailing_trip_ids(util::sqlite::Connection& conn,
                                                              util::sqlite::Statement& trip_ids);

// Links each live trip that has itinerary links but no invoice link to one
// live unlinked invoice of the same date and amount (compared as normalised
// text), appending the invoice id to the trip's `related_invoice_ids`.
std::expected<void, std::string> relink_itinerary_only_ride_hailing_trips(util::sqlite::Connection& conn);

}  // namespace kvr::db
