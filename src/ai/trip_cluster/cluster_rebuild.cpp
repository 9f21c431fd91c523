#include "ai/trip_cluster/cluster_rebuild.h"

#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_cluster_details.h"
#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/cluster_sync.h"
#include "ai/trip_cluster/day_chain.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/linked_invoices.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "ai/trip_cluster/trip_detection.h"
#include "archive_record_service/id_list.h"
#include "city_mapping/airports.h"
#include "city_mapping/stations.h"
#include "db/etl/etl_values.h"
#include "db/rows.h"
#include "util/crypto.h"
#include "util/utf8.h"
#include "util/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace kvr::ai::trip_cluster {
namespace {

using util::sqlite::Connection;
using util::text::trim;

bool present(const OptText& v) { return v && !trim(*v).empty(); }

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
  std::vector<const TripActivity*> transport, others;
  for (const auto& a : acts) {
    if (is_transport_activity(a)) transport.push_back(&a);
    if (!is_stay_activity(a)) others.push_back(&a);
  }
  const bool legs = transport.size() >= 2;
  const std::vector<const TripActivity*>& ends = legs ? transport : others;
  std::optional<std::string> origin = home;
  if (!ends.empty()) {
    const OptText& s = ends.front()->start_city;
    const OptText& e = ends.back()->end_city;
    if (present(s) && present(e) && is_same_city(trim(*s), trim(*e))) origin = normalize_place_to_city(trim(*s));
  }
  if (legs) return origin;
  // Without two legs the ends are rides or meals, which start and end in the
  // city the traveller went to: they name the origin only when that city is
  // home. And a city the trip stayed in is where the traveller went, even
  // when it is the home city.
  if (origin && !(home && is_same_city(*origin, trim(*home)))) origin = home;
  auto stayed_in = [&](const std::string& city) {
    for (const auto& a : acts)
      if (is_stay_activity(a))
        for (const OptText* p : {&a.city, &a.start_city, &a.end_city})
          if (present(*p) && is_same_city(normalize_place_to_city(trim(**p)), city)) return true;
    return false;
  };
  if (origin && stayed_in(*origin)) origin.reset();
  return origin;
}

// The day a trip ends: its last activity's, or the day its last hotel night
// ends when no leg or ride brought the traveller home (a trip by car ends on
// the check-out day, which has no night of its own).
std::string trip_end_date(const std::vector<TripActivity>& acts, const std::optional<std::string>& home) {
  std::string end = acts.back().date;
  std::optional<std::string> last_night;
  for (const auto& a : acts) {
    const bool leg = is_transport_activity(a) || is_ride_itinerary_type(trim(a.ticket_type));
    if (leg && home && present(a.end_city) && is_same_city(*a.end_city, *home)) return end;
    if (a.ticket_type == "hotel_stay" && (!last_night || a.date > *last_night)) last_night = a.date;
  }
  if (!last_night) return end;
  const auto night = db::etl::parse_iso_day(*last_night);
  if (!night) return end;
  std::string out = db::etl::format_iso_day(*night + 1);
  return out > end ? out : end;
}

