#include "ai/statistics/period_comparison.h"

#include "ai/statistics/trip_clusters.h"
#include "ai/statistics/trip_statistics.h"
#include "ai/trip_cluster/home_city.h"
#include "util/text.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace kvr::ai::statistics {

namespace {

using CityTally = std::unordered_map<std::string, std::int64_t>;

// count_city_stays_and_trips with the live clusters already listed (or their
// listing's failure), so that a comparison lists them once for both periods.
std::expected<CityTally, std::string> count_city_stays_and_listed_trips(
    util::sqlite::Connection& conn, std::string_view start, std::string_view end,
    const std::expected<std::vector<TripClusterSpan>, std::string>& clusters) {
  CityTally counts;
  // Per stored city of the live stays starting in the range, the number of
  // stays: counted here rather than grouped by SQL (a sort of every row).
  // stay_id is the table's primary key, so no two rows share a value and the
  // distinct stays are the rows with an id; a city whose rows all lack one
  // still gets its 0, as its group did.
  auto st = conn.prepare(
      "SELECT city_name, stay_id FROM hotel_stays WHERE deleted_at IS NULL AND stay_start_date >= ?1 AND "
      "stay_start_date <= ?2");
  if (!st) return std::unexpected("查询城市分布失败: " + st.error());
  if (auto b = st->bind_all(start, end); !b) return std::unexpected("查询城市分布失败: " + b.error());
  sqlite3_stmt* row = st->raw();
  while (sqlite3_step(row) == SQLITE_ROW) {
    sqlite3_value* city = sqlite3_column_value(row, 0);
    if (sqlite3_value_type(city) != SQLITE_TEXT || sqlite3_value_bytes(city) == 0) continue;
    std::int64_t& n = counts[std::string(reinterpret_cast<const char*>(sqlite3_value_text(city)),
                                         static_cast<std::size_t>(sqlite3_value_bytes(city)))];
    if (sqlite3_column_type(row, 1) != SQLITE_NULL) ++n;
  }
  if (!clusters) return std::unexpected("查询出差单元失败: " + clusters.error());
  for (const auto& c : *clusters) {
    if (!c.start_date || !c.end_date || c.start_date->empty() || c.end_date->empty()) continue;
    if (!(*c.start_date <= end && *c.end_date >= start) || !c.city_name) continue;
    const std::string_view city = util::text::trim(*c.city_name);
    if (!city.empty()) ++counts[std::string(city)];
  }
  return counts;
}

}  // namespace

std::expected<std::unordered_map<std::string, std::int64_t>, std::string> count_city_stays_and_trips(
    util::sqlite::Connection& conn, std::string_view start, std::string_view end) {
  return count_city_stays_and_listed_trips(conn, start, end, list_trip_cluster_spans(conn));
}

std::expected<PeriodComparison, std::string> compare_trip_periods(util::sqlite::Connection& conn,
                                                                  const std::string& p1_start,
                                                                  const std::string& p1_end,
                                                                  const std::string& p2_start,
                                                                  const std::string& p2_end) {
  std::shared_ptr<const plan::StayBook> book;  // taken by the first period, kept for the second
  auto s1 = compute_trip_statistics(conn, book, p1_start, p1_end);
  if (!s1) return std::unexpected(s1.error());
  auto s2 = compute_trip_statistics(conn, book, p2_start, p2_end);
  if (!s2) return std::unexpected(s2.error());
  // Nothing writes between the two periods' reads, so one listing serves both.
  const auto clusters = list_trip_cluster_spans(conn);
  auto c1 = count_city_stays_and_listed_trips(conn, p1_start, p1_end, clusters);
  if (!c1) return std::unexpected(c1.error());
  auto c2 = count_city_stays_and_listed_trips(conn, p2_start, p2_end, clusters);
  if (!c2) return std::unexpected(c2.error());

  auto stats = [](const TripStatistics& s, const std::string& from, const std::string& to) {
    return PeriodStats{from, to, s.total_trips, s.total_tickets, s.total_amount, s.hotel_nights};
  };
  PeriodComparison out;
  out.period1 = stats(*s1, p1_start, p1_end);
  out.period2 = stats(*s2, p2_start, p2_end);
  const std::int64_t t1 = s1->total_trips, t2 = s2->total_trips;
  out.trip_count_change = t2 - t1;
  out.trip_count_change_pct = t1 > 0 ? static_cast<double>(t2 - t1) / static_cast<double>(t1) * 100.0 : 0.0;
  out.total_amount_change = s2->total_amount - s1->total_amount;
  out.total_amount_change_pct =
      s1->total_amount > 0.0 ? (s2->total_amount - s1->total_amount) / s1->total_amount * 100.0 : 0.0;
  out.hotel_nights_change = s2->hotel_nights - s1->hotel_nights;

  // The city set in a fixed order (period 1's cities, then period 2's new
  // ones, each by name) so equal changes come out the same way every time.
  std::vector<std::string> cities;
  std::unordered_set<std::string> seen;
  for (const auto* m : {&*c1, &*c2}) {
    std::vector<std::string> keys;
    for (const auto& [city, n] : *m)
      if (!seen.contains(city)) keys.push_back(city);
    std::sort(keys.begin(), keys.end());
    for (auto& k : keys) {
      seen.insert(k);
      cities.push_back(std::move(k));
    }
  }
  std::optional<std::string> home;
  if (auto h = trip_cluster::identify_home_city(conn); h) home = *h;
  for (const auto& city : cities) {
    if (home && trip_cluster::is_same_city(city, *home)) continue;
    const std::int64_t a = c1->contains(city) ? c1->at(city) : 0;
    const std::int64_t b = c2->contains(city) ? c2->at(city) : 0;
    if (a == b) continue;
    out.city_changes.push_back({city, a, b, b - a});
  }
  std::stable_sort(out.city_changes.begin(), out.city_changes.end(),
                   [](const CityChange& x, const CityChange& y) { return std::llabs(x.change) > std::llabs(y.change); });
  if (out.city_changes.size() > 10) out.city_changes.resize(10);
  return out;
}

}  // namespace kvr::ai::statistics
