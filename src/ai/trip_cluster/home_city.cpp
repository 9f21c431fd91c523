#include "ai/trip_cluster/home_city.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/day_chain.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "ai/trip_cluster/trip_detection.h"
#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/store_operation.h"
#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/english_names.h"
#include "city_mapping/stations.h"
#include "db/etl/etl_values.h"
#include "db/refund_flag.h"
#include "logger/logger.h"
#include "ticket_store/readers.h"
#include "util/sqlite_stamp.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kvr::ai::trip_cluster {
namespace {

using util::text::trim;

// Cities in name order, so the log line and full ties are the same on every run.
using CityCounts = std::map<std::string, std::uint64_t>;

std::string table_text(const CityCounts& t) {
  std::string out = "{";
  bool first = true;
  for (const auto& [city, n] : t) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": {}", city, n);
  }
  return out + "}";
}

// The first id of a JSON array of strings, or none when the text is not one
// (or the array is empty).
std::optional<std::string> first_ticket_id(const std::string& ids) {
  auto list = ticket_id_list(ids);
  if (!list || list->empty()) return std::nullopt;
  return std::move(list->front());
}

struct Candidate {
  std::string city;
  std::uint64_t transport_mentions = 0;
  std::uint64_t hotel_stay_records = 0;
};

}  // namespace

