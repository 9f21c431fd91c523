// Storing detected trips: the rebuild that replaces every live trip cluster
// with one row per trip and its ticket and warehouse links, the attachment of
// warehouse hotel-stay activities to a cluster, and the cluster row reader.
// Everything runs on the caller's connection inside the caller's transaction
// (if any); nothing here locks or begins a transaction.
#pragma once

#include "ai/plan/dw_stay_book.h"
#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kvr::ai::trip_cluster {

struct RebuildCounts {
  std::uint64_t clusters_created = 0;
  std::uint64_t tickets_clustered = 0;
  // Every ticket a stored trip holds: its activities' and its linked invoices'.
  std::unordered_set<std::string> member_tickets;
};

// The stays as the rebuild reads them, when the caller read them before
// detection: the warehouse's stay book and the hotel invoices none of its
// stays lists (plan::read_unlisted_hotel_invoices).
struct StayReads {
  plan::StayBook book;
  std::vector<plan::UnlistedHotelInvoice> unlisted;
};

// Retires the live clusters (retire_live_trip_clusters: their links cleared,
// every activity's back-link rewritten or cleared at the end,
// soft-deleted as the re-clustering's own, earlier unnamed rounds removed)
// and stores `trips` (refunded trains dropped) as new clusters. Only the
// retirement's statements end it with an error; a failed insert skips its trip, failed
// link statements skip the rest of that activity. Without `stays` the
// rebuild reads them itself.
std::expected<RebuildCounts, std::string> rebuild_trip_clusters(util::sqlite::Connection& conn,
                                                                const std::optional<std::string>& home_city,
                                                                const std::vector<DetectedTrip>& trips,
                                                                const StayReads* stays = nullptr);

// Assigns unassigned "hotel_stay" warehouse activities to the cluster: those
// sharing a ticket or a linked stay with it, then those dated inside its
// range in one of its destination cities. Answers the rows assigned.
std::expected<std::uint64_t, std::string> attach_hotel_stays_to_cluster(util::sqlite::Connection& conn,
                                                                        std::string_view cluster_id);

// The live cluster with this id, or none.
std::expected<std::optional<TripClusterRecord>, std::string> get_trip_cluster_by_id(util::sqlite::Connection& conn,
                                                                                    std::string_view cluster_id);

// Reads a `trip_clusters` row by column name.
std::expected<TripClusterRecord, std::string> map_trip_cluster_row(const util::sqlite::Statement& row);

// The name's month text of a start date: "3月" for 2025-03-05; "1月" when
// the two characters after "YYYY-" are not a month number; "" for 00.
std::string cluster_month_text(std::string_view start_date);

// Sum of the amounts that read as decimal numbers, with two decimals.
std::string cluster_total_amount(const std::vector<TripActivity>& activities);

}  // namespace kvr::ai::trip_cluster
