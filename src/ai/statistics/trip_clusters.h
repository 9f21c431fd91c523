// Live trip clusters read as typed rows, newest start date first.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::statistics {

struct TripClusterRow {
  std::optional<std::string> cluster_id;
  std::optional<std::string> cluster_name;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> city_name;
  std::optional<std::int32_t> total_tickets;
  std::optional<std::string> total_amount;
  std::optional<std::string> summary_text;
  std::optional<std::string> summary_embedding;  // the BLOB's bytes
  std::optional<std::string> deleted_at;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// One result row of "SELECT * FROM trip_clusters", each column by name; a
// column of the wrong storage class is an error naming it.
std::expected<TripClusterRow, std::string> read_trip_cluster_row(const util::sqlite::Statement& st);

// Every live cluster, ORDER BY start_date DESC; the first unreadable row
// fails the whole call.
std::expected<std::vector<TripClusterRow>, std::string> list_trip_clusters(util::sqlite::Connection& conn);

// The dates and city of a live cluster: all the period comparison and the
// gap check read of one.
struct TripClusterSpan {
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::optional<std::string> city_name;
};
// list_trip_clusters cut down to those three fields: the same clusters in
// the same order, and the same error whenever list_trip_clusters would fail.
// The other columns are only type-checked, not copied out.
std::expected<std::vector<TripClusterSpan>, std::string> list_trip_cluster_spans(util::sqlite::Connection& conn);

}  // namespace kvr::ai::statistics