namespace {

std::string place_to_city(std::string_view place) {
  const std::string_view t = trim(place);
  if (t.empty()) return {};
  // An English or pinyin name in any letter case (Beijing, BEIJING) is its
  // city, so home-city counting and trips read it as the Chinese name.
  if (auto chinese = city_mapping::english_city_to_chinese(t)) return std::string(*chinese);
  // An airport written without its city (高崎机场T4) is its city's.
  if (auto airport = city_mapping::airport_name_city(t)) return std::string(*airport);
  std::string city = city_mapping::extract_city_from_station(t);
  if (!city.empty() && city_mapping::CITY_COORDINATES->contains(city)) return city;
  return city_mapping::station_to_city(t);
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

thread_local TrainRefundMemo* t_refund_memo = nullptr;

}  // namespace

std::string normalize_place_to_city(std::string_view place) {
  // The answer depends on the built-in tables only; clustering asks for the
  // same few places hundreds of thousands of times.
  thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> memo;
  if (auto it = memo.find(place); it != memo.end()) return it->second;
  if (memo.size() >= 4096) memo.clear();
  std::string city = place_to_city(place);
  memo.emplace(std::string(place), city);
  return city;
}

bool is_same_city(std::string_view a, std::string_view b) {
  const std::string na = normalize_place_to_city(a);
  return !na.empty() && na == normalize_place_to_city(b);
}

TrainRefundMemo::TrainRefundMemo(util::sqlite::Connection& conn) : conn_(&conn), outer_(t_refund_memo) {
  t_refund_memo = this;
}

TrainRefundMemo::~TrainRefundMemo() { t_refund_memo = outer_; }

bool is_train_ticket_refunded(util::sqlite::Connection& conn, std::string_view ticket_record_id) {
  auto row_refunded = [&] {
    auto row = ticket_store::get_train_ticket_by_record_id(conn, ticket_record_id);
    return row && *row && db::is_refunded_flag((*row)->refund_flag);
  };
  TrainRefundMemo* memo = t_refund_memo && t_refund_memo->conn_ == &conn ? t_refund_memo : nullptr;
  bool refunded;
  if (!memo) {
    refunded = row_refunded();
  } else if (auto it = memo->rows_.find(std::string(ticket_record_id)); it != memo->rows_.end()) {
    refunded = it->second;
  } else {
    refunded = row_refunded();
    memo->rows_.emplace(std::string(ticket_record_id), refunded);
  }
  return refunded;
}

namespace {

// One warehouse train, flight or ride as the night walk reads it: a leg
// between two read cities, or a ride in one read city (`start`).
struct WalkRow {
  long day = 0;
  bool leg = false;
  std::string start, end;
  OptText start_time;
  std::optional<int> departs, arrives;  // minutes after midnight
  const char* type = "";                // the leg's kind as day_chain reads it
};

// The nights of one live stay: from check-in to the night before check-out,
// or the check-in night alone when no later check-out is written.
struct StayNights {
  long first = 0, last = 0;
  std::string city;  // normalised; empty when the stay names none
};

// Where the traveller sleeps when not in a hotel, night by night from the
// first dated train, flight, ride or meal to the last: the nights that count
// for each city. A day with legs ends where its last leg arrives (legs in the
// order day_chain gives them, untimed ones chained from where the traveller
// is); a day with rides but no leg in the city of most of them (a tie: not
// known); any other day keeps the city of the day before, since a meal's
// seller says nothing of where its buyer slept. No city gets a night in a
// hotel (the traveller is then in the stay's city), a night on a leg that
// arrives after midnight, or the night of a day whose city is not known.
// Every other night waits for what next says where the traveller is (a day
// with a leg or ride, a hotel night) and counts only when that begins in
// its city: else the way back is not on file (or the way out was by car),
// and after the last row nothing says where the nights went.
// Nor does a night beside a stay (the night before its first or after its
// last) count for the stay's own city: the stay builder dates a stay known
// from its invoice alone to the invoice's day and the night before, where the
// invoice, written at check-in or at check-out, may cover the night beside it,
// and a visitor who sleeps on in the city of his hotel is in another hotel
// not on file rather than at home. A resident with a hotel night at home
// loses at most the two nights beside it.
// Long runs without a row are taken whole, so the walk costs the rows and
// the stays, not the days between them.
CityCounts nights_by_city(std::vector<WalkRow>& rows, std::vector<StayNights>& stays, long first, long last) {
  CityCounts nights;
  std::stable_sort(rows.begin(), rows.end(), [](const WalkRow& a, const WalkRow& b) { return a.day < b.day; });
  std::sort(stays.begin(), stays.end(), [](const StayNights& a, const StayNights& b) { return a.first < b.first; });
  // The nights beside each stay with the stay's city, by night, each once.
  std::vector<std::pair<long, const std::string*>> beside;
  for (const StayNights& st : stays)
    if (!st.city.empty()) beside.insert(beside.end(), {{st.first - 1, &st.city}, {st.last + 1, &st.city}});
  auto by_night = [](const auto& a, const auto& b) { return std::tie(a.first, *a.second) < std::tie(b.first, *b.second); };
  std::sort(beside.begin(), beside.end(), by_night);
  beside.erase(std::unique(beside.begin(), beside.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && *a.second == *b.second; }),
               beside.end());
  std::optional<std::string> here;
  std::uint64_t waiting = 0;  // nights since the last place known, all in `here`
  long waiting_from = 0;      // the first of them
  auto hold = [&](long night, std::uint64_t n) {
    if (!waiting) waiting_from = night;
    waiting += n;
  };
  auto settle = [&](const std::string* next_start) {
    if (waiting && here && next_start && *next_start == *here) {
      const long end = waiting_from + static_cast<long>(waiting);
      auto b = std::lower_bound(beside.begin(), beside.end(), waiting_from,
                                [](const auto& e, long night) { return e.first < night; });
      for (; b != beside.end() && b->first < end; ++b)
        if (*b->second == *here) --waiting;
      if (waiting) nights[*here] += waiting;
    }
    waiting = 0;
  };
  std::vector<const StayNights*> active;
  std::vector<TripActivity> legs;
  std::vector<const TripActivity*> leg_refs;
  std::map<std::string, std::uint64_t> ride_cities;
  std::size_t r = 0, s = 0;
  for (long d = first; d <= last;) {
    while (s < stays.size() && stays[s].first <= d) active.push_back(&stays[s++]);
    std::erase_if(active, [&](const StayNights* a) { return a->last < d; });
    // The stay checked into last is where the traveller sleeps tonight.
    const StayNights* stay = nullptr;
    for (const StayNights* a : active)
      if (!stay || a->first >= stay->first) stay = a;
    while (r < rows.size() && rows[r].day < d) ++r;
    if (r == rows.size() || rows[r].day != d) {
      // No leg and no ride: every day up to the next row or change of stay is alike.
      long next = last + 1;
      if (r < rows.size()) next = std::min(next, rows[r].day);
      if (s < stays.size()) next = std::min(next, stays[s].first);
      if (stay) {
        for (const StayNights* a : active) next = std::min(next, a->last + 1);
        settle(&stay->city);
        here = stay->city.empty() ? std::nullopt : std::optional<std::string>(stay->city);
      } else if (here) {
        hold(d, static_cast<std::uint64_t>(next - d));
      }
      d = next;
      continue;
    }
    legs.clear();
    ride_cities.clear();
    bool overnight = false;
    for (; r < rows.size() && rows[r].day == d; ++r) {
      const WalkRow& w = rows[r];
      if (!w.leg) {
        ++ride_cities[w.start];
        continue;
      }
      TripActivity a;
      a.ticket_type = w.type;
      a.start_city = w.start;
      a.end_city = w.end;
      a.start_time = w.start_time;
      legs.push_back(std::move(a));
      if (w.departs && w.arrives && *w.arrives < *w.departs) overnight = true;
    }
    std::optional<std::string> begins, ends;
    if (legs.size() == 1) {
      begins = *legs.front().start_city;
      ends = *legs.front().end_city;
    } else if (!legs.empty()) {
      leg_refs.clear();
      for (const TripActivity& a : legs) leg_refs.push_back(&a);
      for (const ChainEntry& e : day_chain(leg_refs, here)) {
        if (e.twin || e.companion) continue;
        if (!begins) begins = *legs[e.index].start_city;
        ends = *legs[e.index].end_city;
      }
    } else {
      std::uint64_t most = 0;
      bool tie = false;
      for (const auto& [city, n] : ride_cities) {
        if (n > most) most = n, ends = city, tie = false;
        else if (n == most) tie = true;
      }
      if (tie) ends.reset();
      begins = ends;
    }
    settle(begins ? &*begins : nullptr);
    if (stay) {
      here = stay->city.empty() ? std::nullopt : std::optional<std::string>(stay->city);
    } else {
      here = ends;
      if (ends && !overnight) hold(d, 1);
    }
    ++d;
  }
  return nights;
}

std::expected<std::optional<std::string>, std::string> compute_home_city(util::sqlite::Connection& conn) {
  CityCounts stays;
  std::vector<StayNights> stay_nights;
  {
    auto st = conn.prepare(
        "SELECT * FROM hotel_stays\n             WHERE deleted_at IS NULL\n             ORDER BY stay_start_date DESC");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto stay = archive_record_service::map_hotel_stay_row(*st);
      if (!stay) return std::unexpected(stay.error());
      std::string city = stay->city_name ? normalize_place_to_city(*stay->city_name) : std::string();
      if (!city.empty()) ++stays[city];
      // Every live stay is a night away from home, whatever city it names.
      const auto in = stay->stay_start_date ? db::etl::parse_iso_day(*stay->stay_start_date) : std::nullopt;
      const auto out = stay->stay_end_date ? db::etl::parse_iso_day(*stay->stay_end_date) : std::nullopt;
      if (in) stay_nights.push_back(StayNights{*in, out && *out > *in ? *out - 1 : *in, std::move(city)});
    }
  }

