#include "ai/trip_cluster/cluster_rebuild.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/trip_detection.h"
#include "db/rows.h"
#include "util/crypto.h"
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace kvr::ai::trip_cluster {
namespace {

using statistics::is_same_city;
using util::sqlite::Connection;
using util::text::trim;

bool present(const OptText& v) { return v && !trim(*v).empty(); }

bool is_hotel_type(std::string_view raw) {
  return raw == "hotel_folio" || raw == "hotel_invoice" || raw == "酒店发票" || raw == "酒店水单";
}

std::optional<double> read_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The origin: the city a trip starts from and returns to.
std::optional<std::string> trip_origin(const std::vector<TripActivity>& acts, const std::optional<std::string>& home) {
  std::vector<const TripActivity*> transport;
  for (const auto& a : acts)
    if (is_transport_activity(a)) transport.push_back(&a);
  const OptText& s = transport.size() >= 2 ? transport.front()->start_city : acts.front().start_city;
  const OptText& e = transport.size() >= 2 ? transport.back()->end_city : acts.back().end_city;
  if (present(s) && present(e) && is_same_city(trim(*s), trim(*e))) return normalize_place_to_city(trim(*s));
  return home;
}

std::vector<std::string> destinations(const std::vector<TripActivity>& acts, const std::optional<std::string>& origin) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& a : acts) {
    std::vector<const OptText*> places;
    if (is_transport_activity(a))
      places = {&a.start_city, &a.end_city};
    else if (is_hotel_type(a.ticket_type))
      places = {&a.city, &a.end_city, &a.start_city};
    else
      places = {&a.end_city, &a.city};
    for (const OptText* p : places) {
      if (!*p || trim(**p).empty()) continue;
      std::string city = normalize_place_to_city(**p);
      if (origin && is_same_city(city, *origin)) continue;
      if (!seen.insert(city).second) continue;
      out.push_back(std::move(city));
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The link rows of one activity; every failure skips the rest of them.
void link_activity(Connection& conn, const std::string& cluster_id, const TripActivity& a,
                   const std::string& start_date, const std::string& end_date, const OptText& city_text) {
  if (!conn.execute(
          "INSERT OR REPLACE INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES (?1, ?2, ?3)",
          cluster_id, a.ticket_record_id, a.date))
    return;
  // The warehouse row carries the cluster's own dates and city at once, so
  // readers of dwd_cluster_ticket need not wait for the next refresh.
  if (!conn.execute("INSERT OR REPLACE INTO dwd_cluster_ticket (cluster_id, ticket_record_id, ticket_date, "
                    "cluster_start_date, cluster_end_date, cluster_city) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    cluster_id, a.ticket_record_id, a.date, start_date, end_date, city_text))
    return;
  (void)conn.execute("UPDATE dwd_trip_activity SET cluster_id = ?1 WHERE ticket_record_ids LIKE '%' || ?2 || '%'",
                     cluster_id, a.ticket_record_id);
}

}  // namespace

std::string cluster_month_text(std::string_view date) {
  std::string_view two = "01";
  if (date.size() >= 7 && util::text::is_char_boundary(date, 5) && util::text::is_char_boundary(date, 7))
    two = date.substr(5, 2);
  int month = 1;
  if (two.size() == 2 && two[0] == '+' && two[1] >= '0' && two[1] <= '9')
    month = two[1] - '0';
  else if (two.size() == 2 && two[0] >= '0' && two[0] <= '9' && two[1] >= '0' && two[1] <= '9')
    month = (two[0] - '0') * 10 + (two[1] - '0');
  if (month == 0) return {};
  if (month > 12) month = 1;
  return fmt::format("{}月", month);
}

std::string cluster_total_amount(const std::vector<TripActivity>& acts) {
  double total = 0;
  for (const auto& a : acts)
    if (a.amount)
      if (auto v = read_decimal(*a.amount)) total += *v;
  return fmt::format("{:.2f}", total);
}

std::expected<RebuildCounts, std::string> rebuild_trip_clusters(Connection& conn,
                                                                const std::optional<std::string>& home_city,
                                                                const std::vector<DetectedTrip>& trips) {
  static constexpr std::string_view kReset[] = {
      "UPDATE dwd_trip_activity SET cluster_id = NULL WHERE cluster_id IS NOT NULL",
      "DELETE FROM dwd_cluster_ticket",
      "DELETE FROM cluster_tickets WHERE cluster_id IN (\n                SELECT cluster_id FROM trip_clusters WHERE "
      "deleted_at IS NULL\n            )",
      "UPDATE trip_clusters SET deleted_at = CURRENT_TIMESTAMP WHERE deleted_at IS NULL",
  };
  for (auto sql : kReset)
    if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());

  RebuildCounts counts;
  for (const auto& trip : trips) {
    std::vector<TripActivity> acts;
    for (const auto& a : trip) {
      if (is_refund_candidate_type(a.ticket_type) && is_train_ticket_refunded(conn, a.ticket_record_id, std::nullopt))
        continue;
      acts.push_back(a);
    }
    if (acts.empty()) continue;

    const std::string& start_date = acts.front().date;
    const std::string& end_date = acts.back().date;
    const auto origin = trip_origin(acts, home_city);
    const auto dests = destinations(acts, origin);
    const OptText city_text = dests.empty() ? OptText() : OptText(join(dests, "、"));
    const std::string name = cluster_month_text(start_date) + city_text.value_or("未知城市") + "出差";
    const std::string cluster_id = util::uuid_v4();

    auto inserted = conn.execute(
        "INSERT INTO trip_clusters (\n                cluster_id, cluster_name, start_date, end_date,\n         "
        "       city_name, total_tickets, total_amount, summary_text, summary_embedding\n            ) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        cluster_id, name, start_date, end_date, city_text, static_cast<std::int64_t>(acts.size()),
        cluster_total_amount(acts), std::nullopt, std::nullopt);
    if (!inserted) continue;

    for (const auto& a : acts) link_activity(conn, cluster_id, a, start_date, end_date, city_text);
    (void)attach_hotel_stays_to_cluster(conn, cluster_id);
    counts.clusters_created += 1;
    counts.tickets_clustered += acts.size();
  }
  return counts;
}

std::expected<std::uint64_t, std::string> attach_hotel_stays_to_cluster(Connection& conn, std::string_view cluster_id) {
  const std::string id(cluster_id);
  auto first = conn.execute(
      "UPDATE dwd_trip_activity SET cluster_id = ?1\n"
      " WHERE activity_type = 'hotel_stay' AND (cluster_id IS NULL OR cluster_id = '')\n"
      "   AND (EXISTS (SELECT 1 FROM dwd_cluster_ticket ct WHERE ct.cluster_id = ?1\n"
      "                  AND dwd_trip_activity.ticket_record_ids LIKE '%' || ct.ticket_record_id || '%')\n"
      "     OR EXISTS (SELECT 1 FROM dwd_cluster_ticket ct\n"
      "                  JOIN hotel_invoices hi ON hi.ticket_record_id = ct.ticket_record_id\n"
      "                  JOIN hotel_stays hs ON hs.related_invoice_ids LIKE '%' || hi.invoice_id || '%'\n"
      "                 WHERE ct.cluster_id = ?1 AND hs.deleted_at IS NULL\n"
      "                   AND dwd_trip_activity.source_id LIKE hs.stay_id || '%')\n"
      "     OR EXISTS (SELECT 1 FROM dwd_cluster_ticket ct\n"
      "                  JOIN hotel_folios hf ON hf.ticket_record_id = ct.ticket_record_id\n"
      "                  JOIN hotel_stays hs ON hs.related_folio_ids LIKE '%' || hf.folio_id || '%'\n"
      "                 WHERE ct.cluster_id = ?1 AND hs.deleted_at IS NULL\n"
      "                   AND dwd_trip_activity.source_id LIKE hs.stay_id || '%'))",
      id);
  if (!first) return std::unexpected(first.error());
  const std::uint64_t first_pass = static_cast<std::uint64_t>(conn.changes());

  auto cluster = get_trip_cluster_by_id(conn, id);
  if (!cluster) return std::unexpected(cluster.error());
  std::string range_start, range_end;
  if (*cluster && present((*cluster)->start_date) && present((*cluster)->end_date)) {
    range_start = *(*cluster)->start_date;
    range_end = *(*cluster)->end_date;
  } else {
    auto st = conn.prepare(
        "SELECT MIN(cluster_start_date), MAX(cluster_end_date)\n                   FROM dwd_cluster_ticket\n     "
        "              WHERE cluster_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return first_pass;
    auto lo = db::read_optional_text(*st, 0);
    auto hi = db::read_optional_text(*st, 1);
    if (!lo) return std::unexpected(lo.error());
    if (!hi) return std::unexpected(hi.error());
    if (!*lo || !*hi || (*lo)->empty() || (*hi)->empty()) return first_pass;
    range_start = **lo;
    range_end = **hi;
  }

  std::vector<std::pair<OptText, OptText>> legs;
  {
    auto st = conn.prepare(
        "SELECT tf.origin_city, tf.dest_city\n               FROM dwd_cluster_ticket ct\n               JOIN "
        "dwd_ticket_fact tf ON ct.ticket_record_id = tf.ticket_record_id\n               WHERE ct.cluster_id = "
        "?1\n                 AND tf.line_type IN ('train', 'flight')\n               ORDER BY tf.biz_start_date "
        "ASC, tf.biz_end_date ASC");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto o = db::read_optional_text(*st, 0);
      auto d = db::read_optional_text(*st, 1);
      if (!o) return std::unexpected(o.error());
      if (!d) return std::unexpected(d.error());
      legs.emplace_back(std::move(*o), std::move(*d));
    }
  }
  std::optional<std::string> leg_origin;
  if (!legs.empty() && present(legs.front().first) && present(legs.back().second) &&
      is_same_city(trim(*legs.front().first), trim(*legs.back().second)))
    leg_origin = normalize_place_to_city(trim(*legs.front().first));

  std::vector<std::string> cities;
  auto add_city = [&](std::string c) {
    if (c.empty()) return;
    if (leg_origin && is_same_city(c, *leg_origin)) return;
    for (const auto& have : cities)
      if (have == c) return;
    cities.push_back(std::move(c));
  };
  for (const auto& [o, d] : legs)
    if (o && d && !is_same_city(*o, *d)) add_city(normalize_place_to_city(*d));
  if (cities.empty()) {
    auto again = get_trip_cluster_by_id(conn, id);
    if (!again) return std::unexpected(again.error());
    if (*again && (*again)->city_name) {
      for (std::string_view part : util::text::split(*(*again)->city_name, "、"))
        add_city(normalize_place_to_city(part));
    }
  }

  std::uint64_t second_pass = 0;
  std::vector<std::string> to_assign;
  {
    auto st = conn.prepare(
        "SELECT activity_row_id, start_city\n               FROM dwd_trip_activity\n               WHERE "
        "activity_type = 'hotel_stay'\n                 AND (cluster_id IS NULL OR cluster_id = '')\n            "
        "     AND activity_date >= ?1\n                 AND activity_date <= ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(range_start, range_end); !b) return std::unexpected(b.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto row_id = db::read_required_text(*st, 0);
      auto city = db::read_optional_text(*st, 1);
      if (!row_id) return std::unexpected(row_id.error());
      if (!city) return std::unexpected(city.error());
      if (!present(*city)) continue;
      for (const auto& c : cities)
        if (is_same_city(**city, c)) {
          to_assign.push_back(std::move(*row_id));
          break;
        }
    }
  }
  for (const auto& row_id : to_assign) {
    auto r = conn.execute("UPDATE dwd_trip_activity SET cluster_id = ?1 WHERE activity_row_id = ?2", id, row_id);
    if (!r) return std::unexpected(r.error());
    second_pass += static_cast<std::uint64_t>(conn.changes());
  }
  return first_pass + second_pass;
}

std::expected<TripClusterRecord, std::string> map_trip_cluster_row(const util::sqlite::Statement& row) {
  TripClusterRecord r;
  std::string error;
  auto text = [&](OptText& out, std::string_view name) {
    if (!error.empty()) return;
    auto v = db::read_optional_text(row, name);
    if (!v) error = v.error();
    else out = std::move(*v);
  };
  text(r.cluster_id, "cluster_id");
  text(r.cluster_name, "cluster_name");
  text(r.start_date, "start_date");
  text(r.end_date, "end_date");
  text(r.city_name, "city_name");
  if (error.empty()) {
    auto n = db::read_optional_i32(row, "total_tickets");
    if (!n) error = n.error();
    else r.total_tickets = *n;
  }
  text(r.total_amount, "total_amount");
  text(r.summary_text, "summary_text");
  if (error.empty()) {
    auto e = statistics::get_summary_embedding(row);
    if (!e) error = e.error();
    else r.summary_embedding = std::move(*e);
  }
  text(r.deleted_at, "deleted_at");
  text(r.created_at, "created_at");
  text(r.updated_at, "updated_at");
  if (!error.empty()) return std::unexpected(error);
  return r;
}

std::expected<std::optional<TripClusterRecord>, std::string> get_trip_cluster_by_id(Connection& conn,
                                                                                    std::string_view cluster_id) {
  return db::first_mapped_row(conn, "SELECT * FROM trip_clusters\n             WHERE cluster_id = ?1 AND deleted_at IS NULL",
                              map_trip_cluster_row, std::string(cluster_id));
}

}  // namespace kvr::ai::trip_cluster
