#include "ai/trip_cluster/reclustering.h"

#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/ticket_activity.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "ai/trip_cluster/trip_dates.h"
#include "ai/trip_cluster/trip_detection.h"
#include "db/page_cache.h"
#include "db/rows.h"
#include "logger/logger.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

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
    if (*type == "train" && is_train_ticket_refunded(conn, id, std::nullopt)) {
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

}  // namespace

void order_activities(std::vector<TripActivity>& activities) {
  std::stable_sort(activities.begin(), activities.end(),
                   [](const auto& a, const auto& b) { return a.date < b.date; });
  // Within one date the timed activities take the places the timed ones
  // held, in time order; an untimed one stays where it was, since nothing
  // says whether it came before or after a timed one.
  std::vector<std::size_t> slots;
  std::vector<std::pair<int, std::size_t>> timed;
  std::vector<TripActivity> moved;
  for (std::size_t day = 0; day < activities.size();) {
    std::size_t end = day;
    slots.clear();
    timed.clear();
    for (; end < activities.size() && activities[end].date == activities[day].date; ++end)
      if (auto m = minute_of_day(activities[end].start_time)) {
        slots.push_back(end);
        timed.emplace_back(*m, end);
      }
    if (timed.size() > 1) {
      std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      moved.clear();
      for (const auto& t : timed) moved.push_back(std::move(activities[t.second]));
      for (std::size_t k = 0; k < slots.size(); ++k) activities[slots[k]] = std::move(moved[k]);
    }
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

std::expected<ClusteringSummary, std::string> cluster_all_tickets_from_dwd(Connection& conn) {
  logger::info("[TripCluster] 开始从 dwd_trip_activity 表聚类所有活动...");
  db::ScopedPageCache cache(conn);
  TrainRefundMemo refunds(conn);
  return in_savepoint(conn, [&]() -> std::expected<ClusteringSummary, std::string> {
    auto activities = read_dwd_activities(conn);
    if (!activities) return std::unexpected(activities.error());
    logger::info(fmt::format("[TripCluster] 获取到 {} 条活动记录", activities->size()));
    if (activities->empty()) return ClusteringSummary{};
    return cluster_activities(conn, std::move(*activities), "条记录");
  });
}

std::expected<ClusteringSummary, std::string> cluster_all_tickets(Connection& conn) {
  logger::info("[TripCluster] 开始聚类所有票据...");
  TrainRefundMemo refunds(conn);
  auto st = conn.prepare(
      "SELECT at.ticket_record_id, at.ticket_type, at.ticket_name, at.ocr_content\n             FROM "
      "archive_tickets at\n             WHERE at.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  struct Row {
    std::string id, type, name;
    OptText ocr;
  };
  std::vector<Row> rows;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto id = db::read_required_text(*st, 0);
    if (!id) return std::unexpected(id.error());
    auto type = db::read_required_text(*st, 1);
    if (!type) return std::unexpected(type.error());
    auto name = db::read_required_text(*st, 2);
    if (!name) return std::unexpected(name.error());
    auto ocr = db::read_optional_text(*st, 3);
    if (!ocr) return std::unexpected(ocr.error());
    rows.push_back({std::move(*id), std::move(*type), std::move(*name), std::move(*ocr)});
  }
  *st = util::sqlite::Statement();  // finalised before the writes
  auto stays = read_stay_check_ins(conn);
  if (!stays) return std::unexpected(stays.error());

  // The hotel documents of a stay stand for its nights, and a night comes
  // after the journeys and rides of its day (the refresh writes its night rows
  // after them too): they are put last before the date sort, which keeps that
  // order within a date.
  std::vector<TripActivity> activities, nights;
  for (auto& r : rows) {
    if (is_refund_candidate_type(r.type) && is_train_ticket_refunded(conn, r.id, r.ocr)) {
      logger::info("[TripCluster] 归集跳过退票火车票: ticket_id=" + r.id);
      continue;
    }
    auto f = ticket_activity_fields(conn, r.id, r.type, r.ocr, *stays);
    if (!f.date) continue;
    // A hotel invoice no stay lists opens and ends no trip: the rebuild puts
    // it in the trip of its day, as it does for the warehouse's activities.
    if (!f.of_stay && is_hotel_invoice_type(r.type)) continue;
    auto canonical = canonical_ymd_date(*f.date);
    if (!canonical) {
      logger::info(
          fmt::format("[TripCluster] 跳过无效日期: ticket_id={}, type={}, date={}", r.id, r.type, *f.date));
      continue;
    }
    TripActivity a{r.id,     r.type,       r.name,     std::move(*canonical), f.city,
                   f.amount, f.start_city, f.end_city, f.start_time};
    (f.of_stay ? nights : activities).push_back(std::move(a));
  }
  std::move(nights.begin(), nights.end(), std::back_inserter(activities));
  logger::info(fmt::format("[TripCluster] 获取到 {} 张票据的日期信息", activities.size()));
  if (activities.empty()) return ClusteringSummary{};
  return cluster_activities(conn, std::move(activities), "张票据");
}

}  // namespace kvr::ai::trip_cluster