  CityCounts transport;
  std::vector<WalkRow> walk;
  std::optional<long> first_day, last_day;
  auto within = [&](long day) {
    first_day = std::min(first_day.value_or(day), day);
    last_day = std::max(last_day.value_or(day), day);
  };
  {
    auto st = conn.prepare(
        "SELECT start_city, end_city, activity_type, ticket_record_ids, activity_date, activity_start_time, "
        "activity_end_time\n             FROM dwd_trip_activity \n             WHERE activity_type IN ('flight', "
        "'train', 'ride_hailing')");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto start = db::read_optional_text(*st, 0);
      auto end = db::read_optional_text(*st, 1);
      auto type = db::read_optional_text(*st, 2);
      auto ids = db::read_optional_text(*st, 3);
      auto date = db::read_optional_text(*st, 4);
      auto departs = db::read_optional_text(*st, 5);
      auto arrives = db::read_optional_text(*st, 6);
      if (!start || !end || !type || !ids || !date || !departs || !arrives) continue;
      if (*type == "train" && *ids) {
        auto first = first_ticket_id(**ids);
        if (first && !first->empty() && is_train_ticket_refunded(conn, *first)) continue;
      }
      std::string from = *start ? normalize_place_to_city(**start) : std::string();
      std::string to = *end ? normalize_place_to_city(**end) : std::string();
      for (const std::string* city : {&from, &to})
        if (!city->empty()) ++transport[*city];
      const auto day = *date ? db::etl::parse_iso_day(**date) : std::nullopt;
      if (!day) continue;
      within(*day);
      const bool ride = *type == "ride_hailing";
      WalkRow w;
      w.day = *day;
      if (!from.empty() && !to.empty() && from != to) {
        w.leg = true;
        w.type = ride ? "ride_hailing_itinerary" : *type == "train" ? "train" : "flight";
        w.start = std::move(from);
        w.end = std::move(to);
        w.departs = minute_of_day(*departs);
        w.arrives = minute_of_day(*arrives);
        w.start_time = std::move(*departs);
      } else if (ride && (!from.empty() || !to.empty())) {
        w.start = from.empty() ? std::move(to) : std::move(from);
      } else {
        continue;
      }
      walk.push_back(std::move(w));
    }
  }
  {
    // Meals move nobody; their days only carry the walk on to the last one.
    auto st = conn.prepare("SELECT DISTINCT activity_date FROM dwd_trip_activity WHERE activity_type = 'dining'");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      auto date = db::read_optional_text(*st, 0);
      if (!date || !*date) continue;
      if (const auto day = db::etl::parse_iso_day(**date)) within(*day);
    }
  }

  if (transport.empty()) {
    logger::info("[TripCluster] No transport cities found, cannot determine home city");
    return std::optional<std::string>();
  }
  const CityCounts nights =
      first_day ? nights_by_city(walk, stay_nights, *first_day, *last_day) : CityCounts();
  logger::info(fmt::format("[TripCluster] 交通城市频次: {}; 酒店住宿条数: {}; 不住酒店的过夜: {}", table_text(transport),
                           table_text(stays), table_text(nights)));

  auto candidate = [&](const std::string& city) {
    Candidate c{city, 0, 0};
    if (auto t = transport.find(city); t != transport.end()) c.transport_mentions = t->second;
    const std::string form = normalize_place_to_city(city);
    if (!form.empty())
      for (const auto& [stay_city, m] : stays)
        if (normalize_place_to_city(stay_city) == form) c.hotel_stay_records += m;
    return c;
  };
  std::optional<Candidate> home;
  // The city of the most nights; more mentions, then the name, break a tie.
  std::uint64_t most = 0;
  for (const auto& [city, n] : nights) {
    const std::uint64_t mentions = transport.contains(city) ? transport.at(city) : 0;
    if (n > most || (n == most && home && mentions > home->transport_mentions)) {
      most = n;
      home = candidate(city);
    }
  }
  if (!home) {
    // No night to go by: among the cities named at least twice (all, when
    // none is), the fewest stays, then the most mentions.
    const bool any_repeated =
        std::any_of(transport.begin(), transport.end(), [](const auto& e) { return e.second >= 2; });
    std::vector<Candidate> candidates;
    for (const auto& [city, n] : transport)
      if (!any_repeated || n >= 2) candidates.push_back(candidate(city));
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.hotel_stay_records != b.hotel_stay_records) return a.hotel_stay_records < b.hotel_stay_records;
      return a.transport_mentions > b.transport_mentions;
    });
    home = candidates.front();
  }
  logger::info(fmt::format("[TripCluster] Identified home city: {} (transport_mentions={}, hotel_stay_records={})",
                           home->city, home->transport_mentions, home->hotel_stay_records));
  return std::optional<std::string>(home->city);
}