// The cities a trip's name and city list hold, in the order its activities
// name them: the ends of its legs and the cities of its stays, meals and
// rides. Never the origin, nor the home city but where the trip stayed. A
// leg's city where the trip spends no time (no stay, meal or ride there but
// the ride to or from a leg: a ride's end in a city a leg of its day leaves
// from or reaches) is left out on the home side (the first leg's start when
// it leads away, the last leg's end that a ride home leaves from: home 苏州
// flying from 上海虹桥),
// and so is a prefecture
// whose airport lies in a county-level city the trip spends its time in
// (泉州晋江国际机场 and a stay in 晋江), and a city the traveller only changes
// trains or planes in on the home side (天津 -> 北京南 -> 首都机场 -> 广州).
std::vector<std::string> destinations(const std::vector<TripActivity>& acts, const std::optional<std::string>& origin,
                                      const std::optional<std::string>& home) {
  // Each activity's places in the order the name takes them, each read once;
  // "" where a place is missing or names nothing.
  struct Places {
    std::array<std::string, 3> city;
    std::size_t n = 0;
    std::string start, end;  // of a leg or a ride
  };
  auto city_of = [](const OptText& p) { return p && !trim(*p).empty() ? normalize_place_to_city(*p) : std::string(); };
  std::vector<Places> places(acts.size());
  for (std::size_t i = 0; i < acts.size(); ++i) {
    const TripActivity& a = acts[i];
    Places& p = places[i];
    auto take = [&](std::initializer_list<const OptText*> list) {
      for (const OptText* t : list) p.city[p.n++] = city_of(*t);
    };
    if (is_transport_activity(a)) {
      take({&a.start_city, &a.end_city});
      p.start = p.city[0], p.end = p.city[1];
    } else if (is_hotel_type(a.ticket_type)) {
      take({&a.city, &a.end_city, &a.start_city});
    } else if (is_ride_itinerary_type(trim(a.ticket_type))) {
      take({&a.end_city, &a.start_city});
      p.start = p.city[1], p.end = p.city[0];
    } else {
      take({&a.end_city, &a.city});
    }
  }
  auto cities = [&](std::size_t i) { return std::span<const std::string>(places[i].city.data(), places[i].n); };

  // A city the trip stayed in is where the traveller went, even when it was
  // taken for home (trip_origin leaves it out of the origin alike).
  std::unordered_set<std::string> stayed;
  for (const auto& a : acts)
    if (is_stay_activity(a))
      for (const OptText* p : {&a.city, &a.start_city, &a.end_city}) stayed.insert(city_of(*p));
  auto excluded = [&](const std::string& city) {
    return city.empty() || (origin && is_same_city(city, *origin)) ||
           (home && is_same_city(city, *home) && !stayed.contains(city));
  };

  // The cities each day's legs leave from or reach, the home side's, and
  // those where the trip spends time.
  std::unordered_map<std::string, std::unordered_set<std::string>> leg_cities;
  std::unordered_set<std::string> home_side, spent;
  std::optional<std::size_t> first_leg, last_leg;
  for (std::size_t i = 0; i < acts.size(); ++i)
    if (is_transport_activity(acts[i])) {
      if (!first_leg) first_leg = i;
      last_leg = i;
      for (const std::string& city : cities(i)) leg_cities[acts[i].date].insert(city);
    }
  // The first leg leaves from the home side unless it is the way home (a
  // trip out by ride and back by train starts its legs at the far end).
  if (first_leg && !excluded(places[*first_leg].end)) home_side.insert(places[*first_leg].start);
  // The last leg reaches the home side when a ride that day goes from its
  // end home (上海虹桥 -> 苏州); a one-way trip's last leg reaches its far end.
  const std::string last_end = last_leg ? places[*last_leg].end : std::string();
  for (std::size_t i = 0; i < acts.size(); ++i) {
    const TripActivity& a = acts[i];
    if (is_transport_activity(a)) continue;
    const bool ride = is_ride_itinerary_type(trim(a.ticket_type));
    const auto day = leg_cities.find(a.date);
    for (const std::string& city : cities(i))
      if (!(ride && day != leg_cities.end() && day->second.contains(city))) spent.insert(city);
    if (ride && last_leg && a.date == acts[*last_leg].date && !excluded(last_end) && places[i].start == last_end &&
        excluded(places[i].end))
      home_side.insert(last_end);
  }
  // A city the traveller only changes in on the home side: reached by one leg
  // and left the same day by the next, which leads on rather than back (天津 ->
  // 北京南, 首都 -> 广州), out from the first leg and back from the last, with
  // nothing else there but rides between its stations and airports. A ride to
  // an office, a meal or a stay there makes it a place of the trip.
  std::vector<std::size_t> legs;
  for (std::size_t i = 0; i < acts.size(); ++i)
    if (is_transport_activity(acts[i])) legs.push_back(i);
  std::unordered_map<std::string, std::unordered_set<std::string>> change_days;  // city -> days
  std::unordered_set<std::size_t> change_legs;
  auto change = [&](std::size_t in, std::size_t out) {
    const std::string& city = places[in].end;
    if (city.empty() || city != places[out].start || acts[in].date != acts[out].date) return false;
    if (places[in].start == places[out].end) return false;  // there and back: the far end
    change_days[city].insert(acts[in].date);
    change_legs.insert(in);
    change_legs.insert(out);
    return true;
  };
  for (std::size_t k = 0; k + 1 < legs.size() && change(legs[k], legs[k + 1]); ++k) {
  }
  for (std::size_t k = legs.size(); k >= 2 && change(legs[k - 2], legs[k - 1]); --k) {
  }
  std::unordered_set<std::string> changed_in;
  for (const auto& [city, days] : change_days) {
    bool only_changes = true;
    for (std::size_t i = 0; i < acts.size() && only_changes; ++i) {
      const auto here = cities(i);
      if (std::find(here.begin(), here.end(), city) == here.end() || change_legs.contains(i)) continue;
      const TripActivity& a = acts[i];
      only_changes = is_ride_itinerary_type(trim(a.ticket_type)) && days.contains(a.date) &&
                     places[i].start == city && places[i].end == city && present(a.start_place) &&
                     present(a.end_place) && city_mapping::names_station_or_airport(*a.start_place, city) &&
                     city_mapping::names_station_or_airport(*a.end_place, city);
    }
    if (only_changes) changed_in.insert(city);
  }
  auto passed_through = [&](const std::string& city) {
    if (changed_in.contains(city)) return true;
    if (spent.contains(city)) return false;
    if (home_side.contains(city)) return true;
    const auto county = city_mapping::airport_county_city(city);
    return county && spent.contains(std::string(*county));
  };

  auto named = [&] {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < acts.size(); ++i)
      for (const std::string& city : cities(i))
        if (!excluded(city) && !passed_through(city) && seen.insert(city).second) out.push_back(city);
    return out;
  };
  std::vector<std::string> out = named();
  // A round of changes on one day with nothing else (上海 -> 苏州 -> 杭州 ->
  // 上海 by train) has no far end to name but the cities it changed in.
  if (out.empty() && !changed_in.empty()) {
    changed_in.clear();
    out = named();
  }
  return out;
}

