#include "ai/trip_cluster/reclustering.h"

#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "ai/trip_cluster/trip_dates.h"
#include "ai/trip_cluster/trip_detection.h"
#include "db/etl/etl_run.h"
#include "db/page_cache.h"
#include "db/rows.h"
#include "logger/logger.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <iterator>
#include <numeric>

namespace kvr::ai::trip_cluster {
namespace {

using util::sqlite::Connection;

// The activity's ticket id from the warehouse's JSON list of ids.
std::string dwd_ticket_id(const OptText& ids) {
  if (!ids) return util::uuid_v4();
  auto list = ticket_id_list(*ids);
  if (!list) return *ids;
  if (list->empty()) return util::uuid_v4();
  return std::move(list->front());
}

std::string dwd_label(const std::string& type) {
  if (type == "train") return "火车票";
  if (type == "hotel") return "酒店发票";
  if (type == "flight") return "机票";
  if (type == "dining") return "餐饮发票";
  if (type == "ride_hailing") return "网约车行程单";
  return type;
}

// An optional REAL column: an integer counts as a float; text or blob fails.
std::expected<std::optional<double>, std::string> read_amount(const util::sqlite::Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL) return std::optional<double>();
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) return st.column_double(col);
  return std::unexpected(db::column_type_error(st, col, type));
}

std::expected<std::vector<TripActivity>, std::string> read_dwd_activities(Connection& conn) {
  auto st = conn.prepare(
      "SELECT ticket_record_ids, activity_type, activity_date, \n                    start_city, end_city, "
      "amount, activity_start_time\n             FROM dwd_trip_activity");
  if (!st) return std::unexpected(st.error());
  std::vector<TripActivity> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto ids = db::read_optional_text(*st, 0);
    if (!ids) return std::unexpected(ids.error());
    auto type = db::read_required_text(*st, 1);
    if (!type) return std::unexpected(type.error());
    auto date = db::read_optional_text(*st, 2);
    if (!date) return std::unexpected(date.error());
    auto start = db::read_optional_text(*st, 3);
    if (!start) return std::unexpected(start.error());
    auto end = db::read_optional_text(*st, 4);
    if (!end) return std::unexpected(end.error());
    auto amount = read_amount(*st, 5);
    if (!amount) return std::unexpected(amount.error());
    auto start_time = db::read_optional_text(*st, 6);
    if (!start_time) return std::unexpected(start_time.error());

    std::string id = dwd_ticket_id(*ids);
    if (*type == "train" && is_train_ticket_refunded(conn, id)) {
      logger::info("[TripCluster] DWD 活动跳过退票火车票: ticket_id=" + id);
      continue;
    }
    if (!*date) continue;
    auto canonical = canonical_ymd_date(**date);
    if (!canonical) continue;
    const std::string label = dwd_label(*type);
    TripActivity a;
    a.ticket_record_id = std::move(id);
    a.ticket_type = label;
    a.ticket_name = label + "活动";
    a.date = std::move(*canonical);
    a.city = *end ? *end : *start;
    if (*amount) a.amount = fmt::format("{:.2f}", **amount);
    a.start_city = std::move(*start);
    a.end_city = std::move(*end);
    a.start_time = std::move(*start_time);
    out.push_back(std::move(a));
  }
  return out;
}

// Runs `body` as one unit of writes: a savepoint, released on success and
// rolled back on failure (whether or not the caller has a transaction open).
template <class Body>
auto in_savepoint(Connection& conn, Body&& body) -> decltype(body()) {
  if (auto b = conn.exec("SAVEPOINT trip_recluster"); !b) return std::unexpected(b.error());
  auto r = body();
  if (!r) {
    (void)conn.exec("ROLLBACK TO trip_recluster");
    (void)conn.exec("RELEASE trip_recluster");
    return r;
  }
  if (auto c = conn.exec("RELEASE trip_recluster"); !c) {
    (void)conn.exec("ROLLBACK TO trip_recluster");
    (void)conn.exec("RELEASE trip_recluster");
    return std::unexpected(c.error());
  }
  return r;
}

