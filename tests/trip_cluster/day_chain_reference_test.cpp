// The day chain against the plain way of ordering a day: read the whole chain
// again whenever an insertion may have moved the traveller. The indexed chain
// must give the same order and marks on every generated day.
#include "ai/trip_cluster/day_chain.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/trip_detection.h"
#include "util/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <unordered_map>

namespace kvr::ai::trip_cluster {
namespace {

// Missing and blank text both give the empty string, which plain_chain reads as an unknown place:
// no gap is recorded there until a move names a city.
std::string plain_city(const OptText& text) {
  if (!text || util::text::trim(*text).empty()) return {};
  return normalize_place_to_city(util::text::trim(*text));
}

bool plain_ride(const TripActivity& a) { return is_ride_itinerary_type(util::text::trim(a.ticket_type)); }

// The straightforward ordering: a list, and a full reading of it after each
// insertion that may change where the traveller is.
std::vector<ChainEntry> plain_chain(const std::vector<const TripActivity*>& acts,
                                    const std::optional<std::string>& start_city) {
  // A twin keeps its place in the list but is passed over when the traveller is followed. A stray
  // found no fitting gap and also moves nobody.
  struct Node {
    std::size_t index = 0;
    bool twin = false, stray = false;
  };
  using List = std::list<Node>;
  // A new activity goes in before at, and here is the city the traveller is in at that gap. List
  // insertions leave iterators valid, but the city can go out of date, which the stale flag
  // tracks.
  struct Spot {
    List::iterator at;
    std::string here;
  };
  const std::size_t n = acts.size();
  std::vector<ChainPlace> places(n);
  for (std::size_t i = 0; i < n; ++i) places[i] = chain_place(*acts[i]);
  std::vector<ChainEntry> out;
  std::string here = plain_city(start_city);
  List chain;
  std::vector<List::iterator> node_of(n);
  std::vector<char> timed_at(n, 0);
  std::vector<std::size_t> today(n);
  std::vector<std::pair<int, std::size_t>> timed;
  std::unordered_map<std::string, List::iterator> timed_rides;
  std::unordered_map<std::string, Spot> by_here, by_leaving;
  // Days are runs of equal dates, so the input must be grouped by date. The city reached at the
  // end of one day starts the next.
  for (std::size_t day = 0; day < n;) {
    std::size_t end = day;
    while (end < n && acts[end]->date == acts[day]->date) ++end;
    chain.clear();
    timed.clear();
    // The map holds iterators into the chain cleared above, so no entry may outlive its day.
    timed_rides.clear();
    for (std::size_t i = day; i < end; ++i)
      if (auto m = minute_of_day(acts[i]->start_time)) timed.emplace_back(*m, i), timed_at[i] = 1;
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Timed activities share out their own slots in time order and untimed ones keep theirs. For
    // 10:00, untimed, 08:00 at 0, 1, 2 this gives 2, 1, 0, so the untimed one follows the 08:00.
    for (std::size_t i = day, t = 0; i < end; ++i) today[i] = timed_at[i] ? timed[t++].second : i;
    for (const auto& [minute, i] : timed) {
      node_of[i] = chain.insert(chain.end(), Node{i});
      const ChainPlace& p = places[i];
      // try_emplace keeps the earliest timed ride of a route as the host. Rides that end where
      // they start never host a twin.
      if (plain_ride(*acts[i]) && p.moves && p.start != p.end)
        timed_rides.try_emplace(p.start + '\x1f' + p.end, node_of[i]);
    }
    const std::string day_start = here;
    bool stale = true;
    auto read_chain = [&] {
      by_here.clear();
      by_leaving.clear();
      std::string cur = day_start, growing;
      // Remembers for each city the last gap of the first stretch spent there. With two timed
      // rides inside 上海, its gap moves from before the first ride to the end of the chain, so an
      // untimed ride out follows both. A later return to the city leaves the gap alone.
      auto gap = [&](List::iterator it) {
        if (cur.empty()) return;
        auto [f, fresh] = by_here.try_emplace(cur, Spot{it, cur});
        if (fresh)
          growing = cur;
        else if (growing == cur)
          f->second = Spot{it, cur};
      };
      for (auto it = chain.begin(); it != chain.end(); ++it) {
        gap(it);
        // The host has already made this move, so counting the twin would move the traveller
        // twice.
        if (it->twin) continue;
        const ChainPlace& p = places[it->index];
        if (!p.moves) {
          // An activity of another city ends the stretch. From 上海 with lunch in 苏州 and then 苏州 to
          // 上海, the gap for 上海 must stay before lunch, or the ride out would land after it.
          if (!p.start.empty() && p.start != cur) growing.clear();
          continue;
        }
        by_leaving.try_emplace(p.start, Spot{it, cur});
        // A leg that leaves from elsewhere ends the stretch even if it arrives in cur. From 上海
        // with only a train 昆山 to 上海, the gap stays before the train, where the ride out to 昆山
        // belongs.
        if (p.start != cur) growing.clear();
        if (p.end != cur) {
          cur = p.end;
          growing.clear();
        }
      }
      gap(chain.end());
      stale = false;
    };
    for (std::size_t i = day; i < end; ++i) {
      if (timed_at[i]) continue;
      const ChainPlace& p = places[i];
      // The neighbour is already in the chain: timed activities went in first, and untimed ones
      // are placed in index order.
      auto after_previous = [&] { return i == day ? chain.begin() : std::next(node_of[today[i - 1]]); };
      if (p.start.empty()) {
        node_of[i] = chain.insert(after_previous(), Node{i});
        continue;
      }
      if (plain_ride(*acts[i]) && p.moves && p.start != p.end)
        if (auto host = timed_rides.find(p.start + '\x1f' + p.end); host != timed_rides.end()) {
          // It goes directly behind the host, so a second twin of the same ride lands before the
          // first. Twins move nobody, so the spots stay valid.
          node_of[i] = chain.insert(std::next(host->second), Node{i, true});
          continue;
        }
      if (stale) read_chain();
      const Spot* spot = nullptr;
      // Being in the start city comes first; failing that, the activity goes before the first leg
      // leaving its end city. From 佛山 with a leg 广州 to 上海, a meal in 广州 takes the second way and
      // precedes the leg.
      if (auto f = by_here.find(p.start); f != by_here.end())
        spot = &f->second;
      else if (auto g = by_leaving.find(p.end); g != by_leaving.end())
        spot = &g->second;
      if (!spot) {
        node_of[i] = chain.insert(after_previous(), Node{i, false, !p.moves});
        stale = true;
        continue;
      }
      // Later insertions at one spot fall behind earlier ones, which keeps the input order. The
      // chain is read again only when the activity leaves the traveller in another city than the
      // gap had.
      node_of[i] = chain.insert(spot->at, Node{i});
      if (spot->here != p.end) stale = true;
    }
    for (const Node& node : chain) {
      const ChainPlace& p = places[node.index];
      if (p.moves && !node.twin) here = p.end;
      out.push_back(ChainEntry{node.index, node.twin, node.stray});
    }
    for (std::size_t i = day; i < end; ++i) timed_at[i] = 0;
    day = end;
  }
  return out;
}

// How often each kind of activity appears in a generated day (weights).
struct DayMix {
  // The fields stand in the order of the kind numbers in generated_days, so its weights array and
  // switch must change with them.
  int timed_leg, timed_ride, untimed_leg, untimed_ride, meal, night, no_place, twin;
};

// Needs at most seven cities, the length of names, at most 31 days for real July dates, and a
// positive sum of weights, since pick divides by it.
std::vector<TripActivity> generated_days(unsigned seed, const DayMix& mix, int cities, int days, int per_day) {
  static const char* const names[] = {"上海", "苏州", "杭州", "南京", "北京", "广州", "成都"};
  std::mt19937 rng(seed);
  auto pick = [&](int bound) { return static_cast<int>(rng() % static_cast<unsigned>(bound)); };
  auto city = [&] { return std::string(names[pick(cities)]); };
  const int weights[] = {mix.timed_leg,    mix.timed_ride, mix.untimed_leg, mix.untimed_ride,
                         mix.meal,         mix.night,      mix.no_place,    mix.twin};
  int total = 0;
  for (int w : weights) total += w;
  std::vector<TripActivity> out;
  for (int d = 0; d < days; ++d) {
    const std::string date = fmt::format("2025-07-{:02}", d + 1);
    std::vector<std::pair<std::string, std::string>> timed_ride_ends;
    for (int k = 0; k < per_day; ++k) {
      // Walks the weights until the roll falls inside one. With 2, 3, 1, 3 in front, a roll of 6
      // drops to 4, 1 and 0 and stops at kind 3. A weight of 0 is never chosen.
      int roll = pick(total), kind = 0;
      while (roll >= weights[kind]) roll -= weights[kind++];
      TripActivity a;
      a.ticket_record_id = fmt::format("d{}k{}", d, k);
      a.ticket_name = a.ticket_record_id;
      a.date = date;
      const std::string from = city(), to = pick(3) == 0 ? from : city();
      const std::string time = fmt::format("{:02}:{:02}", pick(24), pick(4) * 15);
      switch (kind) {
        case 0: a.ticket_type = "火车票", a.start_city = from, a.end_city = a.city = to, a.start_time = time; break;
        case 1:
          a.ticket_type = "网约车行程单", a.start_city = from, a.end_city = a.city = to, a.start_time = time;
          timed_ride_ends.emplace_back(from, to);
          break;
        case 2: a.ticket_type = "机票", a.start_city = from, a.end_city = a.city = to; break;
        case 3: a.ticket_type = "网约车行程单", a.start_city = from, a.end_city = a.city = to; break;
        case 4: a.ticket_type = "dining", a.start_city = a.end_city = a.city = from; break;
        case 5: a.ticket_type = "hotel_stay", a.start_city = a.end_city = a.city = from; break;
        case 6: a.ticket_type = "dining"; break;
        default:  // the untimed bill of a timed ride of the day, when there is one
          a.ticket_type = "网约车行程单";
          // A picked ride may start and end in one city; its copy is then an ordinary ride, not a
          // twin.
          if (!timed_ride_ends.empty()) {
            const auto& [s, e] = timed_ride_ends[static_cast<std::size_t>(pick(static_cast<int>(timed_ride_ends.size())))];
            a.start_city = s, a.end_city = a.city = e;
          } else {
            a.start_city = from, a.end_city = a.city = to;
          }
          break;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

TEST(DayChainReference, IndexedChainOrdersEveryGeneratedDayAsAFullReadingDoes) {
  struct Case {
    const char* name;
    unsigned seeds;
    DayMix mix;
    int cities, days, per_day;
    std::optional<std::string> start;
  };
  // A case draws from the first cities of names, so the last one, with three, never generates its
  // start city 成都.
  const std::vector<Case> cases = {
      {"an ordinary mix over a week", 40, {2, 3, 1, 3, 4, 1, 1, 1}, 4, 7, 12, "上海"},
      {"mostly untimed moves between two cities", 40, {1, 1, 3, 6, 2, 2, 0, 1}, 2, 3, 30, "上海"},
      {"meals and nights with few moves, unknown start", 40, {1, 1, 1, 1, 6, 3, 2, 0}, 5, 4, 20, std::nullopt},
      {"many cities, twins of timed rides", 30, {1, 5, 1, 2, 2, 1, 1, 4}, 7, 2, 40, "北京"},
      {"one long day of everything", 10, {2, 2, 2, 4, 4, 2, 1, 1}, 6, 1, 400, "上海"},
      // Hundreds of activities crowd into a few places: the chain must keep
      // their order when it runs out of room between two neighbours.
      {"a crowded day in two cities", 6, {3, 1, 1, 1, 8, 1, 0, 0}, 2, 1, 1500, "上海"},
      {"a crowded day in one city", 4, {3, 1, 1, 1, 8, 1, 1, 1}, 1, 1, 1500, "上海"},
      {"a start city no activity names", 30, {2, 2, 2, 4, 4, 2, 1, 1}, 3, 3, 25, "成都"},
  };
  for (const auto& c : cases)
    for (unsigned seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE(fmt::format("{} seed {}", c.name, seed));
      const auto acts = generated_days(seed, c.mix, c.cities, c.days, c.per_day);
      std::vector<const TripActivity*> view;
      for (const auto& a : acts) view.push_back(&a);
      const auto want = plain_chain(view, c.start), got = day_chain(view, c.start);
      ASSERT_EQ(got.size(), want.size());
      // The companion mark is not compared: generated activities have no leg number, and
      // plain_chain does not set it.
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].index, want[i].index) << "at " << i;
        ASSERT_EQ(got[i].twin, want[i].twin) << "at " << i;
        ASSERT_EQ(got[i].stray, want[i].stray) << "at " << i;
      }
    }
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
