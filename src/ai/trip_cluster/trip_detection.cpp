#include "ai/trip_cluster/trip_detection.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/home_city.h"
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

using statistics::is_same_city;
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

// A ride from another city that reaches home (苏州 to 上海虹桥站): the way
// back of the trip it ends.
bool is_ride_home_from_away(const TripActivity& a, const std::string& home) {
  return is_ride(a) && usable(a.start_city) && usable(a.end_city) && !is_same_city(*a.start_city, home) &&
         is_same_city(*a.end_city, home);
}

// A ride whose addresses give no city the tables read: nothing says where
// it was, so it neither opens a trip nor makes one of its own.
bool is_unplaced_ride(const TripActivity& a) {
  return is_ride(a) && !usable(a.city) && !usable(a.start_city) && !usable(a.end_city);
}

// Puts each ride of `rides` (in date order) into the first trip of `trips`
// (ordered by first date) whose days hold its date, after the trip's
// activities of that date or earlier; a ride no trip's days hold stays out.
// One sweep over both lists: the trips already begun are kept by their last
// date, and those that ended before a ride's date are dropped for good.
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
    Group& trip = *trips[*begun.begin()];
    auto at = std::upper_bound(trip.begin(), trip.end(), day,
                               [](const std::string& d, const TripActivity* a) { return d < a->date; });
    trip.insert(at, ride);
  }
}

// A journey between two cities: it opens, continues or closes a trip and
// is never moved between trips.
bool is_journey(const TripActivity& a) {
  return usable(a.start_city) && usable(a.end_city) && *a.start_city != *a.end_city &&
         !is_same_city(*a.start_city, *a.end_city);
}

// A meal or a ride inside one city with no time of day: nothing says whether
// it came before or after the legs of its day.
bool is_untimed_local(const TripActivity& a) {
  return !minute_of_day(a.start_time) && !is_transport_activity(a) && !is_stay_activity(a) && !is_journey(a);
}