// The activities less the tickets of a leg another one stands for
// (leg_hosts), or nothing when there are none.
std::vector<TripActivity> without_leg_companions(const std::vector<TripActivity>& acts) {
  std::vector<const TripActivity*> view;
  view.reserve(acts.size());
  for (const auto& a : acts) view.push_back(&a);
  const auto hosts = leg_hosts(view);
  std::vector<TripActivity> out;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (hosts[i] != i) {
      for (std::size_t j = 0; j < acts.size(); ++j)
        if (hosts[j] == j) out.push_back(acts[j]);
      break;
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

// The ticket ids of a warehouse activity: the elements of its JSON list, or
// the whole text when it is not a list of strings.
std::vector<std::string> activity_ticket_ids(const std::string& ids) {
  auto list = ticket_id_list(ids);
  if (!list) return {ids};
  return std::move(*list);
}

// The "hotel_stay" warehouse rows that are not assigned yet, held once for a
// whole rebuild so that each cluster's attachment looks only at its own
// tickets, stays and dates instead of scanning the table again.
class StayAttacher {
 public:
  // With `deferred`, assignments are only recorded (see assignments()) and
  // the caller writes them together with its own warehouse links.
  static std::expected<StayAttacher, std::string> load(Connection& conn, bool deferred) {
    StayAttacher a;
    a.deferred_ = deferred;
    // A rebuild clears every back-link it does not write (its old values are
    // still stored until then), so every stay row is unassigned to it.
    auto st = conn.prepare(deferred ? "SELECT activity_row_id, ticket_record_ids, source_id, activity_date, start_city, "
                                      "rowid FROM dwd_trip_activity WHERE activity_type = 'hotel_stay'"
                                    : "SELECT activity_row_id, ticket_record_ids, source_id, activity_date, start_city, "
                                      "rowid FROM dwd_trip_activity WHERE activity_type = 'hotel_stay' AND "
                                      "(cluster_id IS NULL OR cluster_id = '')");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      Row r;
      auto id = db::read_required_text(*st, 0);
      auto ids = db::read_optional_text(*st, 1);
      auto source = db::read_optional_text(*st, 2);
      auto date = db::read_optional_text(*st, 3);
      auto city = db::read_optional_text(*st, 4);
      if (!id) return std::unexpected(id.error());
      if (!ids) return std::unexpected(ids.error());
      if (!source) return std::unexpected(source.error());
      if (!date) return std::unexpected(date.error());
      if (!city) return std::unexpected(city.error());
      r.row_id = std::move(*id);
      r.rowid = st->column_int64(5).value_or(0);
      r.source_id = source->value_or("");
      r.date = std::move(*date);
      r.start_city = std::move(*city);
      const std::size_t index = a.rows_.size();
      if (*ids)
        for (auto& t : activity_ticket_ids(**ids)) a.by_ticket_[t].push_back(index);
      a.rows_.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < a.rows_.size(); ++i) {
      if (a.rows_[i].date) a.by_date_.emplace(*a.rows_[i].date, i);
      // A night row is its stay's by the stay's whole id, as the readers
      // take it: stay "s-1" has no night of stay "s-12".
      const auto& source = a.rows_[i].source_id;
      a.by_source_.emplace_back(plan::stay_id_from_source_id(source).value_or(source), i);
    }
    std::sort(a.by_source_.begin(), a.by_source_.end());
    if (deferred) {
      // Tickets with a train or flight fact: a cluster none of whose tickets
      // is one has no travel legs, and its leg query can be left out.
      auto f = conn.prepare("SELECT ticket_record_id FROM dwd_ticket_fact WHERE line_type IN ('train', 'flight')");
      if (!f) return std::unexpected(f.error());
      a.leg_tickets_.emplace();
      while (true) {
        auto has = f->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) break;
        if (auto t = f->column_text(0)) a.leg_tickets_->insert(std::move(*t));
      }
    }
    // Only tickets with a hotel invoice or folio row can reach a stay.
    for (auto [sql, out] : {std::pair{"SELECT ticket_record_id, invoice_id FROM hotel_invoices", &a.invoices_of_ticket_},
                            {"SELECT ticket_record_id, folio_id FROM hotel_folios", &a.folios_of_ticket_}}) {
      auto t = conn.prepare(sql);
      if (!t) return std::unexpected(t.error());
      while (true) {
        auto has = t->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) break;
        if (t->column_type(0) != SQLITE_TEXT) continue;
        auto& ids = (*out)[t->column_text_or_empty(0)];
        if (auto id = t->column_text(1)) ids.push_back(std::move(*id));
      }
    }
    return a;
  }

  // The dates and city text the caller has just stored for a new cluster.
  struct KnownCluster {
    const std::string& start_date;
    const std::string& end_date;
    const OptText& city_name;
  };

  // `tickets`: the cluster's warehouse-linked tickets when the caller knows
  // them (then exactly its dwd_cluster_ticket rows); otherwise they are read
  // from dwd_cluster_ticket. `known`: the cluster's stored values, which are
  // then not read back.
  std::expected<std::uint64_t, std::string> attach(Connection& conn, const std::string& cluster_id,
                                                   const std::vector<std::string>* tickets = nullptr,
                                                   const KnownCluster* known = nullptr);

  // (rowid, cluster id) of every row assigned in deferred mode, in assignment order.
  const std::vector<std::pair<std::int64_t, std::string>>& assignments() const { return assignments_; }

 private:
  struct Row {
    std::string row_id;
    std::int64_t rowid = 0;
    std::string source_id;
    OptText date;
    OptText start_city;
    bool assigned = false;
  };
  std::expected<bool, std::string> assign(Connection& conn, const std::string& cluster_id, std::size_t i);
  std::expected<std::vector<std::string>, std::string> linked_stays(Connection& conn,
                                                                    const std::vector<std::string>& tickets);
  std::expected<void, std::string> load_stay_lists(Connection& conn);

  // Each statement is prepared once per attacher and reset for every use.
  std::expected<util::sqlite::Statement*, std::string> cached(Connection& conn, int slot, std::string_view sql) {
    auto& st = statements_[slot];
    if (!st) {
      auto p = conn.prepare(sql);
      if (!p) return std::unexpected(p.error());
      st = std::move(*p);
    }
    st->reset();
    return &*st;
  }

  bool deferred_ = false;
  std::vector<Row> rows_;
  std::optional<util::sqlite::Statement> statements_[8];
  std::unordered_map<std::string, std::vector<std::size_t>> by_ticket_;
  std::multimap<std::string, std::size_t> by_date_;
  std::vector<std::pair<std::string, std::size_t>> by_source_;  // (stay id, row), sorted: a stay's rows are one run
  // ticket -> its hotel invoice (folio) ids.
  std::unordered_map<std::string, std::vector<std::string>> invoices_of_ticket_, folios_of_ticket_;
  // invoice (folio) id -> the live stays whose list holds it as a whole
  // item; read on first use, as most clusters reach no stay this way.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> stays_of_invoice_, stays_of_folio_;
  std::vector<std::pair<std::int64_t, std::string>> assignments_;
  std::optional<std::unordered_set<std::string>> leg_tickets_;  // deferred mode only
};

