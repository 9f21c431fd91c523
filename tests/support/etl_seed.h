// Seeded warehouse sources for the statistics tests and benchmarks: a real
// migrated kvr.db, row writers for every ticket table the refresh reads, and
// a generator of a realistic mix of tickets of every type.
#pragma once

#include "db/connection.h"
#include "util/sqlite.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kvr::test::etl_seed {

using util::sqlite::Connection;
template <class T = void>
using Result = std::expected<T, std::string>;

// A fresh migrated database file at `path` (created) with the archive run,
// detail and mail ("seed-mail") that seeded tickets hang on.
Result<std::shared_ptr<db::DatabaseManager>> open_seed_database(const std::filesystem::path& path);
// The archive run, detail and mail alone, for a database migrated elsewhere.
Result<> seed_archive_frame(Connection& conn);

// One column value of a seeded row.
using Value = std::variant<std::nullptr_t, std::string, const char*, std::int64_t, int, double>;
using Column = std::pair<std::string_view, Value>;

// INSERT INTO table (columns...) VALUES (bound values...). Table and column
// names are the caller's literals.
Result<> insert_row(Connection& conn, std::string_view table, std::initializer_list<Column> columns);

// An archive ticket under the seed mail ("酒店发票", "机票", ... or a code).
Result<> add_ticket(Connection& conn, std::string_view id, std::string_view type, Value ocr_content = nullptr,
                    Value deleted_at = nullptr, Value created_at = nullptr);

// A "机票" archive ticket with its flight row (ticket_id "t-<id>").
Result<> add_flight(Connection& conn, std::string_view id, std::string_view date, std::string_view from,
                    std::string_view to, std::string_view amount);

// How the generated tickets are dated and placed.
enum class MixLayout {
  // One traveller living in 北京: each run of 20 tickets is a trip by air to
  // another city with a tour by train and three stays, the ride to the
  // airport, rides inside the city visited and a ride at home after it, the
  // trips one after the other back to 2024-12-31 with a day or two at home
  // between them.
  trips,
  // Every ticket dated at random in 2023-2024 and placed in random cities:
  // the first layout, kept for the digests taken on it.
  scattered,
};

// The mix of the generator, as shares of the ticket count.
struct TicketMix {
  std::size_t tickets = 10000;
  std::uint64_t seed = 42;
  MixLayout layout = MixLayout::trips;
};

// What the generator wrote.
struct MixSummary {
  std::size_t hotel_invoices = 0, hotel_folios = 0, hotel_stays = 0, flights = 0, trains = 0, ride_invoices = 0,
              ride_itineraries = 0, ride_trips = 0, dining = 0, tolls = 0, clusters = 0;
  std::size_t total_tickets() const {
    return hotel_invoices + hotel_folios + flights + trains + ride_invoices + ride_itineraries + dining + tolls;
  }
};

// Writes `mix.tickets` archive tickets of every type in one transaction
// (hotel invoices and folios grouped into stays, ride-hailing invoices linked
// to trips, itineraries with trip JSON, toll OCR texts, trip clusters over a
// share of them), with varied date, amount and place forms, a few deleted
// rows and NULL values. The same seed gives the same rows (ids included).
Result<MixSummary> generate_ticket_mix(Connection& conn, const TicketMix& mix);

// Turns the generated hotel documents into a mix that relinking changes a
// lot: every stay takes the hotel name of its folio, and every third hotel
// invoice loses its amount (which then matches any stay of its hotel).
Result<> make_stays_relinkable(Connection& conn);

// Every stay row (id, city, name, dates, nights, member lists, whether
// deleted) and every folio's hotel name, one line each in id order: what a
// relink decides, for comparing two runs or two builds.
Result<std::string> stay_links_text(Connection& conn);

}  // namespace kvr::test::etl_seed
