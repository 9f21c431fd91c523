/*
 * Reads trip_clusters rows: one function copies the embedding bytes out of the row a statement
 * stands on, the other steps through the live rows and has map_trip_cluster_row build a record
 * from each.
 */
#include "ai/statistics/trip_places.h"

#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/home_city.h"
#include "db/rows.h"

#include <charconv>

namespace kvr::ai::statistics {
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get_summary_embedding(
    const util::sqlite::Statement& row) {
  auto col = row.column_index("summary_embedding");
  if (!col) return std::unexpected(col.error());
  const int type = row.column_type(*col);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>();
  if (type != SQLITE_BLOB) return std::unexpected(db::column_type_error(row, *col, type));
  // SQLite owns these bytes only until the statement moves on, so they are copied into the vector.
  // A zero-length BLOB gives n = 0 and so a present but empty vector, distinct from the empty
  // optional for NULL.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.raw(), *col));
  const int n = sqlite3_column_bytes(row.raw(), *col);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + n));
}


}  // namespace kvr::ai::statistics

namespace kvr::ai::trip_cluster {

std::expected<std::vector<TripClusterRecord>, std::string> list_trip_clusters(
    util::sqlite::Connection& conn) {
  // SQLite sorts NULL lowest, so under DESC clusters without a start_date come last; equal dates
  // have no fixed order.
  auto st = conn.prepare(
      "SELECT * FROM trip_clusters\n             WHERE deleted_at IS NULL\n             ORDER BY start_date DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<TripClusterRecord> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto rec = map_trip_cluster_row(*st);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace kvr::ai::trip_cluster
