#include "ai/trip_cluster/day_chain.h"

#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/trip_detection.h"
#include "util/text.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <unordered_map>

namespace kvr::ai::trip_cluster {
namespace {

using util::text::trim;

std::string chain_city(const OptText& text) {
  if (!text || trim(*text).empty()) return {};
  return normalize_place_to_city(trim(*text));
}

bool chain_ride(const TripActivity& a) { return is_ride_itinerary_type(trim(a.ticket_type)); }

struct ChainNode {
  std::size_t index = 0;
  bool twin = false;
  bool stray = false;
};
using ChainList = std::list<ChainNode>;

// A place to insert before, found by one reading of the day's chain, and
// where the traveller is there.
struct ChainSpot {
  ChainList::iterator at;
  std::string here;
};

}  // namespace

ChainPlace chain_place(const TripActivity& a) {
  ChainPlace p;
  const std::string from = chain_city(a.start_city), to = chain_city(a.end_city);
  if ((is_transport_activity(a) || chain_ride(a)) && !from.empty() && !to.empty()) {
    p.start = from;
    p.end = to;
    p.moves = true;
    return p;
  }
  std::string city = chain_city(a.city);
  if (city.empty()) city = to.empty() ? from : to;
  p.start = p.end = city;
  // A night says where the traveller sleeps; a meal or a half-read leg only
  // where it was billed or began.
  p.moves = !city.empty() && (is_stay_activity(a) || chain_ride(a));
  return p;
}

std::vector<ChainEntry> day_chain(const std::vector<const TripActivity*>& acts,
                                  const std::optional<std::string>& start_city) {
  const std::size_t n = acts.size();
  std::vector<ChainPlace> places(n);
  for (std::size_t i = 0; i < n; ++i) places[i] = chain_place(*acts[i]);
  std::vector<ChainEntry> out;
  out.reserve(n);
  std::string here = chain_city(start_city);

  ChainList chain;
  std::vector<ChainList::iterator> node_of(n);  // valid for the day being ordered
  std::vector<char> timed_at(n, 0);
  // The producers' order within a day: timed activities in the places timed
  // ones held, by time; the others where they were.
  std::vector<std::size_t> today(n);
  std::vector<std::pair<int, std::size_t>> timed;
  std::unordered_map<std::string, ChainList::iterator> timed_rides;  // "start\x1fend" -> the timed ride
  std::unordered_map<std::string, ChainSpot> by_here, by_leaving;
  for (std::size_t day = 0; day < n;) {
    std::size_t end = day;
    while (end < n && acts[end]->date == acts[day]->date) ++end;
    chain.clear();
    timed.clear();
    timed_rides.clear();
    for (std::size_t i = day; i < end; ++i)
      if (auto m = minute_of_day(acts[i]->start_time)) timed.emplace_back(*m, i), timed_at[i] = 1;
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = day, t = 0; i < end; ++i) today[i] = timed_at[i] ? timed[t++].second : i;
    for (const auto& [minute, i] : timed) {
      node_of[i] = chain.insert(chain.end(), ChainNode{i});
      const ChainPlace& p = places[i];
      if (chain_ride(*acts[i]) && p.moves && p.start != p.end)
        timed_rides.try_emplace(p.start + '\x1f' + p.end, node_of[i]);
    }

    // One reading of the chain: for each city the end of the first run of
    // places where the traveller is there, and the first activity leaving it.
    const std::string day_start = here;
    bool stale = true;
    auto read_chain = [&] {
      by_here.clear();
      by_leaving.clear();
      std::string cur = day_start, growing;
      auto gap = [&](ChainList::iterator it) {
        if (cur.empty()) return;
        auto [f, fresh] = by_here.try_emplace(cur, ChainSpot{it, cur});
        if (fresh)
          growing = cur;
        else if (growing == cur)
          f->second = ChainSpot{it, cur};
      };
      for (auto it = chain.begin(); it != chain.end(); ++it) {
        gap(it);
        if (it->twin) continue;
        const ChainPlace& p = places[it->index];
        if (!p.moves) {
          // A meal of another city stands where the traveller was not in
          // `cur`: the run in `cur` ends before it.
          if (!p.start.empty() && p.start != cur) growing.clear();
          continue;
        }
        by_leaving.try_emplace(p.start, ChainSpot{it, cur});
        // One that starts elsewhere says the traveller had left `cur` before it.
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
      auto after_previous = [&] { return i == day ? chain.begin() : std::next(node_of[today[i - 1]]); };
      if (p.start.empty()) {
        node_of[i] = chain.insert(after_previous(), ChainNode{i});
        continue;
      }
      if (chain_ride(*acts[i]) && p.moves && p.start != p.end)
        if (auto host = timed_rides.find(p.start + '\x1f' + p.end); host != timed_rides.end()) {
          node_of[i] = chain.insert(std::next(host->second), ChainNode{i, true});
          continue;
        }
      if (stale) read_chain();
      // Where the traveller is in its first city, else before what leaves
      // from its last one.
      const ChainSpot* spot = nullptr;
      if (auto f = by_here.find(p.start); f != by_here.end())
        spot = &f->second;
      else if (auto g = by_leaving.find(p.end); g != by_leaving.end())
        spot = &g->second;
      if (!spot) {
        // What moves the traveller says where they were by itself.
        node_of[i] = chain.insert(after_previous(), ChainNode{i, false, !p.moves});
        stale = true;
        continue;
      }
      node_of[i] = chain.insert(spot->at, ChainNode{i});
      if (spot->here != p.end) stale = true;
    }

    for (const ChainNode& node : chain) {
      const ChainPlace& p = places[node.index];
      if (p.moves && !node.twin) here = p.end;
      out.push_back(ChainEntry{node.index, node.twin, node.stray});
    }
    for (std::size_t i = day; i < end; ++i) timed_at[i] = 0;
    day = end;
  }
  return out;
}

}  // namespace kvr::ai::trip_cluster