// Puts the untimed meals and rides of the days the round trips hold (their
// first and last days above all) where they belong; `dropped` gets those that
// belong to none. On a day one trip holds, one left outside joins it when it
// names no city or one of the trip's, and is dropped otherwise: it never
// opens a trip of its own. On a day two trips share, it goes to the trip of
// the city it names, and one that names no city to the trip starting that
// day; one that stays ambiguous stays where it was, or is dropped when it was
// outside every trip. A meal inside a trip on its first or last day or a day
// of a leg that names a city, none of the trip's (a meal at home before
// leaving), leaves it; rides at home keep their own rule. `trips` are in date
// order and overlap only on such shared days; `in_trips` holds the tickets
// of their activities and is kept up to date.
void place_untimed_of_trip_days(std::vector<Group>& trips, const Group& placed, const std::string& home,
                                std::unordered_set<std::string_view>& in_trips,
                                std::unordered_set<const TripActivity*>& dropped) {
  if (trips.empty()) return;
  // How many activities carry each ticket; counted when first asked.
  std::optional<std::unordered_map<std::string_view, std::size_t>> uses;
  auto single = [&](const TripActivity* a) {
    if (!uses) {
      uses.emplace();
      for (const TripActivity* b : placed) ++(*uses)[b->ticket_record_id];
    }
    return (*uses)[a->ticket_record_id] == 1;
  };
  // The cities each trip's journeys reach, home left out; read when first asked.
  std::vector<std::optional<std::vector<std::string>>> cities(trips.size());
  auto cities_of = [&](std::size_t t) -> const std::vector<std::string>& {
    if (!cities[t]) {
      auto& out = cities[t].emplace();
      for (const TripActivity* a : trips[t])
        if (is_journey(*a))
          for (const OptText* p : {&a->start_city, &a->end_city})
            if (!is_same_city(**p, home)) out.push_back(**p);
    }
    return *cities[t];
  };
  // Whether a day holds a leg or a ride between cities; the days are read when first asked.
  std::optional<std::unordered_set<std::string_view>> leg_days;
  auto holds_leg = [&](const std::string& day) {
    if (!leg_days) {
      leg_days.emplace();
      for (const TripActivity* a : placed)
        if (is_transport_activity(*a) || (is_ride(*a) && is_journey(*a))) leg_days->insert(a->date);
    }
    return leg_days->contains(day);
  };
  std::vector<std::size_t> holders;
  std::vector<std::string> named;
  for (const TripActivity* a : placed) {
    if (!is_untimed_local(*a)) continue;
    const std::string& day = a->date;
    // The first trip ending on the day or later, and those after it that have begun by then.
    auto first = std::partition_point(trips.begin(), trips.end(),
                                      [&](const Group& g) { return g.back()->date < day; });
    holders.clear();
    for (auto g = first; g != trips.end() && g->front()->date <= day; ++g)
      holders.push_back(static_cast<std::size_t>(g - trips.begin()));
    if (holders.empty()) continue;
    std::optional<std::size_t> inside;
    for (std::size_t t : holders)
      if (std::find(trips[t].begin(), trips[t].end(), a) != trips[t].end()) inside = t;
    if (!inside && in_trips.contains(a->ticket_record_id)) continue;  // its ticket already counts in a trip
    named.clear();
    bool names_a_city = false;
    for (const OptText* p : {&a->city, &a->start_city, &a->end_city}) {
      if (!usable(*p)) continue;
      names_a_city = true;
      if (!is_same_city(**p, home)) named.push_back(**p);
    }
    auto goes_to = [&](std::size_t t) {
      return std::ranges::any_of(named, [&](const std::string& c) {
        return std::ranges::any_of(cities_of(t), [&](const std::string& d) { return is_same_city(c, d); });
      });
    };
    std::optional<std::size_t> target;
    if (!names_a_city) {
      if (holders.size() == 1) target = holders.front();
      for (std::size_t t : holders)
        if (holders.size() > 1 && trips[t].front()->date == day) target = t;
    } else {
      std::size_t matches = 0;
      for (std::size_t t : holders)
        if (goes_to(t)) target = t, ++matches;
      if (matches != 1) target.reset();
    }
    auto take_out = [&](std::size_t t) {
      Group& from = trips[t];
      from.erase(std::find(from.begin(), from.end(), a));
    };
    if (!target) {
      if (!inside) {
        dropped.insert(a);
      } else if (names_a_city && !is_ride(*a) && single(a)) {
        const Group& from = trips[*inside];
        if (day == from.front()->date || day == from.back()->date || holds_leg(day)) {
          take_out(*inside);
          in_trips.erase(a->ticket_record_id);
          dropped.insert(a);
        }
      }
      continue;
    }
    if (inside && (*inside == *target || !single(a))) continue;
    if (inside) take_out(*inside);
    Group& to = trips[*target];
    auto at = std::upper_bound(to.begin(), to.end(), day,
                               [](const std::string& d, const TripActivity* b) { return d < b->date; });
    to.insert(at, a);
    in_trips.insert(a->ticket_record_id);
  }
}

