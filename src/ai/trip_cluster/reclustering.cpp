#include "ai/trip_cluster/reclustering.h"

#include "ai/plan/dw_stay_book.h"
#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/day_chain.h"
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
#include <deque>
#include <numeric>
#include <unordered_set>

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
      "SELECT a.ticket_record_ids, a.activity_type, a.activity_date, \n                    a.start_city, a.end_city, "
      "a.amount, a.activity_start_time, a.start_location, a.end_location,\n"
      // A flight's airports, as its ticket writes them: where the ride at home meets it.
      "CASE WHEN a.source_table = 'flight_tickets' AND a.start_location IS NULL THEN (SELECT origin FROM "
      "flight_tickets WHERE ticket_id = a.source_id) END, CASE WHEN a.source_table = 'flight_tickets' AND "
      "a.end_location IS NULL THEN (SELECT destination FROM flight_tickets WHERE ticket_id = a.source_id) END,\n"
      // The train's or flight's number and its arrival: which tickets travel one leg.
      "CASE a.source_table WHEN 'train_tickets' THEN (SELECT train_number FROM train_tickets WHERE ticket_id = "
      "a.source_id) WHEN 'flight_tickets' THEN (SELECT flight_number FROM flight_tickets WHERE ticket_id = "
      "a.source_id) END, a.activity_end_time\n"
      "             FROM dwd_trip_activity a");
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
    auto start_place = db::read_optional_text(*st, 7);
    if (!start_place) return std::unexpected(start_place.error());
    auto end_place = db::read_optional_text(*st, 8);
    if (!end_place) return std::unexpected(end_place.error());
    auto origin = db::read_optional_text(*st, 9);
    if (!origin) return std::unexpected(origin.error());
    auto destination = db::read_optional_text(*st, 10);
    if (!destination) return std::unexpected(destination.error());
    // Only hints: one that does not read leaves the ticket a leg of its own.
    auto hint = [&](int col) {
      auto v = db::read_optional_text(*st, col);
      return v ? std::move(*v) : OptText();
    };
    if (!*start_place) *start_place = std::move(*origin);
    if (!*end_place) *end_place = std::move(*destination);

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
    a.start_place = std::move(*start_place);
    a.end_place = std::move(*end_place);
    a.leg_number = hint(11);
    a.end_time = hint(12);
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

// The tickets behind the activities that none of `members` (the stored
// trips' tickets) is: each activity's own (a stay's night without a folio
// stands on no ticket), the hotel invoices of their stays, and those no stay
// lists that detection took for nights away. Refunded trains are no activity.
std::expected<std::uint64_t, std::string> tickets_in_no_trip(Connection& conn,
                                                            const std::vector<TripActivity>& activities,
                                                            const StayReads* stays,
                                                            const std::unordered_set<std::string>& members) {
  std::unordered_set<std::string_view> behind;
  auto take = [&](const std::string& ticket) {
    if (!members.contains(ticket)) behind.insert(ticket);
  };
  for (const auto& a : activities)
    if (!stays || !stays->book.by_id.contains(a.ticket_record_id)) take(a.ticket_record_id);
  if (!stays) return behind.size();
  for (const auto& u : stays->unlisted)
    if (!u.stay && u.date && u.city && !u.city->empty()) take(u.ticket_record_id);
  std::deque<std::string> invoice_tickets;  // the texts the set's views of invoices point into
  auto st = conn.prepare(
      "SELECT ticket_record_id, source_id FROM dwd_ticket_fact WHERE line_type = 'hotel_invoice' AND "
      "ticket_record_id IS NOT NULL AND source_id IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto ticket = st->column_text(0), invoice = st->column_text(1);
    if (ticket && invoice && stays->book.by_invoice.contains(*invoice) && !members.contains(*ticket) &&
        !behind.contains(*ticket))
      behind.insert(invoice_tickets.emplace_back(std::move(*ticket)));
  }
  return behind.size();
}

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
  // Within one date, the day's chain: timed activities by time, the others
  // where they fit (see day_chain).
  std::vector<const TripActivity*> view;
  view.reserve(activities.size());
  for (const auto& a : activities) view.push_back(&a);
  const auto chain = day_chain(view, std::nullopt);
  bool in_place = true;
  for (std::size_t k = 0; k < chain.size() && in_place; ++k) in_place = chain[k].index == k;
  if (in_place) return;
  std::vector<TripActivity> chained;
  chained.reserve(activities.size());
  for (const auto& e : chain) chained.push_back(std::move(activities[e.index]));
  activities = std::move(chained);
}

std::expected<ClusteringSummary, std::string> cluster_activities(Connection& conn,
                                                                 std::vector<TripActivity> activities,
                                                                 std::string_view unit) {
  order_activities(activities);
  // The stays are read once, before detection: the hotel invoices no stay
  // shows are nights away that detection must know of, and the rebuild
  // places them with the other invoices.
  std::optional<StayReads> stays;
  std::vector<InvoicedNight> nights;
  if (auto book = plan::read_stay_book(conn))
    if (auto unlisted = plan::read_unlisted_hotel_invoices(conn, *book)) {
      for (const auto& u : *unlisted)
        if (!u.stay && u.date && u.city && !u.city->empty()) nights.push_back({*u.date, *u.city});
      stays = StayReads{std::move(*book), std::move(*unlisted)};
    }
  auto detected = detect_trips(conn, activities, nights);
  auto rebuilt = rebuild_trip_clusters(conn, detected.home_city, detected.trips, stays ? &*stays : nullptr);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  logger::info(fmt::format("[TripCluster] 聚类完成: 创建了 {} 个出差单元, 聚类了 {} {}", rebuilt->clusters_created,
                           rebuilt->tickets_clustered, unit));
  ClusteringSummary s;
  s.total_clusters = detected.trips.size();
  s.total_tickets_clustered = rebuilt->tickets_clustered;
  s.clusters_created = rebuilt->clusters_created;
  auto unclustered = tickets_in_no_trip(conn, activities, stays ? &*stays : nullptr, rebuilt->member_tickets);
  if (!unclustered) return std::unexpected(unclustered.error());
  s.tickets_unclustered = *unclustered;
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
