#include "ai/trip_cluster/home_city.h"

#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/ticket_ids.h"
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
#include <limits>
#include <map>
#include <mutex>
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
  std::uint64_t counted_stays = 0;  // the stays that speak against the city being home
};

// The days a city's stays cover (check-in to check-out), merged, by day number.
using StayDays = std::vector<std::pair<long, long>>;

void merge_stay_days(StayDays& days) {
  std::sort(days.begin(), days.end());
  StayDays merged;
  for (const auto& d : days)
    if (!merged.empty() && d.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, d.second);
    else
      merged.push_back(d);
  days = std::move(merged);
}

bool within_stay_days(const StayDays& days, long day) {
  auto it = std::upper_bound(days.begin(), days.end(), std::pair<long, long>(day, std::numeric_limits<long>::max()));
  return it != days.begin() && std::prev(it)->second >= day;
}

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

std::expected<std::optional<std::string>, std::string> compute_home_city(util::sqlite::Connection& conn) {
  CityCounts stays;
  std::unordered_map<std::string, StayDays> stay_days;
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
      if (!stay->city_name) continue;
      std::string city = normalize_place_to_city(*stay->city_name);
      if (city.empty()) continue;
      ++stays[city];
      const auto in = stay->stay_start_date ? db::etl::parse_iso_day(*stay->stay_start_date) : std::nullopt;
      const auto out = stay->stay_end_date ? db::etl::parse_iso_day(*stay->stay_end_date) : std::nullopt;
      if (in) stay_days[city].emplace_back(*in, out && *out >= *in ? *out : *in);
    }
  }
  for (auto& [city, days] : stay_days) merge_stay_days(days);

  CityCounts transport;
  // Mentions on days when the city has no stay of its own: the traveller
  // living there rather than visiting it.
  std::unordered_map<std::string, std::uint64_t> unstayed;
  {
    auto st = conn.prepare(
        "SELECT start_city, end_city, activity_type, ticket_record_ids, activity_date\n             FROM "
        "dwd_trip_activity \n      "
        "       WHERE activity_type IN ('flight', 'train', 'ride_hailing')\n               AND (start_city IS NOT "
        "NULL OR end_city IS NOT NULL)");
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
      if (!start || !end || !type || !ids || !date) continue;
      if (*type == "train" && *ids) {
        auto first = first_ticket_id(**ids);
        if (first && !first->empty() && is_train_ticket_refunded(conn, *first)) continue;
      }
      const auto day = *date ? db::etl::parse_iso_day(**date) : std::nullopt;
      for (const auto* place : {&*start, &*end}) {
        if (!*place) continue;
        std::string city = normalize_place_to_city(**place);
        if (city.empty()) continue;
        ++transport[city];
        const auto days = stay_days.find(city);
        if (!day || days == stay_days.end() || !within_stay_days(days->second, *day)) ++unstayed[city];
      }
    }
  }

  if (transport.empty()) {
    logger::info("[TripCluster] No transport cities found, cannot determine home city");
    return std::optional<std::string>();
  }
  logger::info(fmt::format("[TripCluster] 交通城市频次: {}; 酒店住宿条数: {}", table_text(transport), table_text(stays)));

  const bool any_repeated =
      std::any_of(transport.begin(), transport.end(), [](const auto& e) { return e.second >= 2; });
  std::vector<Candidate> candidates;
  for (const auto& [city, n] : transport) {
    if (any_repeated && n < 2) continue;
    Candidate c{city, n, 0, 0};
    const std::string form = normalize_place_to_city(city);
    if (!form.empty())
      for (const auto& [stay_city, m] : stays)
        if (normalize_place_to_city(stay_city) == form) c.hotel_stay_records += m;
    // A night or two in a hotel at home (a guest's room, an early flight) must
    // not hand the home to a day trip's end or a city passed through: a city's
    // stays count against it only beyond one for every twenty mentions on days
    // it has no stay. A city visited trip after trip has its mentions inside
    // its stays, so its stays all count.
    const auto u = unstayed.find(city);
    const std::uint64_t allowed = (u == unstayed.end() ? 0 : u->second) / 20;
    c.counted_stays = c.hotel_stay_records > allowed ? c.hotel_stay_records - allowed : 0;
    candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.counted_stays != b.counted_stays) return a.counted_stays < b.counted_stays;
    return a.transport_mentions > b.transport_mentions;
  });
  const Candidate& home = candidates.front();
  logger::info(fmt::format("[TripCluster] Identified home city: {} (transport_mentions={}, hotel_stay_records={})",
                           home.city, home.transport_mentions, home.hotel_stay_records));
  return std::optional<std::string>(home.city);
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