bool passes_closure(const Group& group, const std::optional<std::string>& home, bool home_usable) {
  // Rides, meals and the like that all happen at home are no business trip.
  if (home_usable &&
      std::all_of(group.begin(), group.end(), [&](const TripActivity* a) { return lies_in(*a, *home); })) {
    logger::info(fmt::format("[TripCluster] 跳过住宿地本地活动簇: {} 张票, 日期 {} ~ {}", group.size(),
                             group.front()->date, group.back()->date));
    return false;
  }
  const TripActivity* first_leg = nullptr;
  const TripActivity* last_leg = nullptr;
  bool any_transport = false;
  for (const TripActivity* a : group) {
    // After the legs, a ride home from the trip's last city closes it.
    if (home_usable && first_leg && is_ride_home_from_away(*a, *home)) last_leg = a;
    if (!is_transport_activity(*a)) continue;
    any_transport = true;
    if (!usable(a->start_city) || !usable(a->end_city)) continue;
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

DetectionResult detect_trips(util::sqlite::Connection& conn, const std::vector<TripActivity>& input) {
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
  if (!home_usable) {
    logger::info("[TripCluster] 无法识别住宿地，回退到原算法");
    groups = date_gap_groups(placed, 2);
  } else {
    const std::string& city = *result.home_city;
    logger::info("[TripCluster] 识别到住宿地: " + city);
    Group open;
    bool on_trip = false;
    // At home: the home ride just passed over (it joins a trip that opens
    // right after it on its date), and whether the activity before closed a
    // trip (a home ride right after the closing one on its date joins it).
    const TripActivity* ride_out = nullptr;
    bool just_closed = false;
    // On a trip whose opening leg has no time, while nothing but home rides
    // of its date has followed it: that leg. Such a ride cannot be told to
    // come after the leg, so it is the ride to the station, not the way home.
    const TripActivity* untimed_opening = nullptr;
    for (const TripActivity* p : list) {
      const TripActivity& a = *p;
      const bool both = a.start_city && a.end_city;
      if (!on_trip) {
        const bool closed_before = std::exchange(just_closed, false);
        const TripActivity* before = std::exchange(ride_out, nullptr);
        if (both && is_same_city(*a.start_city, city) && !is_same_city(*a.end_city, city)) {
          open.clear();
          if (before && before->date == a.date) open.push_back(before);
          open.push_back(p);
          on_trip = true;
          untimed_opening = minute_of_day(a.start_time) ? nullptr : p;
          logger::info(fmt::format("[TripCluster] 检测到差旅开始: {} -> {}", *a.start_city, *a.end_city));
        } else if (is_home_ride(a, city)) {
          if (closed_before && groups.back().back()->date == a.date)
            groups.back().push_back(p);
          else
            ride_out = p;
        }
        continue;
      }
      if (untimed_opening && a.date == untimed_opening->date && is_home_ride(a, city)) {
        open.insert(std::find(open.begin(), open.end(), untimed_opening), p);
        continue;
      }
      untimed_opening = nullptr;
      open.push_back(p);
      // A meal or ride at home without a time says nothing of the way back:
      // on the day out it is only ordered after the leg out.
      if (both && is_same_city(*a.end_city, city) && !is_untimed_local(a)) {
        groups.push_back(std::move(open));
        open.clear();
        on_trip = false;
        just_closed = true;
        logger::info(fmt::format("[TripCluster] 检测到差旅结束: {} -> {}", *a.start_city, *a.end_city));
      }
    }
    if (on_trip && !open.empty())
      logger::info(fmt::format("[TripCluster] 丢弃未回城在途簇: {} 张票", open.size()));
    std::unordered_set<std::string_view> in_trips;
    for (const auto& g : groups)
      for (const TripActivity* a : g) in_trips.insert(a->ticket_record_id);
    std::unordered_set<const TripActivity*> dropped;
    place_untimed_of_trip_days(groups, placed, city, in_trips, dropped);
    std::erase_if(unplaced, [&](const TripActivity* a) { return in_trips.contains(a->ticket_record_id); });
    if (groups.empty()) {
      logger::info("[TripCluster] 未识别到完整的往返周期，回退到原算法");
      groups = date_gap_groups(placed, 2);
    } else {
      Group leftovers;
      for (const TripActivity* a : placed)
        if (!in_trips.contains(a->ticket_record_id) && !dropped.contains(a)) leftovers.push_back(a);
      if (!leftovers.empty()) {
        logger::info(fmt::format("[TripCluster] 差旅周期未覆盖 {} 条活动，使用 {} 日邻域补簇", leftovers.size(), 3));
        for (auto& g : date_gap_groups(leftovers, 3)) groups.push_back(std::move(g));
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a.front()->date < b.front()->date; });
      }
    }
  }

  std::vector<Group*> kept;
  for (auto& g : groups)
    if (passes_closure(g, result.home_city, home_usable)) kept.push_back(&g);
  place_unplaced_rides(kept, unplaced);
  for (const Group* g : kept) {
    auto& trip = result.trips.emplace_back();
    trip.reserve(g->size());
    for (const TripActivity* a : *g) trip.push_back(*a);
  }
  return result;
}

}  // namespace kvr::ai::trip_cluster
