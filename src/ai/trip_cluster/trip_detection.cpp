#include "ai/trip_cluster/trip_detection.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/day_chain.h"
#include "ai/trip_cluster/home_city.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

bool passes_closure(const Group& group, const std::optional<std::string>& home, bool home_usable,
                    const std::vector<InvoicedNight>& nights) {
  // Rides, meals and the like that all happen at home are no business trip.
  if (home_usable &&
      std::all_of(group.begin(), group.end(), [&](const TripActivity* a) { return lies_in(*a, *home); })) {
    logger::info(fmt::format("[TripCluster] 跳过住宿地本地活动簇: {} 张票, 日期 {} ~ {}", group.size(),
                             group.front()->date, group.back()->date));
    return false;
  }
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
    if (!is_walk_leg(*a)) continue;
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

// Whether a ride's address is a railway station or an airport, where a ride
// at home meets a journey's leg; an address nobody wrote says nothing against it.
bool is_station_or_airport(const OptText& place) {
  if (!place || trim(*place).empty()) return true;
  const std::string_view t = *place;
  auto has = [&](std::string_view w) { return t.find(w) != std::string_view::npos; };
  if (has("机场") || has("航站楼") || has("火车站") || has("高铁站")) return true;
  for (std::string_view other : {"地铁", "公交", "加油站", "服务站", "充电站"})
    if (has(other)) return false;
  return has("站");
}

// A leg or ride with both its cities: it can say the traveller left home or came back.
bool names_both_ends(const TripActivity& a) {
  return (is_transport_activity(a) || is_ride(a)) && usable(a.start_city) && usable(a.end_city);
}

// The walk over the day chains with a usable home city: the trips it opens and
// closes, each with the activities the chain places between its legs, and the
// activities in no trip (in input order) for the leftover groups.
struct WalkedTrips {
  std::vector<Group> trips;
  std::vector<char> came_home;  // closed by a day or a leg at home, not by a leg back
  Group leftovers;
};

WalkedTrips walk_day_chains(const Group& list, const std::string& home) {
  const std::vector<ChainEntry> chain = day_chain(list, home);
  const std::size_t m = chain.size();
  auto act = [&](std::size_t pos) -> const TripActivity& { return *list[chain[pos].index]; };
  // The chain read each activity's place once already.
  auto no_place = [&](std::size_t pos) { return chain[pos].placeless; };

  // Days away (a leg, a ride or a night in another city) and days with a ride at home.
  constexpr unsigned char kAway = 1, kHomeRide = 2;
  std::unordered_map<std::string_view, unsigned char> days;
  for (const TripActivity* a : list) {
    const bool stay = is_stay_activity(*a);
    if (!stay && !is_transport_activity(*a) && !is_ride(*a)) continue;
    unsigned char flags = 0;
    for (const OptText* p : {&a->city, &a->start_city, &a->end_city})
      if (usable(*p) && !is_same_city(**p, home)) flags |= kAway;
    if (is_ride(*a) && lies_in(*a, home)) flags |= kHomeRide;
    if (flags) days[a->date] |= flags;
  }
  auto day_at_home = [&](const std::string& day) {
    auto f = days.find(day);
    return f != days.end() && (f->second & kHomeRide) && !(f->second & kAway);
  };

  std::vector<std::vector<std::size_t>> walked;  // chain positions
  std::vector<char> came_home;
  std::optional<std::size_t> open;
  std::vector<std::size_t> cut;  // members of a day at home taken out of its trip: no group's
  for (std::size_t pos = 0; pos < m; ++pos) {
    if (chain[pos].twin || no_place(pos)) continue;
    const TripActivity& a = act(pos);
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
      // The traveller came home: the trip ends on its last day away (before
      // this day when the day is one at home) and is kept.
      auto& trip = walked[*open];
      if (day_at_home(a.date))
        while (!trip.empty() && act(trip.back()).date == a.date) cut.push_back(trip.back()), trip.pop_back();
      if (trip.empty()) {
        walked.pop_back();
        came_home.pop_back();
      } else {
        came_home[*open] = 1;
        logger::info(fmt::format("[TripCluster] 检测到差旅结束: 回到住宿地 {}", a.date));
      }
      open.reset();
    }
    if (from_home && !to_home) {
      walked.push_back({pos});
      came_home.push_back(0);
      open = walked.size() - 1;
      logger::info(fmt::format("[TripCluster] 检测到差旅开始: {} -> {}", *a.start_city, *a.end_city));
    }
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
  auto join = [&](std::size_t t, std::size_t pos) {
    walked[t].push_back(pos);
    trip_of[pos] = t;
  };
  // At home on a trip's first and last day: only the ride to the station or
  // airport of a journey out, and the ride from the one of the journey back.
  auto home_ride = [&](std::size_t pos) {
    return !chain[pos].twin && is_ride(act(pos)) && lies_in(act(pos), home);
  };
  for (std::size_t t = 0; t < walked.size(); ++t) {
    const std::size_t out = walked[t].front(), back = walked[t].back();
    for (std::size_t p = out; p-- > 0 && act(p).date == act(out).date && trip_of[p] == kNone;)
      if (home_ride(p) && is_station_or_airport(act(p).end_place)) {
        join(t, p);
        break;
      }
    if (!came_home[t])
      for (std::size_t p = back + 1; p < m && act(p).date == act(back).date && trip_of[p] == kNone; ++p)
        if (home_ride(p) && is_station_or_airport(act(p).start_place)) {
          join(t, p);
          break;
        }
  }
  // A twin goes with the ride it doubles.
  for (std::size_t pos = 1; pos < m; ++pos)
    if (chain[pos].twin && trip_of[pos - 1] != kNone) join(trip_of[pos - 1], pos);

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
  for (std::size_t pos : cut) dropped[pos] = 1;
  for (std::size_t pos = 0; pos < m; ++pos) {
    if (trip_of[pos] != kNone || chain[pos].twin) continue;
    const TripActivity& a = act(pos);
    if (is_unplaced_ride(a)) continue;
    if (no_place(pos)) {
      if (std::size_t t = trip_of_day(a.date); t != kNone) join(t, pos);
    } else if (chain[pos].stray && trip_of_day(a.date) != kNone) {
      dropped[pos] = 1;
    }
  }

  WalkedTrips out;
  auto input_order = [&](std::size_t x, std::size_t y) { return chain[x].index < chain[y].index; };
  for (std::size_t t = 0; t < walked.size(); ++t) {
    std::sort(walked[t].begin(), walked[t].end(), input_order);
    Group& g = out.trips.emplace_back();
    for (std::size_t pos : walked[t]) g.push_back(&act(pos));
  }
  out.came_home = std::move(came_home);
  std::vector<std::size_t> rest;
  for (std::size_t pos = 0; pos < m; ++pos)
    if (trip_of[pos] == kNone && !dropped[pos] && !is_unplaced_ride(act(pos))) rest.push_back(pos);
  std::sort(rest.begin(), rest.end(), input_order);
  for (std::size_t pos : rest) out.leftovers.push_back(&act(pos));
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
    if (walked.trips.empty()) {
      logger::info("[TripCluster] 未识别到完整的往返周期，回退到原算法");
      groups = date_gap_groups(placed, 2);
    } else {
      groups = std::move(walked.trips);
      came_home = std::move(walked.came_home);
      Group leftovers;
      for (const TripActivity* a : walked.leftovers)
        if (!in_trips.contains(a->ticket_record_id)) leftovers.push_back(a);
      if (!leftovers.empty()) {
        logger::info(fmt::format("[TripCluster] 差旅周期未覆盖 {} 条活动，使用 {} 日邻域补簇", leftovers.size(), 3));
        for (auto& g : date_gap_groups(leftovers, 3)) groups.push_back(std::move(g)), came_home.push_back(0);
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
  }
  came_home.resize(groups.size(), 0);

  std::vector<Group*> kept;
  for (std::size_t k = 0; k < groups.size(); ++k)
    if (came_home[k] || passes_closure(groups[k], result.home_city, home_usable, nights)) kept.push_back(&groups[k]);
  place_unplaced_rides(kept, unplaced);
  for (const Group* g : kept) {
    auto& trip = result.trips.emplace_back();
    trip.reserve(g->size());
    for (const TripActivity* a : *g) trip.push_back(*a);
  }
  return result;
}

}  // namespace kvr::ai::trip_cluster