std::expected<bool, std::string> StayAttacher::assign(Connection& conn, const std::string& cluster_id, std::size_t i) {
  if (rows_[i].assigned) return false;
  if (deferred_) {
    rows_[i].assigned = true;
    assignments_.emplace_back(rows_[i].rowid, cluster_id);
    return true;
  }
  auto st = cached(conn, 0, "UPDATE dwd_trip_activity SET cluster_id = ?1 WHERE activity_row_id = ?2");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(cluster_id, rows_[i].row_id); !b) return std::unexpected(b.error());
  if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  rows_[i].assigned = true;
  return conn.changes() > 0;
}

// The live stays by the ids of their invoice and folio lists. A list is
// comma-separated text read item by item: an id matches only a whole item,
// byte for byte, so "ab" is not found in "xaby" and "%" or "_" are plain text.
std::expected<void, std::string> StayAttacher::load_stay_lists(Connection& conn) {
  stays_of_invoice_.emplace();
  stays_of_folio_.emplace();
  auto st = conn.prepare(
      "SELECT stay_id, related_invoice_ids, related_folio_ids FROM hotel_stays WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto stay = st->column_text(0);
    if (!stay) continue;
    for (auto [col, out] : {std::pair{1, &*stays_of_invoice_}, {2, &*stays_of_folio_}})
      for (auto& id : archive_record_service::split_id_list(st->column_text(col))) {
        auto& stays = (*out)[std::move(id)];
        if (stays.empty() || stays.back() != *stay) stays.push_back(*stay);
      }
  }
  return {};
}

// Live stays that list a hotel invoice or folio of one of the tickets.
std::expected<std::vector<std::string>, std::string> StayAttacher::linked_stays(
    Connection& conn, const std::vector<std::string>& tickets) {
  std::vector<std::string> stays;
  for (const auto& t : tickets) {
    for (bool invoices : {true, false}) {
      const auto& by_ticket = invoices ? invoices_of_ticket_ : folios_of_ticket_;
      auto ids = by_ticket.find(t);
      if (ids == by_ticket.end()) continue;
      if (!stays_of_invoice_)
        if (auto r = load_stay_lists(conn); !r) {
          stays_of_invoice_.reset();
          stays_of_folio_.reset();
          return std::unexpected(r.error());
        }
      const auto& by_id = invoices ? *stays_of_invoice_ : *stays_of_folio_;
      for (const auto& id : ids->second)
        if (auto it = by_id.find(id); it != by_id.end()) stays.insert(stays.end(), it->second.begin(), it->second.end());
    }
  }
  return stays;
}