// A journey (flight or train) without a readable time that names both its
// cities: where it falls within its day is read from the cities of the day's
// other activities.
bool is_untimed_leg_candidate(const TripActivity& a) {
  return a.start_city && a.end_city && !a.start_city->empty() && !a.end_city->empty() && is_transport_activity(a);
}

// Places the untimed journeys of one day. A journey from O to X comes after
// the day's activities in O and before those in X: it goes into the gap
// between two neighbours that best fits that, a point for a neighbour
// before it that ends in O (a ride to the airport, an earlier journey to O)
// and for one after it that starts in X (a night there, the ride home), a
// point off for the contrary; among equal gaps the one nearest its old
// place, so a journey nothing tells about stays where it was. The journeys
// are placed one after another in their order of the day, each among the
// other activities and the journeys placed before it, so that a day's way
// out and way back each find their side of the activities between them.
class UntimedLegPlacer {
 public:
  void place(std::vector<TripActivity>& activities, std::size_t day, std::size_t end,
             const std::vector<std::size_t>& legs) {
    // Positions are relative to `day`; `from_`/`to_` hold the cities once per activity.
    const std::size_t n = end - day;
    from_.resize(n);
    to_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const TripActivity& a = activities[day + k];
      const OptText& start = a.start_city ? a.start_city : a.city;
      const OptText& finish = a.end_city ? a.end_city : a.city;
      from_[k] = start ? normalize_place_to_city(*start) : std::string();
      to_[k] = finish ? normalize_place_to_city(*finish) : std::string();
    }
    order_.clear();
    std::size_t next_leg = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (next_leg < legs.size() && legs[next_leg] == day + k) {
        ++next_leg;
        continue;
      }
      order_.push_back(k);
    }
    for (std::size_t leg : legs) {
      const std::size_t k = leg - day;
      const std::string& origin = from_[k];
      const std::string& destination = to_[k];
      std::size_t old_gap = 0;
      for (std::size_t i = 0; i < order_.size(); ++i)
        if (order_[i] < k) old_gap = i + 1;
      if (origin == destination) {
        order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(old_gap), k);
        continue;
      }
      std::size_t best = old_gap;
      int best_score = std::numeric_limits<int>::min();
      std::size_t best_distance = 0;
      for (std::size_t g = 0; g <= order_.size(); ++g) {
        int score = 0;
        if (g > 0) score += side_score(to_[order_[g - 1]], origin, destination);
        if (g < order_.size()) score += side_score(from_[order_[g]], destination, origin);
        const std::size_t distance = g > old_gap ? g - old_gap : old_gap - g;
        if (score > best_score || (score == best_score && distance < best_distance)) {
          best = g;
          best_score = score;
          best_distance = distance;
        }
      }
      order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(best), k);
    }
    if (std::is_sorted(order_.begin(), order_.end())) return;
    moved_.clear();
    for (std::size_t k : order_) moved_.push_back(std::move(activities[day + k]));
    for (std::size_t k = 0; k < n; ++k) activities[day + k] = std::move(moved_[k]);
  }

 private:
  // +1 when `city` is the one the journey wants on that side, -1 when it is
  // the other one, 0 when it is neither or unread.
  static int side_score(const std::string& city, const std::string& wanted, const std::string& other) {
    if (city.empty()) return 0;
    if (!wanted.empty() && city == wanted) return 1;
    if (!other.empty() && city == other) return -1;
    return 0;
  }

  std::vector<std::string> from_, to_;
  std::vector<std::size_t> order_;
  std::vector<TripActivity> moved_;
};

}  // namespace

