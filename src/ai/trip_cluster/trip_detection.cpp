#include "ai/trip_cluster/trip_detection.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/day_chain.h"
#include "ai/trip_cluster/home_city.h"
#include "city_mapping/airports.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <queue>
#include <set>
#include <utility>
#include <unordered_map>
#include <unordered_set>

namespace kvr::ai::trip_cluster {
namespace {

using util::text::trim;

bool usable(const OptText& city) { return city && !trim(*city).empty(); }

// The day number of "Y-M-D" (or "Y/M/D"), or none when it has not three parts.
std::optional<std::int64_t> day_number(std::string_view date) {
  std::string s(date);
  std::replace(s.begin(), s.end(), '/', '-');
  const auto parts = util::text::split(s, "-");
  if (parts.size() != 3) return std::nullopt;
  return statistics::date_parts_to_day_number(parts[0], parts[1], parts[2]);
}

// Detection works on pointers into its input; each trip is copied out once at the end.
using Group = std::vector<const TripActivity*>;

template <std::size_t N>
bool one_of(std::string_view type, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), type) != names.end();
}
constexpr std::array<std::string_view, 4> kFlightTypes{"飞机行程单", "flight_ticket", "机票", "flight"};
constexpr std::array<std::string_view, 2> kRideItineraryTypes{"网约车行程单", "ride_hailing_itinerary"};
constexpr std::array<std::string_view, 2> kHotelFolioTypes{"酒店水单", "hotel_folio"};
constexpr std::array<std::string_view, 2> kHotelInvoiceTypes{"酒店发票", "hotel_invoice"};

// The activity names a city and every city it names is `home`. A stay never
// counts: a hotel night at home is still a night away.
bool lies_in(const TripActivity& a, const std::string& home) {
  if (is_stay_activity(a)) return false;
  bool named = false;
  for (const OptText* p : {&a.city, &a.start_city, &a.end_city}) {
    if (!usable(*p)) continue;
    if (!is_same_city(**p, home)) return false;
    named = true;
  }
  return named;
}

bool is_ride(const TripActivity& a) { return is_ride_itinerary_type(trim(a.ticket_type)); }

// A ride inside the home city: the one to the station or airport on the day a
// trip starts, or the one home on the day it ends.
bool is_home_ride(const TripActivity& a, const std::string& home) { return is_ride(a) && lies_in(a, home); }

// A ride whose addresses give no city the tables read: nothing says where
// it was, so it neither opens a trip nor makes one of its own.
bool is_unplaced_ride(const TripActivity& a) {
  return is_ride(a) && !usable(a.city) && !usable(a.start_city) && !usable(a.end_city);
}

// Puts each ride of `rides` (in date order) into a trip of `trips` (ordered
// by first date) whose days hold its date: the one starting that day on a day
// two share, else the first; after the trip's activities of that date or
// earlier. A ride no trip's days hold stays out. One sweep over both lists:
// the trips already begun are kept by their last date, and those that ended
// before a ride's date are dropped for good.
void place_unplaced_rides(std::vector<Group*>& trips, const Group& rides) {
  using End = std::pair<std::string_view, std::size_t>;
  std::priority_queue<End, std::vector<End>, std::greater<>> by_end;
  std::set<std::size_t> begun;
  std::size_t next = 0;
  for (const TripActivity* ride : rides) {
    const std::string& day = ride->date;
    for (; next < trips.size() && trips[next]->front()->date <= day; ++next) {
      begun.insert(next);
      by_end.emplace(trips[next]->back()->date, next);
    }
    for (; !by_end.empty() && by_end.top().first < day; by_end.pop()) begun.erase(by_end.top().second);
    if (begun.empty()) continue;
    std::size_t target = *begun.begin();
    if (begun.size() > 1 && trips[*begun.rbegin()]->front()->date == day) target = *begun.rbegin();
    Group& trip = *trips[target];
    auto at = std::upper_bound(trip.begin(), trip.end(), day,
                               [](const std::string& d, const TripActivity* a) { return d < a->date; });
    trip.insert(at, ride);
  }
}