std::expected<std::uint64_t, std::string> StayAttacher::attach(Connection& conn, const std::string& id,
                                                                const std::vector<std::string>* known_tickets,
                                                                const KnownCluster* known) {
  // First pass: stays that share a ticket with the cluster or belong to a
  // hotel stay of one of its hotel tickets.
  std::vector<std::string> read_tickets;
  if (!known_tickets) {
    auto st = cached(conn, 3, "SELECT ticket_record_id FROM dwd_cluster_ticket WHERE cluster_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind(1, id); !b) return std::unexpected(b.error());
    while (true) {
      auto has = (*st)->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      if (auto t = (*st)->column_text(0)) read_tickets.push_back(*t);
    }
  }
  const std::vector<std::string>& tickets = known_tickets ? *known_tickets : read_tickets;
  std::uint64_t first_pass = 0;
  for (const auto& t : tickets)
    if (auto it = by_ticket_.find(t); it != by_ticket_.end())
      for (std::size_t i : it->second) {
        auto a = assign(conn, id, i);
        if (!a) return std::unexpected(a.error());
        first_pass += *a;
      }
  auto stays = linked_stays(conn, tickets);
  if (!stays) return std::unexpected(stays.error());
  for (const auto& stay : *stays)
    for (auto it = std::lower_bound(by_source_.begin(), by_source_.end(), std::pair<std::string, std::size_t>(stay, 0));
         it != by_source_.end() && it->first == stay; ++it)
      if (!rows_[it->second].assigned) {
        auto a = assign(conn, id, it->second);
        if (!a) return std::unexpected(a.error());
        first_pass += *a;
      }

  // Date range: the cluster's own dates, else those of its warehouse rows.
  std::expected<std::optional<TripClusterRecord>, std::string> cluster = std::nullopt;
  if (known) {
    // The values just written, as reading the row back would give them.
    TripClusterRecord r;
    r.start_date = known->start_date;
    r.end_date = known->end_date;
    r.city_name = known->city_name;
    cluster = std::move(r);
  } else {
    auto st = cached(conn, 4, "SELECT * FROM trip_clusters\n             WHERE cluster_id = ?1 AND deleted_at IS NULL");
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind(1, id); !b) return std::unexpected(b.error());
    auto has = (*st)->step();
    if (!has) return std::unexpected(has.error());
    if (*has) {
      auto rec = map_trip_cluster_row(**st);
      if (!rec) return std::unexpected(rec.error());
      cluster = std::move(*rec);
    }
  }
  std::string range_start, range_end;
  if (*cluster && present((*cluster)->start_date) && present((*cluster)->end_date)) {
    range_start = *(*cluster)->start_date;
    range_end = *(*cluster)->end_date;
  } else {
    auto st = cached(conn, 5,
        "SELECT MIN(cluster_start_date), MAX(cluster_end_date)\n                   FROM dwd_cluster_ticket\n     "
        "              WHERE cluster_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind(1, id); !b) return std::unexpected(b.error());
    auto has = (*st)->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return first_pass;
    auto lo = db::read_optional_text(**st, 0);
    auto hi = db::read_optional_text(**st, 1);
    if (!lo) return std::unexpected(lo.error());
    if (!hi) return std::unexpected(hi.error());
    if (!*lo || !*hi || (*lo)->empty() || (*hi)->empty()) return first_pass;
    range_start = **lo;
    range_end = **hi;
  }

  // Destination cities from the cluster's train and flight legs, else its city text.
  std::vector<std::pair<OptText, OptText>> legs;
  const bool may_have_legs = !known_tickets || !leg_tickets_ ||
                             std::any_of(known_tickets->begin(), known_tickets->end(),
                                         [&](const std::string& t) { return leg_tickets_->contains(t); });
  if (may_have_legs) {
    auto st = cached(conn, 6,
        // From the cluster's few rows to their facts (CROSS JOIN keeps that
        // order: the planner would otherwise walk every train and flight fact
        // per cluster). Equal dates keep the order of a line-type walk.
        "SELECT tf.origin_city, tf.dest_city FROM dwd_cluster_ticket ct CROSS JOIN dwd_ticket_fact tf "
        "ON ct.ticket_record_id = tf.ticket_record_id WHERE ct.cluster_id = ?1 "
        "AND tf.line_type IN ('train', 'flight') "
        "ORDER BY tf.biz_start_date ASC, tf.biz_end_date ASC, tf.line_type ASC, tf.rowid ASC");
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind(1, id); !b) return std::unexpected(b.error());
    while (true) {
      auto has = (*st)->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto o = db::read_optional_text(**st, 0);
      auto d = db::read_optional_text(**st, 1);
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
  if (cities.empty() && *cluster && (*cluster)->city_name)
    for (std::string_view part : util::text::split(*(*cluster)->city_name, "、")) add_city(normalize_place_to_city(part));

  std::uint64_t second_pass = 0;
  if (cities.empty()) return first_pass;
  for (auto it = by_date_.lower_bound(range_start); it != by_date_.end() && it->first <= range_end; ++it) {
    const Row& r = rows_[it->second];
    if (r.assigned || !present(r.start_city)) continue;
    const bool match = std::any_of(cities.begin(), cities.end(), [&](const auto& c) { return is_same_city(*r.start_city, c); });
    if (!match) continue;
    auto a = assign(conn, id, it->second);
    if (!a) return std::unexpected(a.error());
    second_pass += *a;
  }
  return first_pass + second_pass;
}

// The prepared link statements of one rebuild.
struct LinkStatements {
  util::sqlite::Statement cluster, cluster_ticket, cluster_ticket_replace, dwd_ticket, ticket_exists;
  // The clusters are new, so a link row can only meet an earlier one of the
  // same rebuild (a ticket twice in one trip). A plain insert is several times
  // cheaper than INSERT OR REPLACE under foreign keys; the replacing form
  // runs only when the plain one meets such a row.
  bool check_parent = false;
  // The archive tickets the user deleted: their membership stays, but the
  // warehouse rows are only those of live tickets, as the refresh's refill
  // writes them (a stay's night may still list a deleted folio's ticket).
  std::unordered_set<std::string> deleted_tickets;
  static std::expected<LinkStatements, std::string> prepare(Connection& conn) {
    auto c = conn.prepare(
        "INSERT INTO trip_clusters (\n                cluster_id, cluster_name, start_date, end_date,\n         "
        "       city_name, total_tickets, total_amount, summary_text, summary_embedding\n            ) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!c) return std::unexpected(c.error());
    auto a = conn.prepare("INSERT INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES (?1, ?2, ?3)");
    if (!a) return std::unexpected(a.error());
    auto ar = conn.prepare(
        "INSERT OR REPLACE INTO cluster_tickets (cluster_id, ticket_record_id, ticket_date) VALUES (?1, ?2, ?3)");
    if (!ar) return std::unexpected(ar.error());
    auto b = conn.prepare(
        "INSERT OR REPLACE INTO dwd_cluster_ticket (cluster_id, ticket_record_id, ticket_date, cluster_start_date, "
        "cluster_end_date, cluster_city) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!b) return std::unexpected(b.error());
    auto e = conn.prepare("SELECT 1 FROM archive_tickets WHERE ticket_record_id = ?1");
    if (!e) return std::unexpected(e.error());
    LinkStatements s{std::move(*c), std::move(*a), std::move(*ar), std::move(*b), std::move(*e)};
    auto gone = conn.prepare("SELECT ticket_record_id FROM archive_tickets WHERE deleted_at IS NOT NULL");
    if (!gone) return std::unexpected(gone.error());
    for (;;) {
      auto has = gone->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      if (auto id = gone->column_text(0)) s.deleted_tickets.insert(std::move(*id));
    }
    // With immediate foreign keys a ticket without an archive row fails its
    // insert; asking first is much cheaper than a failed statement.
    auto fk = conn.query_int64("PRAGMA foreign_keys");
    auto deferred = conn.query_int64("PRAGMA defer_foreign_keys");
    s.check_parent = fk && deferred && fk->value_or(0) == 1 && deferred->value_or(1) == 0;
    return s;
  }
  // False when a foreign-key check would refuse the ticket's link row.
  bool has_parent(const std::string& ticket_record_id) {
    if (!check_parent) return true;
    ticket_exists.reset();
    if (!ticket_exists.bind(1, ticket_record_id)) return true;  // the insert then reports for itself
    auto row = ticket_exists.step();
    return !row || *row;
  }
  bool insert_cluster_ticket(const std::string& cluster_id, const TripActivity& a) {
    cluster_ticket.reset();
    if (!cluster_ticket.bind_all(cluster_id, a.ticket_record_id, a.date)) return false;
    if (cluster_ticket.run()) return true;
    if (sqlite3_extended_errcode(sqlite3_db_handle(cluster_ticket.raw())) != SQLITE_CONSTRAINT_PRIMARYKEY) return false;
    cluster_ticket.reset();
    cluster_ticket_replace.reset();
    return cluster_ticket_replace.bind_all(cluster_id, a.ticket_record_id, a.date) && cluster_ticket_replace.run();
  }
  // The link rows of one activity; a failure skips the rest of them. True
  // when the warehouse row was written, or is not due for a deleted ticket
  // (the activity may then be back-linked).
  bool link(const std::string& cluster_id, const TripActivity& a, const std::string& start_date,
            const std::string& end_date, const OptText& city_text) {
    if (!has_parent(a.ticket_record_id) || !insert_cluster_ticket(cluster_id, a)) return false;
    if (deleted_tickets.contains(a.ticket_record_id)) return true;
    // The warehouse row carries the cluster's own dates and city at once, so
    // readers of dwd_cluster_ticket need not wait for the next refresh.
    dwd_ticket.reset();
    return dwd_ticket.bind_all(cluster_id, a.ticket_record_id, a.date, start_date, end_date, city_text) &&
           dwd_ticket.run();
  }
};

// The activities' cluster links of one rebuild (warehouse rowid -> cluster
// id): every warehouse activity whose ticket list names a linked ticket
// points at that ticket's cluster (the last cluster wins, as the links were
// made); a hotel stay attached to a cluster and named by no linked ticket
// points at that cluster.
std::expected<std::map<std::int64_t, const std::string*>, std::string> activity_links(
    Connection& conn, const std::unordered_map<std::string, std::pair<std::size_t, std::string>>& cluster_of,
    const std::vector<std::pair<std::int64_t, std::string>>& attached) {
  std::map<std::int64_t, const std::string*> links;
  for (const auto& [rowid, cluster] : attached) links[rowid] = &cluster;
  if (!cluster_of.empty()) {
    auto st = conn.prepare(
        "SELECT rowid, activity_row_id, ticket_record_ids FROM dwd_trip_activity WHERE ticket_record_ids IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      // Rows are matched by their text id: one without one is never linked.
      if (st->column_type(1) != SQLITE_TEXT) continue;
      auto ids = st->column_text(2);
      if (!ids) continue;
      const std::pair<std::size_t, std::string>* best = nullptr;
      for (const auto& t : activity_ticket_ids(*ids))
        if (auto it = cluster_of.find(t); it != cluster_of.end() && (!best || it->second.first > best->first))
          best = &it->second;
      if (best) links[st->column_int64(0).value_or(0)] = &best->second;
    }
  }
  return links;
}

constexpr std::string_view kClearStaleBackLinks =
    "UPDATE dwd_trip_activity SET cluster_id = NULL WHERE cluster_id IS NOT NULL AND cluster_id NOT IN (SELECT "
    "cluster_id FROM trip_clusters WHERE deleted_at IS NULL AND cluster_id IS NOT NULL)";

// The rowids of the activities with a back-link before the rebuild, sorted.
std::expected<std::vector<std::int64_t>, std::string> linked_activity_rowids(Connection& conn) {
  auto st = conn.prepare("SELECT rowid FROM dwd_trip_activity WHERE cluster_id IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    out.push_back(st->column_int64(0).value_or(0));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the links and clears the back-links of the earlier rows (`stale`,
// sorted) that get none, once per row in storage order: every row is written
// once, not cleared first and linked again. On a failure every back-link that
// names no live cluster is cleared, so the rows not reached hold none, as if
// they had been cleared before the links.
std::expected<void, std::string> write_activity_links(Connection& conn,
                                                      const std::map<std::int64_t, const std::string*>& links,
                                                      const std::vector<std::int64_t>& stale) {
  auto up = conn.prepare("UPDATE dwd_trip_activity SET cluster_id = ?1 WHERE rowid = ?2");
  if (!up) return std::unexpected(up.error());
  auto write = [&](std::int64_t rowid, const std::string* cluster) -> std::expected<void, std::string> {
    up->reset();
    auto b = cluster ? up->bind_all(*cluster, rowid) : up->bind_all(std::nullopt, rowid);
    if (!b) return std::unexpected(b.error());
    return up->run();
  };
  auto next_stale = stale.begin();
  std::expected<void, std::string> result;
  for (auto it = links.begin(); result && (it != links.end() || next_stale != stale.end());) {
    if (next_stale != stale.end() && (it == links.end() || *next_stale < it->first)) {
      result = write(*next_stale++, nullptr);
      continue;
    }
    if (next_stale != stale.end() && *next_stale == it->first) ++next_stale;
    result = write(it->first, it->second);
    ++it;
  }
  if (!result) (void)conn.execute(kClearStaleBackLinks);
  return result;
}

// Adds the invoices the clusters hold only through explicit links (see
// linked_invoices.h) as members; like the other links, a failure drops them.
// `city_texts`: each stored cluster's city text.
void add_linked_invoices(Connection& conn, LinkStatements& statements, const std::vector<StoredCluster>& clusters,
                         const std::vector<OptText>& city_texts,
                         const std::map<std::int64_t, const std::string*>& links, const plan::StayBook* book,
                         const std::vector<plan::UnlistedHotelInvoice>* given_unlisted,
                         std::unordered_set<std::string>& member_tickets) {
  // Without the warehouse's stays no invoice is known to be listed by none.
  static const plan::StayBook kNoStays;
  std::vector<plan::UnlistedHotelInvoice> unlisted;
  if (book && !given_unlisted) {
    auto read = plan::read_unlisted_hotel_invoices(conn, *book);
    if (!read) return;
    unlisted = std::move(*read);
  }
  auto members = linked_invoice_members(conn, clusters, links, book ? *book : kNoStays,
                                        book && given_unlisted ? *given_unlisted : unlisted);
  if (!members) return;
  // A member dated past its cluster's end ends the cluster on its date.
  std::map<std::size_t, std::string> ends;
  for (const auto& m : *members)
    if (m.date > clusters[m.cluster].end_date && m.date > ends[m.cluster]) ends[m.cluster] = m.date;
  if (!ends.empty()) {
    auto trip = conn.prepare("UPDATE trip_clusters SET end_date = ?1 WHERE cluster_id = ?2");
    auto rows = conn.prepare("UPDATE dwd_cluster_ticket SET cluster_end_date = ?1 WHERE cluster_id = ?2");
    if (!trip || !rows) return;
    for (const auto& [cluster, end] : ends)
      for (auto* st : {&*trip, &*rows}) {
        st->reset();
        if (!st->bind_all(end, clusters[cluster].cluster_id) || !st->run()) return;
      }
  }
  for (const auto& m : *members) {
    const StoredCluster& c = clusters[m.cluster];
    TripActivity a;
    a.ticket_record_id = m.ticket_record_id;
    a.date = m.date;
    auto end = ends.find(m.cluster);
    if (statements.link(c.cluster_id, a, c.start_date, end == ends.end() ? c.end_date : end->second,
                        city_texts[m.cluster]))
      member_tickets.insert(m.ticket_record_id);
  }
}

// Each stored cluster's total, now that all its tickets and stays are linked,
// as every trip reader counts it (each stay once, each ride by its invoice).
// Without a warehouse to read, a cluster keeps the sum of its activities.
void store_cluster_totals(Connection& conn, const std::vector<StoredCluster>& clusters, const plan::StayBook& book) {
  std::vector<std::string> ids;
  for (const auto& c : clusters) ids.push_back(c.cluster_id);
  auto totals = plan::cluster_spend(conn, book, ids, plan::ClusterShare::nearly_all);
  if (!totals) return;
  auto up = conn.prepare("UPDATE trip_clusters SET total_amount = ?1 WHERE cluster_id = ?2");
  if (!up) return;
  for (const auto& [id, amount] : *totals) {
    up->reset();
    if (!up->bind_all(fmt::format("{:.2f}", amount), id) || !up->run()) return;
  }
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
                                                                const std::vector<DetectedTrip>& trips,
                                                                const StayReads* stays) {
  // The back-links are left standing until the end, where each row is
  // written once (see write_activity_links).
  auto stale = linked_activity_rowids(conn);
  if (!stale) return std::unexpected(stale.error());
  if (auto r = retire_live_trip_clusters(conn); !r) return std::unexpected(r.error());

  auto statements = LinkStatements::prepare(conn);
  if (!statements) return std::unexpected(statements.error());
  auto attacher = StayAttacher::load(conn, true);
  // ticket id -> (link order, cluster id) of the activities whose links stand.
  std::unordered_map<std::string, std::pair<std::size_t, std::string>> cluster_of;
  std::size_t order = 0;
  std::vector<StoredCluster> stored;  // the clusters written, in order
  std::vector<OptText> city_texts;    // and their city texts
  util::UuidV4Source new_ids;

  RebuildCounts counts;
  for (const auto& trip : trips) {
    // The trip itself unless a refunded train has to leave it.
    std::vector<TripActivity> kept;
    bool dropped = false;
    for (std::size_t i = 0; i < trip.size(); ++i) {
      const auto& a = trip[i];
      const bool refunded =
          is_refund_candidate_type(a.ticket_type) && is_train_ticket_refunded(conn, a.ticket_record_id);
      if (refunded && !dropped) {
        dropped = true;
        kept.assign(trip.begin(), trip.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (!refunded && dropped) {
        kept.push_back(a);
      }
    }
    const std::vector<TripActivity>& acts = dropped ? kept : trip;
    if (acts.empty()) continue;

    // The other tickets of a leg (a colleague's) say nothing of where the
    // trip went that the one standing for it does not.
    const std::vector<TripActivity> own_legs = without_leg_companions(acts);
    const std::vector<TripActivity>& placed = own_legs.empty() ? acts : own_legs;
    const std::string& start_date = acts.front().date;
    const std::string end_date = trip_end_date(placed, home_city);
    const auto origin = trip_origin(placed, home_city);
    const auto dests = destinations(placed, origin, home_city);
    const OptText city_text = dests.empty() ? OptText() : OptText(join(dests, "、"));
    const std::string name = cluster_month_text(start_date) + city_text.value_or("未知城市") + "出差";
    const std::string cluster_id = new_ids.next();

    statements->cluster.reset();
    auto inserted = statements->cluster.bind_all(cluster_id, name, start_date, end_date, city_text,
                                                 static_cast<std::int64_t>(acts.size()), cluster_total_amount(acts),
                                                 std::nullopt, std::nullopt);
    if (inserted) inserted = statements->cluster.run();
    if (!inserted) continue;

    std::vector<std::string> linked;  // the tickets with a warehouse link row
    for (const auto& a : acts)
      if (statements->link(cluster_id, a, start_date, end_date, city_text)) {
        cluster_of[a.ticket_record_id] = {++order, cluster_id};
        linked.push_back(a.ticket_record_id);
      }
    if (attacher) {
      // The row is read back unless its texts are sure to read as they were written.
      const StayAttacher::KnownCluster known{start_date, end_date, city_text};
      const bool readable = util::utf8::is_valid(start_date) && util::utf8::is_valid(end_date) &&
                            util::utf8::is_valid(name) && (!city_text || util::utf8::is_valid(*city_text));
      (void)attacher->attach(conn, cluster_id, &linked, readable ? &known : nullptr);
    }
    counts.clusters_created += 1;
    counts.tickets_clustered += acts.size();
    auto& written = stored.emplace_back(StoredCluster{cluster_id, start_date, end_date, {}, dests});
    for (const auto& a : acts) written.activity_tickets.push_back(a.ticket_record_id);
    city_texts.push_back(city_text);
  }
  // Failures of these links are dropped like those of the other links.
  static const std::vector<std::pair<std::int64_t, std::string>> kNone;
  counts.member_tickets.reserve(cluster_of.size());
  for (const auto& [ticket, cluster] : cluster_of) counts.member_tickets.insert(ticket);
  auto links = activity_links(conn, cluster_of, attacher ? attacher->assignments() : kNone);
  if (!links) {
    (void)conn.execute(kClearStaleBackLinks);
    return counts;
  }
  // One read of the stays serves the links and the totals.
  std::optional<plan::StayBook> read_book;
  const plan::StayBook* book = stays ? &stays->book : nullptr;
  if (!stays)
    if (auto read = plan::read_stay_book(conn)) read_book = std::move(*read), book = &*read_book;
  add_linked_invoices(conn, *statements, stored, city_texts, *links, book, stays ? &stays->unlisted : nullptr,
                      counts.member_tickets);
  if (write_activity_links(conn, *links, *stale) && book) store_cluster_totals(conn, stored, *book);
  return counts;
}

std::expected<std::uint64_t, std::string> attach_hotel_stays_to_cluster(Connection& conn, std::string_view cluster_id) {
  auto attacher = StayAttacher::load(conn, false);
  if (!attacher) return std::unexpected(attacher.error());
  return attacher->attach(conn, std::string(cluster_id));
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