void order_activities(std::vector<TripActivity>& activities) {
  // The order is found on indices and the records are moved once: sorting
  // the records themselves moves each of them many times.
  std::vector<std::size_t> by_date(activities.size());
  std::iota(by_date.begin(), by_date.end(), std::size_t{0});
  std::stable_sort(by_date.begin(), by_date.end(),
                   [&](std::size_t a, std::size_t b) { return activities[a].date < activities[b].date; });
  if (!std::is_sorted(by_date.begin(), by_date.end())) {
    std::vector<TripActivity> sorted;
    sorted.reserve(activities.size());
    for (std::size_t i : by_date) sorted.push_back(std::move(activities[i]));
    activities = std::move(sorted);
  }
  // Within one date the timed activities take the places the timed ones
  // held, in time order; an untimed one stays where it was, since nothing
  // says whether it came before or after a timed one, except an untimed
  // journey, which goes where its cities put it.
  std::vector<std::size_t> slots, legs;
  std::vector<std::pair<int, std::size_t>> timed;
  std::vector<TripActivity> moved;
  UntimedLegPlacer placer;
  for (std::size_t day = 0; day < activities.size();) {
    std::size_t end = day;
    slots.clear();
    timed.clear();
    legs.clear();
    for (; end < activities.size() && activities[end].date == activities[day].date; ++end) {
      if (auto m = minute_of_day(activities[end].start_time)) {
        slots.push_back(end);
        timed.emplace_back(*m, end);
      } else if (is_untimed_leg_candidate(activities[end])) {
        legs.push_back(end);
      }
    }
    if (timed.size() > 1) {
      std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      moved.clear();
      for (const auto& t : timed) moved.push_back(std::move(activities[t.second]));
      for (std::size_t k = 0; k < slots.size(); ++k) activities[slots[k]] = std::move(moved[k]);
    }
    if (!legs.empty() && end - day > 1) placer.place(activities, day, end, legs);
    day = end;
  }
}

std::expected<ClusteringSummary, std::string> cluster_activities(Connection& conn,
                                                                 std::vector<TripActivity> activities,
                                                                 std::string_view unit) {
  const std::size_t taken = activities.size();
  order_activities(activities);
  auto detected = detect_trips(conn, activities);
  auto rebuilt = rebuild_trip_clusters(conn, detected.home_city, detected.trips);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  logger::info(fmt::format("[TripCluster] 聚类完成: 创建了 {} 个出差单元, 聚类了 {} {}", rebuilt->clusters_created,
                           rebuilt->tickets_clustered, unit));
  ClusteringSummary s;
  s.total_clusters = detected.trips.size();
  s.total_tickets_clustered = rebuilt->tickets_clustered;
  s.clusters_created = rebuilt->clusters_created;
  s.tickets_unclustered = taken > rebuilt->tickets_clustered ? taken - rebuilt->tickets_clustered : 0;
  return s;
}

namespace {

// Every warehouse activity clustered (see cluster_activities); four zeros
// and no writes when none is readable.
std::expected<ClusteringSummary, std::string> cluster_warehouse_activities(Connection& conn, std::string_view unit) {
  auto activities = read_dwd_activities(conn);
  if (!activities) return std::unexpected(activities.error());
  logger::info(fmt::format("[TripCluster] 获取到 {} 条活动记录", activities->size()));
  if (activities->empty()) return ClusteringSummary{};
  return cluster_activities(conn, std::move(*activities), unit);
}

}  // namespace

std::expected<ClusteringSummary, std::string> cluster_all_tickets_from_dwd(Connection& conn) {
  logger::info("[TripCluster] 开始从 dwd_trip_activity 表聚类所有活动...");
  db::ScopedPageCache cache(conn);
  TrainRefundMemo refunds(conn);
  return in_savepoint(conn, [&] { return cluster_warehouse_activities(conn, "条记录"); });
}

// The command writes the warehouse's activities again from the live tickets
// and clusters those: reading the tickets its own way (their text first,
// other dates, rides and invoices the warehouse leaves to their links) gave
// other trips than every archive run and kvr_rebuild store for the same
// tickets.
std::expected<ClusteringSummary, std::string> cluster_all_tickets(Connection& conn) {
  logger::info("[TripCluster] 开始聚类所有票据...");
  db::ScopedPageCache cache(conn);
  TrainRefundMemo refunds(conn);
  return in_savepoint(conn, [&]() -> std::expected<ClusteringSummary, std::string> {
    if (auto r = db::etl::reload_trip_activities(conn); !r) return std::unexpected(r.error());
    return cluster_warehouse_activities(conn, "张票据");
  });
}

}  // namespace kvr::ai::trip_cluster