// The last answer per connection with the data stamp it was computed under:
// the statistics commands ask on every call, and the answer needs every stay
// and every transport activity.
struct CachedHome {
  util::sqlite::DataStamp stamp;
  std::optional<std::string> city;
};
std::mutex g_home_mutex;
std::unordered_map<std::uint64_t, CachedHome> g_home_cache;

}  // namespace

std::expected<std::optional<std::string>, std::string> identify_home_city(util::sqlite::Connection& conn) {
  const auto stamp = util::sqlite::data_stamp(conn);
  if (stamp) {
    std::lock_guard lock(g_home_mutex);
    if (auto it = g_home_cache.find(stamp->connection); it != g_home_cache.end() && it->second.stamp == *stamp)
      return it->second.city;
  }
  auto home = compute_home_city(conn);
  if (home && stamp) {
    std::lock_guard lock(g_home_mutex);
    if (g_home_cache.size() >= 64) g_home_cache.clear();  // connections come and go; keep it small
    g_home_cache[stamp->connection] = CachedHome{*stamp, *home};
  }
  return home;
}

void keep_home_city_across(const util::sqlite::DataStamp& before, const util::sqlite::DataStamp& after) {
  if (after.connection != before.connection || after.data_version != before.data_version ||
      after.schema_version != before.schema_version)
    return;
  std::lock_guard lock(g_home_mutex);
  if (auto it = g_home_cache.find(before.connection); it != g_home_cache.end() && it->second.stamp == before)
    it->second.stamp = after;
}

std::string home_city_context_line(util::sqlite::Connection& conn) {
  auto home = identify_home_city(conn);
  if (!home || !*home) return {};
  return "【用户背景】常住地（出发/返程基准）：" + **home +
         "\n说明：与常住地不同的城市通常指出差目的地；从常住地出发/回到常住地的交通一般视为本地通勤。\n"
         "撰写时请用此区分「出差」与「本地出行」，城市分布与行程描述应更有代入感。\n\n";
}

std::string load_home_city_context_line() {
  auto r = archive_record_service::run_store_operation(
      "", [](util::sqlite::Connection& conn) -> std::expected<std::string, std::string> {
        return home_city_context_line(conn);
      });
  return r ? *r : std::string();
}

}  // namespace kvr::ai::trip_cluster