// A flight or train with both its cities, or a ride between two cities: the
// legs a trip opens and closes on.
bool is_walk_leg(const TripActivity& a) {
  if (!usable(a.start_city) || !usable(a.end_city)) return false;
  if (is_transport_activity(a)) return true;
  return is_ride(a) && !is_same_city(*a.start_city, *a.end_city);
}

// Whether `nights` (by date) holds one in a city the group names, on one of
// its days or the day after its last: the invoice's trip ends on its day.
bool holds_invoiced_night(const Group& group, const std::vector<InvoicedNight>& nights) {
  if (nights.empty() || group.empty()) return false;
  auto [first, last] = std::minmax_element(group.begin(), group.end(), [](const TripActivity* x, const TripActivity* y) {
    return x->date < y->date;
  });
  const auto last_day = db::etl::parse_iso_day((*last)->date);
  if (!last_day) return false;
  const std::string after = db::etl::format_iso_day(*last_day + 1);
  auto from = std::lower_bound(nights.begin(), nights.end(), (*first)->date,
                               [](const InvoicedNight& n, const std::string& d) { return n.date < d; });
  for (auto n = from; n != nights.end() && n->date <= after; ++n)
    for (const TripActivity* a : group)
      for (const OptText* p : {&a->city, &a->start_city, &a->end_city})
        if (usable(*p) && is_same_city(**p, n->city)) return true;
  return false;
}

// A stay is in one trip: the one holding its check-in night (its earliest
// activity; the first such trip on a tie). Another trip its nights reach
// gives them up, so its money and its invoice are counted once. Trips left
// with nothing are dropped.
void keep_each_stay_once(std::vector<Group*>& trips) {
  std::unordered_map<std::string_view, std::pair<std::string_view, std::size_t>> holder;  // ticket -> (day, trip)
  bool shared = false;
  for (std::size_t t = 0; t < trips.size(); ++t)
    for (const TripActivity* a : *trips[t]) {
      if (!is_stay_activity(*a)) continue;
      auto [it, fresh] = holder.try_emplace(a->ticket_record_id, a->date, t);
      if (fresh) continue;
      if (it->second.second != t) shared = true;
      if (a->date < it->second.first) it->second = {a->date, t};
    }
  if (!shared) return;
  for (std::size_t t = 0; t < trips.size(); ++t)
    std::erase_if(*trips[t], [&](const TripActivity* a) {
      return is_stay_activity(*a) && holder.at(a->ticket_record_id).second != t;
    });
  std::erase_if(trips, [](const Group* g) { return g->empty(); });
}

// `companions`: the tickets of a leg another ticket stands for, which say
// nothing of where the group starts or ends.
bool passes_closure(const Group& group, const std::optional<std::string>& home, bool home_usable,
                    const std::vector<InvoicedNight>& nights,
                    const std::unordered_set<const TripActivity*>& companions) {
  // Meals, rides inside one city and the like, with no leg, no ride between
  // two cities and no stay, say nothing of a journey: no business trip.
  if (std::none_of(group.begin(), group.end(),
                   [](const TripActivity* a) {
                     return is_transport_activity(*a) || is_stay_activity(*a) || is_walk_leg(*a);
                   }) &&
      !holds_invoiced_night(group, nights)) {
    logger::info(fmt::format("[TripCluster] 跳过无行程簇: {} 张票, 日期 {} ~ {}", group.size(), group.front()->date,
                             group.back()->date));
    return false;
  }
  const TripActivity* first_leg = nullptr;
  const TripActivity* last_leg = nullptr;
  bool any_transport = false;
  for (const TripActivity* a : group) {
    if (is_transport_activity(*a)) any_transport = true;
    if (!is_walk_leg(*a) || companions.contains(a)) continue;
    if (!first_leg) first_leg = a;
    last_leg = a;
  }
  const std::size_t n = group.size();
  if (!first_leg) {
    if (any_transport)
      logger::info(fmt::format("[TripCluster] 闭环校验：交通票据缺少起止城市，按 B-3 数据缺失例外放行（{} 张）", n));
    return true;
  }
  const std::string& s = *first_leg->start_city;
  const std::string& e = *last_leg->end_city;
  bool pass;
  if (home_usable) {
    pass = is_same_city(e, *home);
    if (pass && !is_same_city(s, *home))
      logger::info(fmt::format("[TripCluster] 闭环校验：末程回城 {}（首程 {} 非住宿地），按在途续接出差放行", e, s));
  } else {
    pass = is_same_city(s, e);
  }
  if (!pass)
    logger::info(fmt::format("[TripCluster] 跳过未闭环簇: {} 张票, 日期 {} ~ {}", n, group.front()->date,
                             group.back()->date));
  return pass;
}

