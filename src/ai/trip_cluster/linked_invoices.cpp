#include "ai/trip_cluster/linked_invoices.h"
#include "ai/plan/dw_cluster_details.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/trip_dates.h"
#include "archive_record_service/id_list.h"
#include "city_mapping/activity_city.h"
#include "db/etl/etl_values.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kvr::ai::trip_cluster {
namespace {

using util::sqlite::Connection;
using util::sqlite::Statement;
using ClusterSet = std::set<std::size_t>;

// Runs `sql` (no parameters) and hands every row to `row`.
template <class Row>
std::expected<void, std::string> each_row(Connection& conn, std::string_view sql, Row&& row) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    row(*st);
  }
}

// Document id -> its ticket ids, from the (id, ticket) rows of `sql`.
std::expected<std::unordered_map<std::string, std::vector<std::string>>, std::string> tickets_by_id(
    Connection& conn, std::string_view sql) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  auto r = each_row(conn, sql, [&](const Statement& st) {
    auto id = st.column_text(0);
    auto ticket = st.column_text(1);
    if (id && ticket) out[*id].push_back(*ticket);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// A stored date as "YYYY-MM-DD", or none.
std::optional<std::string> day_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return canonical_ymd_date(normalize_date_text(*text));
}

struct LiveStay {
  std::string id;
  std::optional<std::string> check_in, check_out, city;
  std::vector<std::string> invoices, folios;
  // A day room: in and out on one day, so the warehouse holds no night of it.
  bool no_night() const { return check_in && check_out && *check_in == *check_out; }
};

}  // namespace

