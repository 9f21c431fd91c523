#include "ai/trip_cluster/day_chain.h"

#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/trip_detection.h"
#include "util/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <set>
#include <unordered_map>

namespace kvr::ai::trip_cluster {
namespace {

using util::text::trim;

std::string chain_city(const OptText& text) {
  if (!text || trim(*text).empty()) return {};
  return normalize_place_to_city(trim(*text));
}

bool chain_ride(const TripActivity& a) { return is_ride_itinerary_type(trim(a.ticket_type)); }

// A train's or flight's number as one key: blanks left out, letters upper
// case ("g 7501" is G7501); empty when none is read.
std::string leg_number_key(const OptText& number) {
  std::string key;
  if (!number) return key;
  for (char c : *number) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return key;
}

// Minutes from departure to arrival, past midnight when it arrives earlier in
// the day than it left (a sleeper); none where either time is unread.
std::optional<int> leg_minutes(const TripActivity& a) {
  const auto from = minute_of_day(a.start_time), to = minute_of_day(a.end_time);
  if (!from || !to) return std::nullopt;
  return (*to - *from + 24 * 60) % (24 * 60);
}

// `a`'s route holds `b`'s, as far as the tickets tell.
bool route_holds(const TripActivity& a, const TripActivity& b) {
  const bool same_start = chain_city(a.start_city) == chain_city(b.start_city);
  const bool same_end = chain_city(a.end_city) == chain_city(b.end_city);
  if (same_start && same_end) return true;
  if (same_start) {
    const auto x = leg_minutes(a), y = leg_minutes(b);
    return !x || !y || *x >= *y;
  }
  const auto x = minute_of_day(a.start_time), y = minute_of_day(b.start_time);
  return !x || !y || *x <= *y;
}

// One activity's place with its cities as small numbers (-1: none).
struct ChainSlot {
  int start = -1, end = -1;
  bool moves = false;
  bool ride = false;
};

struct ChainNode {
  std::size_t index = 0;
  bool twin = false;
  bool stray = false;
  bool companion = false;
  std::uint64_t label = 0;  // grows along the chain: order in constant time
};
using ChainList = std::list<ChainNode>;
using ChainIt = ChainList::iterator;

struct ChainBefore {
  bool operator()(ChainIt a, ChainIt b) const { return a->label < b->label; }
};
using ChainSet = std::set<ChainIt, ChainBefore>;

// Labels lie strictly between 0 and 2^62. When two neighbours leave no room,
// the smallest aligned range around them that is sparse enough is spread out
// again; a range of 2^i labels may hold at most (4/3)^i activities, which
// keeps each insertion at log time on average.
constexpr std::uint64_t kChainTop = std::uint64_t{1} << 62;

void spread_labels(ChainList& chain, ChainIt base) {
  const std::uint64_t v = base->label;
  ChainIt first = base, last = base;
  std::size_t count = 1;
  double room = 1.0;
  for (int bits = 1; bits <= 62; ++bits) {
    room *= 4.0 / 3.0;
    const std::uint64_t size = std::uint64_t{1} << bits;
    const std::uint64_t lo = v & ~(size - 1), hi = lo + size;
    while (first != chain.begin() && std::prev(first)->label >= lo) --first, ++count;
    while (std::next(last) != chain.end() && std::next(last)->label < hi) ++last, ++count;
    if (static_cast<double>(count + 1) > room) continue;
    const std::uint64_t step = size / (count + 1);
    std::uint64_t label = lo;
    for (ChainIt it = first;; ++it) {
      label += step;
      it->label = label;
      if (it == last) break;
    }
    return;
  }
}

ChainIt insert_labelled(ChainList& chain, ChainIt at, ChainNode node) {
  auto room = [&] {
    const std::uint64_t lo = at == chain.begin() ? 0 : std::prev(at)->label;
    const std::uint64_t hi = at == chain.end() ? kChainTop : at->label;
    return std::pair{lo, hi};
  };
  auto [lo, hi] = room();
  if (hi - lo < 2) {
    spread_labels(chain, at == chain.begin() ? at : std::prev(at));
    std::tie(lo, hi) = room();
  }
  node.label = lo + (hi - lo) / 2;
  return chain.insert(at, node);
}

}  // namespace

bool same_leg(const TripActivity& a, const TripActivity& b) {
  if (!is_transport_activity(a) || !is_transport_activity(b) || a.date != b.date) return false;
  if (is_flight_type(trim(a.ticket_type)) != is_flight_type(trim(b.ticket_type))) return false;
  const std::string number = leg_number_key(a.leg_number);
  if (number.empty() || number != leg_number_key(b.leg_number)) return false;
  const std::string from = chain_city(a.start_city), to = chain_city(a.end_city);
  const bool same_start = !from.empty() && from == chain_city(b.start_city);
  const bool same_end = !to.empty() && to == chain_city(b.end_city);
  if (!same_start && !same_end) return false;
  // Boarding at one station, they leave at one time; boarding at another on
  // the way, later.
  if (same_start) {
    const auto x = minute_of_day(a.start_time), y = minute_of_day(b.start_time);
    if (x && y && *x != *y) return false;
  }
  return true;
}

std::vector<std::size_t> leg_hosts(const std::vector<const TripActivity*>& acts) {
  const std::size_t n = acts.size();
  std::vector<std::size_t> host(n);
  for (std::size_t i = 0; i < n; ++i) host[i] = i;
  // Tickets of one kind, day and number, in input order: the only ones that
  // can share a leg.
  std::unordered_map<std::string, std::vector<std::size_t>> buckets;
  for (std::size_t i = 0; i < n; ++i) {
    const TripActivity& a = *acts[i];
    if (!a.leg_number || !is_transport_activity(a)) continue;
    std::string number = leg_number_key(a.leg_number);
    if (number.empty()) continue;
    std::string key = a.date;
    key += is_flight_type(trim(a.ticket_type)) ? "|F|" : "|T|";
    key += number;
    buckets[std::move(key)].push_back(i);
  }
  std::vector<std::size_t> parent, members;
  for (auto& [key, bucket] : buckets) {
    if (bucket.size() < 2) continue;
    const std::size_t k = bucket.size();
    parent.resize(k);
    for (std::size_t x = 0; x < k; ++x) parent[x] = x;
    auto root = [&](std::size_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (std::size_t x = 0; x < k; ++x)
      for (std::size_t y = x + 1; y < k; ++y)
        if (root(x) != root(y) && same_leg(*acts[bucket[x]], *acts[bucket[y]])) parent[root(y)] = root(x);
    for (std::size_t r = 0; r < k; ++r) {
      if (root(r) != r) continue;
      members.clear();
      for (std::size_t x = 0; x < k; ++x)
        if (root(x) == r) members.push_back(bucket[x]);
      if (members.size() < 2) continue;
      // Timed tickets first, each group in input order.
      std::stable_partition(members.begin(), members.end(),
                            [&](std::size_t i) { return minute_of_day(acts[i]->start_time).has_value(); });
      std::size_t chosen = members.front();
      for (std::size_t m : members)
        if (std::all_of(members.begin(), members.end(),
                        [&](std::size_t o) { return o == m || route_holds(*acts[m], *acts[o]); })) {
          chosen = m;
          break;
        }
      for (std::size_t m : members) host[m] = chosen;
    }
  }
  return host;
}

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

// Reading the chain from the start, the traveller is in a city `c` first
// right after the first activity that moves them there (or from the start of
// the day, when the day starts there), and stays there until an activity that
// belongs to no city or to another one; the end of that first run is where an
// untimed activity from `c` goes. An untimed one from elsewhere goes before
// the first activity that moves the traveller out of the city it ends in.
//
// Rather than reading the whole chain again for each untimed activity, the
// day keeps the few facts that reading needs, each indexed by position:
// the first move into and out of each city, the moves in order (where the
// traveller is at any point), the activities that name a city in order, and
// among them those that start a run of a different city. An insertion updates
// them in log time. Insertions that cannot change where anything goes (one
// naming no place, a twin, one that leaves the traveller where it found them)
// join the facts only when the next insertion that can does, so every
// activity sees the chain exactly as a full reading at that point would.
std::vector<ChainEntry> day_chain(const std::vector<const TripActivity*>& acts,
                                  const std::optional<std::string>& start_city) {
  const std::size_t n = acts.size();
  std::unordered_map<std::string, int> city_ids;
  auto city_id = [&](const std::string& city) {
    if (city.empty()) return -1;
    return city_ids.try_emplace(city, static_cast<int>(city_ids.size())).first->second;
  };
  std::vector<ChainSlot> slots(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ChainPlace p = chain_place(*acts[i]);
    slots[i] = ChainSlot{city_id(p.start), city_id(p.end), p.moves, chain_ride(*acts[i])};
  }
  std::vector<ChainEntry> out;
  out.reserve(n);
  int here = city_id(chain_city(start_city));
  // The other tickets of a leg follow the one standing for it; they take no
  // part in where anything else goes.
  const std::vector<std::size_t> host = leg_hosts(acts);
  std::unordered_map<std::size_t, std::vector<std::size_t>> companions;
  for (std::size_t i = 0; i < n; ++i)
    if (host[i] != i) companions[host[i]].push_back(i);
  auto companion = [&](std::size_t i) { return host[i] != i; };

  ChainList chain;
  std::vector<ChainIt> node_of(n);  // valid for the day being ordered
  std::vector<char> timed_at(n, 0);
  // The producers' order within a day: timed activities in the places timed
  // ones held, by time; the others where they were.
  std::vector<std::size_t> today(n);
  std::vector<std::pair<int, std::size_t>> timed;
  std::unordered_map<std::uint64_t, ChainIt> timed_rides;  // (start, end) -> the timed ride
  auto ride_key = [](const ChainSlot& s) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.start)) << 32) |
           static_cast<std::uint32_t>(s.end);
  };
  std::unordered_map<int, ChainIt> first_into, first_out;
  ChainSet moves, named, run_starts;
  std::vector<ChainIt> waiting;
  for (std::size_t day = 0; day < n;) {
    std::size_t end = day;
    while (end < n && acts[end]->date == acts[day]->date) ++end;
    chain.clear();
    timed.clear();
    timed_rides.clear();
    first_into.clear();
    first_out.clear();
    moves.clear();
    named.clear();
    run_starts.clear();
    waiting.clear();
    for (std::size_t i = day; i < end; ++i)
      if (auto m = minute_of_day(acts[i]->start_time)) timed.emplace_back(*m, i), timed_at[i] = 1;
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = day, t = 0; i < end; ++i) today[i] = timed_at[i] ? timed[t++].second : i;
    for (const auto& [minute, i] : timed) {
      node_of[i] = insert_labelled(chain, chain.end(), ChainNode{i, false, false, companion(i)});
      if (companion(i)) continue;
      waiting.push_back(node_of[i]);
      const ChainSlot& s = slots[i];
      if (s.ride && s.moves && s.start != s.end) timed_rides.try_emplace(ride_key(s), node_of[i]);
    }

    const int day_start = here;
    // Activities of one city (starting and ending there) run together; one
    // between two cities is a run of its own.
    auto same_run = [&](ChainIt a, ChainIt b) {
      const ChainSlot &x = slots[a->index], &y = slots[b->index];
      return x.start == x.end && y.start == y.end && x.start == y.start;
    };
    auto take_in = [&](ChainIt it) {
      const ChainSlot& s = slots[it->index];
      if (it->twin || s.start < 0) return;
      if (s.moves) {
        for (auto [map, city] : {std::pair{&first_into, s.end}, std::pair{&first_out, s.start}}) {
          auto [f, fresh] = map->try_emplace(city, it);
          if (!fresh && it->label < f->second->label) f->second = it;
        }
        moves.insert(it);
      }
      const auto at = named.insert(it).first;
      if (at == named.begin() || !same_run(*std::prev(at), it))
        run_starts.insert(it);
      if (const auto next = std::next(at); next != named.end()) {
        if (same_run(it, *next))
          run_starts.erase(*next);
        else
          run_starts.insert(*next);
      }
    };
    bool stale = true;
    auto catch_up = [&] {
      for (ChainIt it : waiting) take_in(it);
      waiting.clear();
      stale = false;
    };
    // The end of the first run in `city`, if the traveller is ever there.
    auto run_end = [&](int city) -> std::optional<ChainIt> {
      ChainSet::iterator first;
      if (city == day_start) {
        first = named.begin();
      } else {
        const auto f = first_into.find(city);
        if (f == first_into.end()) return std::nullopt;
        first = named.upper_bound(f->second);
      }
      if (first == named.end()) return chain.end();
      const ChainSlot& s = slots[(*first)->index];
      if (s.start != city || s.end != city) return *first;
      const auto next = run_starts.upper_bound(*first);
      return next == run_starts.end() ? chain.end() : *next;
    };

    for (std::size_t i = day; i < end; ++i) {
      if (timed_at[i]) continue;
      const ChainSlot& s = slots[i];
      auto after_previous = [&] { return i == day ? chain.begin() : std::next(node_of[today[i - 1]]); };
      if (companion(i)) {
        node_of[i] = insert_labelled(chain, after_previous(), ChainNode{i, false, false, true});
        continue;
      }
      if (s.start < 0) {
        node_of[i] = insert_labelled(chain, after_previous(), ChainNode{i});
        continue;
      }
      if (s.ride && s.moves && s.start != s.end)
        if (auto host = timed_rides.find(ride_key(s)); host != timed_rides.end()) {
          node_of[i] = insert_labelled(chain, std::next(host->second), ChainNode{i, true});
          continue;
        }
      if (stale) catch_up();
      // Where the traveller is in its first city, else before what leaves
      // from its last one.
      std::optional<ChainIt> spot = run_end(s.start);
      int spot_here = s.start;
      if (!spot)
        if (auto g = first_out.find(s.end); g != first_out.end()) {
          spot = g->second;
          const auto at = moves.find(g->second);
          spot_here = at == moves.begin() ? day_start : slots[(*std::prev(at))->index].end;
        }
      if (!spot) {
        // What moves the traveller says where they were by itself.
        node_of[i] = insert_labelled(chain, after_previous(), ChainNode{i, false, !s.moves});
        waiting.push_back(node_of[i]);
        stale = true;
        continue;
      }
      node_of[i] = insert_labelled(chain, *spot, ChainNode{i});
      waiting.push_back(node_of[i]);
      if (spot_here != s.end) stale = true;
    }

    for (const ChainNode& node : chain) {
      if (node.companion) continue;
      const ChainSlot& s = slots[node.index];
      if (s.moves && !node.twin) here = s.end;
      out.push_back(ChainEntry{node.index, node.twin, node.stray, slots[node.index].start < 0});
      if (const auto f = companions.find(node.index); f != companions.end())
        for (std::size_t c : f->second) out.push_back(ChainEntry{c, false, false, slots[c].start < 0, true});
    }
    for (std::size_t i = day; i < end; ++i) timed_at[i] = 0;
    day = end;
  }
  return out;
}

}  // namespace kvr::ai::trip_cluster