std::vector<Group> date_gap_groups(const Group& activities, int window_days) {
  std::vector<Group> groups;
  Group current;
  for (const TripActivity* a : activities) {
    if (current.empty()) {
      current.push_back(a);
      continue;
    }
    auto prev = day_number(current.back()->date);
    auto here = day_number(a->date);
    if (prev && here && std::llabs(*here - *prev) <= window_days) {
      current.push_back(a);
    } else {
      groups.push_back(std::move(current));
      current = {a};
    }
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

}  // namespace

bool is_flight_type(std::string_view t) { return one_of(t, kFlightTypes); }
bool is_ride_itinerary_type(std::string_view t) { return one_of(t, kRideItineraryTypes); }
bool is_hotel_folio_type(std::string_view t) { return one_of(t, kHotelFolioTypes); }
bool is_hotel_invoice_type(std::string_view t) { return one_of(t, kHotelInvoiceTypes); }

std::optional<int> minute_of_day(const OptText& text) {
  if (!text) return std::nullopt;
  auto hm = db::etl::parse_hour_minute(*text);
  if (!hm || hm->first > 23 || hm->second > 59) return std::nullopt;
  return static_cast<int>(hm->first * 60 + hm->second);
}

bool is_transport_activity(const TripActivity& a) {
  if (is_flight_type(trim(a.ticket_type))) return true;
  const std::string_view raw = a.ticket_type;
  return raw == "train" || raw == "train_ticket" || raw == "火车票" || raw == "高铁票";
}

bool is_refund_candidate_type(std::string_view ticket_type) {
  const std::string_view t = trim(ticket_type);
  return t == "train" || t == "train_ticket" || t == "火车票" || t == "高铁票";
}

bool is_hotel_type(std::string_view raw) { return is_hotel_folio_type(raw) || is_hotel_invoice_type(raw); }

bool is_stay_activity(const TripActivity& a) { return a.ticket_type == "hotel_stay" || is_hotel_type(a.ticket_type); }

std::vector<std::vector<TripActivity>> cluster_by_date_gaps(const std::vector<TripActivity>& activities,
                                                            int window_days) {
  Group input;
  input.reserve(activities.size());
  for (const auto& a : activities) input.push_back(&a);
  std::vector<std::vector<TripActivity>> out;
  for (const auto& g : date_gap_groups(input, window_days)) {
    auto& copy = out.emplace_back();
    copy.reserve(g.size());
    for (const TripActivity* a : g) copy.push_back(*a);
  }
  return out;
}

namespace {

// The kind of place where a ride at home meets a journey's leg.
enum class Terminal { kNone, kAirport, kStation };

Terminal terminal_of(const TripActivity& leg) {
  if (is_flight_type(trim(leg.ticket_type))) return Terminal::kAirport;
  return is_transport_activity(leg) ? Terminal::kStation : Terminal::kNone;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Which station a text names: what stands before its 站 (the whole text
// when it has none, as a ticket writes 北京南), less the city it opens
// with; empty for the city's main station.
std::string station_name(std::string_view text, std::string_view city) {
  text = trim(text);
  for (std::string_view w : {"火车站", "高铁站", "站"})
    if (const auto at = text.find(w); at != std::string_view::npos) {
      text = text.substr(0, at);
      break;
    }
  if (!city.empty() && text.starts_with(city)) {
    text.remove_prefix(city.size());
    if (text.starts_with("市")) text.remove_prefix(std::string_view("市").size());
  }
  return std::string(text);
}

// Whether a ride's address `place` is an airport or a station of `kind`, and
// the one `leg_place` names where both name which: an airport by the own
// name of one of its city's two (虹桥T2航站楼 is SHA's), any airport of a city
// of one, also written by its own name and a terminal mark alone where it is
// an airport of the ride's city (浦东T2, 天府T1; 天河T3 only of 武汉); a station
// as one ends as the other's name does (北京南站 is 北京南).
// An address nobody wrote says nothing against it; a leg that is a ride
// meets no ride at home.
bool meets_terminal(const OptText& place, Terminal kind, const OptText& leg_place, std::string_view city) {
  if (!place || trim(*place).empty()) return true;
  const std::string_view t = *place;
  bool right_kind = false;
  if (kind == Terminal::kAirport) {
    right_kind = contains(t, "机场") || contains(t, "航站楼") ||
                 city_mapping::names_airport_of_city_with_terminal(t, city);
  } else if (kind == Terminal::kStation) {
    right_kind = contains(t, "火车站") || contains(t, "高铁站");
    if (!right_kind && contains(t, "站") && !contains(t, "机场")) {
      right_kind = true;
      for (std::string_view other : {"地铁", "公交", "加油站", "服务站", "充电站"})
        if (contains(t, other)) right_kind = false;
    }
  }
  if (!right_kind) return false;
  if (!leg_place || trim(*leg_place).empty()) return true;
  if (kind == Terminal::kAirport) {
    // Where either side does not say which airport, it does not say another.
    const auto ride = city_mapping::own_airport_of_city_named(t, city);
    const auto leg = city_mapping::own_airport_of_city_named(*leg_place, city);
    return !ride || !leg || *ride == *leg;
  }
  const std::string ride = station_name(t, city), leg = station_name(*leg_place, city);
  if (ride.empty() || leg.empty()) {
    // No station's name: the city's main station where the text names the
    // city, else it does not say.
    const bool ride_main = ride.empty() && contains(t, city), leg_main = leg.empty() && contains(*leg_place, city);
    if ((ride.empty() && !ride_main) || (leg.empty() && !leg_main)) return true;
    return ride_main && leg_main;
  }
  return ride.ends_with(leg) || leg.ends_with(ride);
}

// A leg or ride with both its cities: it can say the traveller left home or came back.
bool names_both_ends(const TripActivity& a) {
  return (is_transport_activity(a) || is_ride(a)) && usable(a.start_city) && usable(a.end_city);
}

// Whether the activity names a city other than home: a leg, a ride or meal
// in another city, a night away.
bool names_away(const TripActivity& a, const std::string& home) {
  for (const OptText* p : {&a.city, &a.start_city, &a.end_city})
    if (usable(*p) && !is_same_city(**p, home)) return true;
  return false;
}

// Where the traveller was each day, as far as the activities say: away on a
// day that holds a leg, a ride or a meal in another city (a meal by its
// seller's own city), or that a stay away covers from check-in to check-out;
// at home on one that holds a ride inside the home city and is not away.
class HomeDays {
 public:
  HomeDays(const Group& list, const std::string& home) {
    for (const TripActivity* a : list) {
      const bool away = names_away(*a, home);
      if (!away && !is_home_ride(*a, home)) continue;
      const auto day = db::etl::parse_iso_day(a->date);
      if (!day) continue;
      days_[*day] |= away ? kAway : kHomeRide;
      // A night's stay ends the next morning: the day of check-out is away too.
      if (away && a->ticket_type == "hotel_stay") days_[*day + 1] |= kAway;
    }
  }
  bool at_home(long day) const {
    const auto f = days_.find(day);
    return f != days_.end() && f->second == kHomeRide;
  }
  bool at_home(std::string_view date) const {
    const auto day = db::etl::parse_iso_day(date);
    return day && at_home(*day);
  }
  // A day at home lies strictly between the two dates.
  bool home_between(std::string_view from, std::string_view to) const {
    const auto a = db::etl::parse_iso_day(from), b = db::etl::parse_iso_day(to);
    if (!a || !b) return false;
    for (long d = *a + 1; d < *b; ++d)
      if (at_home(d)) return true;
    return false;
  }

 private:
  static constexpr unsigned char kAway = 1, kHomeRide = 2;
  std::unordered_map<long, unsigned char> days_;
};

// The walk over the day chains with a usable home city: the trips it opens and
// closes, each with the activities the chain places between its legs, and the
// groups of what it left, in date order.
struct WalkedTrips {
  std::vector<Group> trips;
  std::vector<char> came_home;  // closed by a day or a leg at home, not by a leg back
  std::vector<Group> left_groups;
  std::size_t leftovers = 0;  // activities in no trip that a group could take
};

WalkedTrips walk_day_chains(const Group& list, const std::string& home) {
  const std::vector<ChainEntry> chain = day_chain(list, home);
  const std::size_t m = chain.size();
  auto act = [&](std::size_t pos) -> const TripActivity& { return *list[chain[pos].index]; };
  // The chain read each activity's place once already.
  auto no_place = [&](std::size_t pos) { return chain[pos].placeless; };
  const HomeDays days(list, home);
  // A ride inside the home city says nothing of a journey by itself: it opens,
  // closes and joins no trip, but as the ride to or from a leg's station or airport.
  auto home_ride = [&](std::size_t pos) { return !chain[pos].twin && is_home_ride(act(pos), home); };

  std::vector<std::vector<std::size_t>> walked;  // chain positions
  std::vector<char> came_home;
  std::optional<std::size_t> open;
  bool ride_home_last = false;  // a ride at home follows the open trip's last activity
  for (std::size_t pos = 0; pos < m; ++pos) {
    if (chain[pos].twin || chain[pos].companion || no_place(pos)) continue;
    const TripActivity& a = act(pos);
    // The traveller is home again: the trip ended on its last day away and is kept.
    if (open && days.at_home(a.date)) {
      came_home[*open] = 1;
      open.reset();
      logger::info(fmt::format("[TripCluster] 检测到差旅结束: 回到住宿地 {}", a.date));
    }
    if (home_ride(pos)) {
      ride_home_last = open.has_value();
      continue;
    }
    ride_home_last = false;
    const bool both = names_both_ends(a);
    const bool from_home = both && is_same_city(*a.start_city, home);
    const bool to_home = both && is_same_city(*a.end_city, home);
    if (open) {
      if (!from_home) {
        walked[*open].push_back(pos);
        if (to_home) {
          open.reset();
          logger::info(fmt::format("[TripCluster] 检测到差旅结束: {} -> {}", *a.start_city, *a.end_city));
        }
        continue;
      }
      // A journey out of home: the traveller came back before it.
      came_home[*open] = 1;
      logger::info(fmt::format("[TripCluster] 检测到差旅结束: 回到住宿地 {}", a.date));
      open.reset();
    }
    if (from_home && !to_home) {
      walked.push_back({pos});
      came_home.push_back(0);
      open = walked.size() - 1;
      logger::info(fmt::format("[TripCluster] 检测到差旅开始: {} -> {}", *a.start_city, *a.end_city));
    }
  }
  // The records end with the trip open: a ride at home after its last
  // activity still shows the traveller came back.
  if (open && ride_home_last) {
    came_home[*open] = 1;
    open.reset();
  }
  if (open) {
    logger::info(fmt::format("[TripCluster] 丢弃未回城在途簇: {} 张票", walked.back().size()));
    walked.pop_back();
    came_home.pop_back();
  }

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> trip_of(m, kNone);
  for (std::size_t t = 0; t < walked.size(); ++t)
    for (std::size_t pos : walked[t]) trip_of[pos] = t;
  auto join = [&](std::vector<std::size_t>& members, std::size_t t, std::size_t pos) {
    members.push_back(pos);
    trip_of[pos] = t;
  };
  // The ride at home on `leg`'s day, in no trip yet, to the station or
  // airport it leaves from (`out`) or from the one it reaches.
  auto terminal_ride = [&](std::size_t leg_pos, bool out) -> std::optional<std::size_t> {
    const TripActivity& leg = act(leg_pos);
    const Terminal kind = terminal_of(leg);
    if (kind == Terminal::kNone) return std::nullopt;
    const std::string_view day = leg.date;
    std::size_t p = leg_pos;
    while (p > 0 && act(p - 1).date == day) --p;
    for (; p < m && act(p).date == day; ++p) {
      if (trip_of[p] != kNone || !home_ride(p)) continue;
      const TripActivity& r = act(p);
      if (out ? meets_terminal(r.end_place, kind, leg.start_place, home)
              : meets_terminal(r.start_place, kind, leg.end_place, home))
        return p;
    }
    return std::nullopt;
  };
  for (std::size_t t = 0; t < walked.size(); ++t) {
    const std::size_t out = walked[t].front(), back = walked[t].back();
    if (auto p = terminal_ride(out, true)) join(walked[t], t, *p);
    if (!came_home[t])
      if (auto p = terminal_ride(back, false)) join(walked[t], t, *p);
  }
  // A twin goes with the ride it doubles, another ticket of a leg with the
  // one standing for it (the chain puts them right after it).
  std::vector<std::size_t> host_pos(m);
  for (std::size_t pos = 0; pos < m; ++pos)
    host_pos[pos] = chain[pos].companion && pos > 0 ? host_pos[pos - 1] : pos;
  for (std::size_t pos = 1; pos < m; ++pos) {
    if (chain[pos].twin && trip_of[pos - 1] != kNone) join(walked[trip_of[pos - 1]], trip_of[pos - 1], pos);
    if (chain[pos].companion && trip_of[host_pos[pos]] != kNone)
      join(walked[trip_of[host_pos[pos]]], trip_of[host_pos[pos]], pos);
  }

  // The days each trip holds; trips follow each other and share at most a day.
  std::vector<std::string_view> first(walked.size()), last(walked.size());
  for (std::size_t t = 0; t < walked.size(); ++t) {
    first[t] = last[t] = act(walked[t].front()).date;
    for (std::size_t pos : walked[t]) {
      first[t] = std::min(first[t], std::string_view(act(pos).date));
      last[t] = std::max(last[t], std::string_view(act(pos).date));
    }
  }
  auto trip_of_day = [&](std::string_view day) {
    std::size_t k = static_cast<std::size_t>(std::partition_point(last.begin(), last.end(),
                                                                  [&](std::string_view l) { return l < day; }) -
                                             last.begin());
    std::size_t found = kNone;
    for (; k < walked.size() && first[k] <= day; ++k)
      if (last[k] >= day && (found == kNone || first[k] == day)) found = k;
    return found;
  };
  // What names no place goes to the trip of its day, the one starting that
  // day on a day two share; a ride of that kind waits for the closure check.
  // An activity that fits nowhere in a trip's day was no part of it, nor a trip of its own.
  std::vector<char> dropped(m, 0);
  for (std::size_t pos = 0; pos < m; ++pos) {
    if (trip_of[pos] != kNone || chain[pos].twin || chain[pos].companion) continue;
    const TripActivity& a = act(pos);
    if (is_unplaced_ride(a)) continue;
    if (no_place(pos)) {
      if (std::size_t t = trip_of_day(a.date); t != kNone) join(walked[t], t, pos);
    } else if (chain[pos].stray && trip_of_day(a.date) != kNone) {
      dropped[pos] = 1;
    }
  }

  // An activity that shares its id with one in a trip is that one: no leftover.
  std::unordered_set<std::string_view> in_trips;
  for (const auto& members : walked)
    for (std::size_t pos : members) in_trips.insert(act(pos).ticket_record_id);

  // What the walk left: activities away group by days at most three apart
  // that no day at home parts; what names no place joins the group whose
  // days hold it, and a ride at home the group of the leg whose station or
  // airport it goes to or comes from, on that leg's day. Nothing else at
  // home joins, bridges or extends a group.
  std::vector<std::vector<std::size_t>> left;
  std::vector<std::size_t> placeless;
  for (std::size_t pos = 0; pos < m; ++pos) {
    if (trip_of[pos] != kNone || dropped[pos] || chain[pos].twin || chain[pos].companion ||
        is_unplaced_ride(act(pos)))
      continue;
    const TripActivity& a = act(pos);
    if (in_trips.contains(a.ticket_record_id)) continue;
    if (no_place(pos)) {
      placeless.push_back(pos);
      continue;
    }
    if (!names_away(a, home)) continue;
    if (!left.empty()) {
      const std::string& prev = act(left.back().back()).date;
      const auto gap = db::etl::days_between(prev, a.date);
      if (gap && *gap <= 3 && !days.home_between(prev, a.date)) {
        left.back().push_back(pos);
        continue;
      }
    }
    left.push_back({pos});
  }
  const std::size_t away_count = std::accumulate(left.begin(), left.end(), std::size_t{0},
                                                 [](std::size_t n, const auto& g) { return n + g.size(); });
  // The nights of one stay are one activity: a night on a group's days takes its stay's others along.
  std::unordered_map<std::string_view, std::size_t> placeless_group;
  std::vector<char> placed_left(placeless.size(), 0);
  for (std::size_t i = 0, g = 0; i < placeless.size(); ++i) {
    const TripActivity& a = act(placeless[i]);
    while (g < left.size() && act(left[g].back()).date < a.date) ++g;
    if (g < left.size() && act(left[g].front()).date <= a.date) {
      left[g].push_back(placeless[i]);
      placed_left[i] = 1;
      placeless_group.try_emplace(a.ticket_record_id, g);
    }
  }
  for (std::size_t i = 0; i < placeless.size(); ++i)
    if (!placed_left[i])
      if (auto f = placeless_group.find(act(placeless[i]).ticket_record_id); f != placeless_group.end())
        left[f->second].push_back(placeless[i]);
  for (std::size_t k = 0; k < left.size(); ++k) {
    const std::size_t legs = left[k].size();
    for (std::size_t i = 0; i < legs; ++i) {
      const TripActivity& leg = act(left[k][i]);
      if (!names_both_ends(leg)) continue;
      for (const bool out : {true, false}) {
        if (!is_same_city(out ? *leg.start_city : *leg.end_city, home)) continue;
        if (auto p = terminal_ride(left[k][i], out)) join(left[k], walked.size() + k, *p);
      }
    }
  }
  {
    std::vector<std::size_t> left_of(m, kNone);
    for (std::size_t k = 0; k < left.size(); ++k)
      for (std::size_t pos : left[k]) left_of[pos] = k;
    for (std::size_t pos = 0; pos < m; ++pos)
      if (chain[pos].companion && trip_of[pos] == kNone && left_of[host_pos[pos]] != kNone)
        left[left_of[host_pos[pos]]].push_back(pos);
  }

  WalkedTrips out;
  auto input_order = [&](std::size_t x, std::size_t y) { return chain[x].index < chain[y].index; };
  auto copy_out = [&](std::vector<std::vector<std::size_t>>& groups, std::vector<Group>& to) {
    for (auto& members : groups) {
      std::sort(members.begin(), members.end(), input_order);
      Group& grp = to.emplace_back();
      for (std::size_t pos : members) grp.push_back(&act(pos));
    }
  };
  copy_out(walked, out.trips);
  copy_out(left, out.left_groups);
  out.came_home = std::move(came_home);
  out.leftovers = away_count + placeless.size();
  return out;
}

}  // namespace

DetectionResult detect_trips(util::sqlite::Connection& conn, const std::vector<TripActivity>& input,
                             const std::vector<InvoicedNight>& invoiced_nights) {
  std::vector<InvoicedNight> nights = invoiced_nights;
  std::ranges::sort(nights, {}, &InvoicedNight::date);
  Group list;
  list.reserve(input.size());
  for (const auto& a : input) {
    if (is_refund_candidate_type(a.ticket_type) && is_train_ticket_refunded(conn, a.ticket_record_id))
      continue;
    list.push_back(&a);
  }

  DetectionResult result;
  auto home = identify_home_city(conn);
  if (home) result.home_city = *home;
  const bool home_usable = result.home_city && !trim(*result.home_city).empty();
  if (list.empty()) return result;

  // Rides without a readable city are grouped by no rule; they join the trip
  // whose days hold them once the trips are known.
  Group placed, unplaced;
  for (const TripActivity* a : list) (is_unplaced_ride(*a) ? unplaced : placed).push_back(a);

  std::vector<Group> groups;
  std::vector<char> came_home;  // per group: kept without the closure check
  if (!home_usable) {
    logger::info("[TripCluster] 无法识别住宿地，回退到原算法");
    groups = date_gap_groups(placed, 2);
  } else {
    const std::string& city = *result.home_city;
    logger::info("[TripCluster] 识别到住宿地: " + city);
    WalkedTrips walked = walk_day_chains(list, city);
    std::unordered_set<std::string_view> in_trips;
    for (const auto& g : walked.trips)
      for (const TripActivity* a : g) in_trips.insert(a->ticket_record_id);
    std::erase_if(unplaced, [&](const TripActivity* a) { return in_trips.contains(a->ticket_record_id); });
    // What the walk left is grouped by the same reading whether or not it
    // found a round trip: a trip by car needs no journey leg.
    if (walked.trips.empty()) {
      logger::info("[TripCluster] 未识别到完整的往返周期，回退到原算法");
    } else if (walked.leftovers > 0) {
      logger::info(fmt::format("[TripCluster] 差旅周期未覆盖 {} 条活动，使用 {} 日邻域补簇", walked.leftovers, 3));
    }
    groups = std::move(walked.trips);
    came_home = std::move(walked.came_home);
    if (!walked.left_groups.empty()) {
      for (auto& g : walked.left_groups) groups.push_back(std::move(g)), came_home.push_back(0);
      std::vector<std::size_t> order(groups.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return groups[x].front()->date < groups[y].front()->date;
      });
      std::vector<Group> sorted;
      std::vector<char> flags;
      for (std::size_t k : order) sorted.push_back(std::move(groups[k])), flags.push_back(came_home[k]);
      groups = std::move(sorted);
      came_home = std::move(flags);
    }
  }
  came_home.resize(groups.size(), 0);

  std::unordered_set<const TripActivity*> companions;
  const std::vector<std::size_t> hosts = leg_hosts(list);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (hosts[i] != i) companions.insert(list[i]);
  std::vector<Group*> kept;
  for (std::size_t k = 0; k < groups.size(); ++k)
    if (came_home[k] || passes_closure(groups[k], result.home_city, home_usable, nights, companions))
      kept.push_back(&groups[k]);
  keep_each_stay_once(kept);
  place_unplaced_rides(kept, unplaced);
  for (const Group* g : kept) {
    auto& trip = result.trips.emplace_back();
    trip.reserve(g->size());
    for (const TripActivity* a : *g) trip.push_back(*a);
  }
  return result;
}

}  // namespace kvr::ai::trip_cluster