std::expected<std::vector<LinkedInvoice>, std::string> linked_invoice_members(
    Connection& conn, const std::vector<StoredCluster>& clusters,
    const std::map<std::int64_t, const std::string*>& activity_links, const plan::StayBook& book,
    const std::vector<plan::UnlistedHotelInvoice>& unlisted) {
  if (clusters.empty()) return std::vector<LinkedInvoice>{};
  std::vector<LiveStay> stays;
  if (auto r = each_row(conn,
                        "SELECT stay_id, stay_start_date, stay_end_date, related_invoice_ids, related_folio_ids, "
                        "city_name FROM hotel_stays WHERE deleted_at IS NULL ORDER BY rowid",
                        [&](const Statement& st) {
                          auto id = st.column_text(0);
                          if (!id) return;
                          stays.push_back({*id, day_of(st.column_text(1)), day_of(st.column_text(2)),
                                           st.column_text(5), archive_record_service::split_id_list(st.column_text(3)),
                                           archive_record_service::split_id_list(st.column_text(4))});
                        });
      !r)
    return std::unexpected(r.error());
  // The live rides with a linked invoice: their day, the invoice's live
  // ticket and the ride's two ends. An invoice that is a travel activity
  // itself was placed by detection, and one whose ride has a live itinerary
  // follows that itinerary: only the others follow their ride's day.
  struct LinkedRide {
    std::string day, ticket;
    std::optional<std::string> departure, destination;
    bool bare = false;                     // an invoice with no ride row, on its own date
    std::optional<std::string> itinerary;  // the ticket of the ride's itinerary
  };
  std::vector<LinkedRide> rides;
  // Rows of a ride's day, its invoice's ticket and, unless `bare`, its ends
  // and itinerary.
  auto read_rides = [&](const char* sql, bool bare) {
    return each_row(conn, sql, [&](const Statement& st) {
      auto day = day_of(st.column_text(0));
      auto ticket = st.column_text(1);
      if (!day || !ticket) return;
      if (bare)
        rides.push_back({std::move(*day), std::move(*ticket), {}, {}, true});
      else if (!st.column_int64(5).value_or(0))
        rides.push_back({std::move(*day), std::move(*ticket), st.column_text(2), st.column_text(3), false,
                         st.column_text(4)});
    });
  };
  if (auto r = read_rides("SELECT t.trip_start_date, i.ticket_record_id, t.departure, t.destination, "
                          "(SELECT it.ticket_record_id FROM trip_itinerary_links tl "
                          "JOIN ride_hailing_itineraries it ON it.itinerary_id = tl.itinerary_id "
                          "JOIN archive_tickets iat ON iat.ticket_record_id = it.ticket_record_id "
                          "WHERE tl.trip_id = t.trip_id AND it.deleted_at IS NULL AND iat.deleted_at IS NULL "
                          "ORDER BY tl.rowid LIMIT 1), "
                          "EXISTS (SELECT 1 FROM dwd_trip_activity a WHERE a.source_table = 'ride_hailing_invoices' "
                          "AND a.source_id = i.invoice_id) "
                          "FROM ride_hailing_trips t "
                          "JOIN trip_invoice_links l ON l.trip_id = t.trip_id "
                          "JOIN ride_hailing_invoices i ON i.invoice_id = l.invoice_id "
                          "JOIN archive_tickets at ON at.ticket_record_id = i.ticket_record_id "
                          "WHERE t.deleted_at IS NULL AND i.deleted_at IS NULL AND at.deleted_at IS NULL "
                          "ORDER BY t.rowid, l.rowid",
                          false);
      !r)
    return std::unexpected(r.error());
  // A ride invoice with no live ride row is a ride of its invoice's day
  // that names no city, taken only on a trip's first or last day (other
  // days keep the rule that it joins no trip).
  if (auto r = read_rides("SELECT i.invoice_date, i.ticket_record_id FROM ride_hailing_invoices i "
                          "JOIN archive_tickets at ON at.ticket_record_id = i.ticket_record_id "
                          "WHERE i.deleted_at IS NULL AND at.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                          "trip_invoice_links l JOIN ride_hailing_trips t ON t.trip_id = l.trip_id "
                          "WHERE l.invoice_id = i.invoice_id AND t.deleted_at IS NULL) ORDER BY i.rowid",
                          true);
      !r)
    return std::unexpected(r.error());
  if (stays.empty() && rides.empty() && unlisted.empty()) return std::vector<LinkedInvoice>{};

  // ticket -> the clusters that hold it as an activity.
  std::unordered_map<std::string, ClusterSet> direct;
  for (std::size_t c = 0; c < clusters.size(); ++c)
    for (const auto& t : clusters[c].activity_tickets) direct[t].insert(c);
  auto clusters_of = [&](const std::string& ticket) -> const ClusterSet* {
    auto it = direct.find(ticket);
    return it == direct.end() ? nullptr : &it->second;
  };
  auto folio_tickets =
      tickets_by_id(conn,
                    // The folios lead: each looks its ticket up once.
                    "SELECT hf.folio_id, hf.ticket_record_id FROM hotel_folios hf CROSS JOIN archive_tickets at ON "
                    "at.ticket_record_id = hf.ticket_record_id WHERE hf.deleted_at IS NULL AND at.deleted_at IS NULL");
  if (!folio_tickets) return std::unexpected(folio_tickets.error());

  // Which clusters each live stay belongs to.
  std::unordered_map<std::string, ClusterSet> stay_clusters;
  if (!stays.empty()) {
    std::unordered_map<std::string_view, std::size_t> index_of;
    for (std::size_t c = 0; c < clusters.size(); ++c) index_of.emplace(clusters[c].cluster_id, c);
    auto r = each_row(conn, "SELECT rowid, source_id FROM dwd_trip_activity WHERE activity_type = 'hotel_stay'",
                      [&](const Statement& st) {
                        auto link = activity_links.find(st.column_int64(0).value_or(0));
                        if (link == activity_links.end()) return;
                        auto cluster = index_of.find(*link->second);
                        auto source = st.column_text(1);
                        if (cluster != index_of.end() && source)
                          stay_clusters[plan::stay_id_from_source_id(source).value_or(*source)].insert(cluster->second);
                      });
    if (!r) return std::unexpected(r.error());
  }
  for (const auto& s : stays) {
    auto& belongs = stay_clusters[s.id];
    if (const ClusterSet* c = clusters_of(s.id)) belongs.insert(c->begin(), c->end());
    for (const auto& folio : s.folios)
      if (auto f = folio_tickets->find(folio); f != folio_tickets->end())
        for (const auto& t : f->second)
          if (const ClusterSet* c = clusters_of(t)) belongs.insert(c->begin(), c->end());
  }

  auto hotel_tickets = tickets_by_id(conn,
                                     "SELECT hi.invoice_id, hi.ticket_record_id FROM hotel_invoices hi JOIN "
                                     "archive_tickets at ON at.ticket_record_id = hi.ticket_record_id WHERE "
                                     "hi.deleted_at IS NULL AND at.deleted_at IS NULL");
  if (!hotel_tickets) return std::unexpected(hotel_tickets.error());

  // Candidates in reading order: ticket -> the clusters it qualifies for, with a date per cluster.
  struct Candidate {
    std::string ticket;
    std::map<std::size_t, std::string> dates;
  };
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, std::size_t> candidate_of;
  // `extends`: the document may end the cluster on its own later day.
  auto qualify = [&](const std::string& ticket, std::size_t cluster, const std::optional<std::string>& day,
                     bool extends = false) {
    auto [it, fresh] = candidate_of.emplace(ticket, candidates.size());
    if (fresh) candidates.push_back({ticket, {}});
    const StoredCluster& c = clusters[cluster];
    // The link's own day, kept inside the cluster's dates.
    std::string date = day.value_or(c.start_date);
    if (date < c.start_date) date = c.start_date;
    if (date > c.end_date && !extends) date = c.end_date;
    candidates[it->second].dates.emplace(cluster, std::move(date));
  };
  // The clusters by start date, with the latest end among each one and
  // those before it: the clusters holding a day are found walking back from
  // the last one starting by then, while some cluster that far back ends on
  // the day or later.
  std::vector<std::size_t> by_start(clusters.size());
  for (std::size_t c = 0; c < clusters.size(); ++c) by_start[c] = c;
  std::ranges::stable_sort(by_start, {}, [&](std::size_t c) -> const std::string& { return clusters[c].start_date; });
  std::vector<std::string_view> latest_end(by_start.size());
  for (std::size_t k = 0; k < by_start.size(); ++k)
    latest_end[k] = std::max(k ? latest_end[k - 1] : std::string_view(), std::string_view(clusters[by_start[k]].end_date));
  // Hands `take` each cluster whose dates hold `day`.
  auto each_cluster_holding = [&](const std::string& day, auto&& take) {
    auto first_after = std::ranges::upper_bound(by_start, day, {}, [&](std::size_t c) -> const std::string& {
      return clusters[c].start_date;
    });
    for (auto k = static_cast<std::size_t>(first_after - by_start.begin()); k-- > 0 && latest_end[k] >= day;)
      if (day <= clusters[by_start[k]].end_date) take(by_start[k]);
  };
  // Hands `take` the clusters a document of `day` without a time belongs to
  // among those holding that day: each of them when one holds it; on a day
  // two share, the one of a city of `cities` (a ride's two ends, a hotel's
  // city), or the one starting that day when it names no city. `cities`
  // is read only on such a day.
  std::vector<std::size_t> holding;
  auto each_cluster_of_day = [&](const std::string& day, auto&& cities, auto&& take) {
    holding.clear();
    each_cluster_holding(day, [&](std::size_t c) { holding.push_back(c); });
    if (holding.size() > 1) {
      const std::vector<std::string> named = cities();
      std::erase_if(holding, [&](std::size_t c) {
        if (named.empty()) return clusters[c].start_date != day;
        return std::ranges::none_of(named, [&](const std::string& city) {
          return std::ranges::any_of(clusters[c].cities,
                                     [&](const std::string& have) { return trip_cluster::is_same_city(city, have); });
        });
      });
    }
    for (std::size_t c : holding) take(c);
  };
  auto city_list = [](const std::optional<std::string>& city) {
    return [&city] {
      return city && !city->empty() ? std::vector<std::string>{*city} : std::vector<std::string>{};
    };
  };
  for (const auto& s : stays) {
    ClusterSet& belongs = stay_clusters[s.id];
    // A day room has no night to link it: it belongs to the trip whose days
    // hold its day, and its folio is a member there as its invoices are.
    if (belongs.empty() && s.no_night()) {
      each_cluster_of_day(*s.check_in, city_list(s.city), [&](std::size_t c) { belongs.insert(c); });
      for (const auto& folio : s.folios)
        if (auto f = folio_tickets->find(folio); f != folio_tickets->end())
          for (const auto& t : f->second)
            for (std::size_t c : belongs) qualify(t, c, s.check_in);
    }
    if (belongs.empty()) continue;
    for (const auto& invoice : s.invoices)
      if (auto h = hotel_tickets->find(invoice); h != hotel_tickets->end())
        for (const auto& t : h->second)
          for (std::size_t c : belongs) qualify(t, c, s.check_in);
  }
  for (const auto& u : unlisted) {
    auto h = hotel_tickets->find(u.invoice_id);
    if (h == hotel_tickets->end()) continue;
    if (u.stay) {
      const plan::WarehouseStay& s = book.stays[*u.stay];
      auto belongs = stay_clusters.find(s.stay_id);
      if (belongs == stay_clusters.end()) continue;
      for (const auto& t : h->second)
        for (std::size_t c : belongs->second) qualify(t, c, s.check_in);
      continue;
    }
    if (!u.date) continue;
    const std::string& day = *u.date;
    auto in_hotel_city = [&](std::size_t c) {
      return !u.city || std::ranges::any_of(clusters[c].cities, [&](const std::string& city) {
        return trip_cluster::is_same_city(*u.city, city);
      });
    };
    bool held = false;
    each_cluster_of_day(day, city_list(u.city), [&](std::size_t c) {
      if (!in_hotel_city(c)) return;
      held = true;
      for (const auto& t : h->second) qualify(t, c, day);
    });
    // Hotels date their invoice at check-out, the day after the last one a
    // trip by car holds: the trip of the hotel's city that ended the day
    // before takes it and ends on its day.
    const auto number = db::etl::parse_iso_day(day);
    if (held || !u.city || !number) continue;
    const std::string before = db::etl::format_iso_day(*number - 1);
    each_cluster_holding(before, [&](std::size_t c) {
      if (clusters[c].end_date == before && in_hotel_city(c))
        for (const auto& t : h->second) qualify(t, c, day, true);
    });
  }
  for (const auto& ride : rides) {
    if (ride.itinerary) {
      if (const ClusterSet* of = clusters_of(*ride.itinerary))
        for (std::size_t c : *of) qualify(ride.ticket, c, ride.day);
      continue;
    }
    auto ends = [&] {
      const auto read = city_mapping::ride_cities(ride.departure, ride.destination, std::nullopt);
      std::vector<std::string> out;
      for (const std::string* c : {&read.start, &read.end})
        if (!c->empty()) out.push_back(*c);
      return out;
    };
    each_cluster_of_day(ride.day, ends, [&](std::size_t c) {
      if (!ride.bare || ride.day == clusters[c].start_date || ride.day == clusters[c].end_date)
        qualify(ride.ticket, c, ride.day);
    });
  }

  std::vector<LinkedInvoice> out;
  for (auto& cand : candidates) {
    if (cand.dates.size() != 1 || clusters_of(cand.ticket)) continue;
    auto& [cluster, date] = *cand.dates.begin();
    out.push_back({cluster, std::move(cand.ticket), std::move(date)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.cluster < b.cluster; });
  return out;
}

}  // namespace kvr::ai::trip_cluster
