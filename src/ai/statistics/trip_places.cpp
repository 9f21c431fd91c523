#include "ai/statistics/trip_places.h"

#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/home_city.h"
#include "db/rows.h"

#include <charconv>

namespace kvr::ai::statistics {
namespace {

std::int64_t read_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool is_same_city(std::string_view a, std::string_view b) {
  std::string ca = trip_cluster::normalize_place_to_city(a);
  if (ca.empty()) return false;
  return ca == trip_cluster::normalize_place_to_city(b);
}

std::int64_t date_parts_to_day_number(std::string_view year, std::string_view month, std::string_view day) {
  static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::int64_t y = read_signed(year), m = read_signed(month), d = read_signed(day);
  const std::int64_t py = y - 1;
  std::int64_t n = 365 * py + py / 4 - py / 100 + py / 400;
  if (m >= 1 && m <= 12) n += kBefore[m - 1];
  n += d;
  if (m > 2 && is_leap(y)) n += 1;
  return n;
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get_summary_embedding(
    const util::sqlite::Statement& row) {
  auto col = row.column_index("summary_embedding");
  if (!col) return std::unexpected(col.error());
  const int type = row.column_type(*col);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>();
  if (type != SQLITE_BLOB) return std::unexpected(db::column_type_error(row, *col, type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.raw(), *col));
  const int n = sqlite3_column_bytes(row.raw(), *col);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(p, p + n));
}

std::expected<std::vector<trip_cluster::TripClusterRecord>, std::string> list_trip_clusters(
    util::sqlite::Connection& conn) {
  auto st = conn.prepare(
      "SELECT * FROM trip_clusters\n             WHERE deleted_at IS NULL\n             ORDER BY start_date DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<trip_cluster::TripClusterRecord> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto rec = trip_cluster::map_trip_cluster_row(*st);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace kvr::ai::statistics
