/*
 * Answers a hotel-history question straight from the database. The question yields a city and a
 * check-in period, the query returns the matching stays with the latest first, and the answer
 * lists their hotel names once each. City matching runs in C++ after each row is read, since a
 * stay's city comes either from the warehouse row or from its own field worked over by
 * stay_field_city.
 */
#include "ai/query/hotel_history.h"

#include "ai/query/city_extraction.h"
#include "ai/query/slot_filling.h"
#include "ai/trip_cluster/home_city.h"
#include "city_mapping/hotel_name.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::ai::query {

namespace {

bool table_exists(util::sqlite::Connection& conn, std::string_view name) {
  auto r = conn.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name);
  return r && *r && **r != 0;
}

// Reads columns 0 to 6 by position, so the order of the SELECT list is fixed. A row without id,
// start or end is refused; city, hotel name, nights and amount may be missing.
std::optional<HotelStayBrief> read_stay(const util::sqlite::Statement& st) {
  HotelStayBrief s;
  auto id = st.column_text(0);
  auto start = st.column_text(3);
  auto end = st.column_text(4);
  if (!id || !start || !end) return std::nullopt;
  s.stay_id = std::move(*id);
  s.city_name = st.column_text(1);
  s.hotel_name_cn = st.column_text(2);
  s.stay_start_date = std::move(*start);
  s.stay_end_date = std::move(*end);
  // NULL leaves nights empty, but a value that gives no integer or does not fit 32 bits refuses
  // the whole row.
  if (auto n = st.column_int64(5)) {
    if (*n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
    s.nights = static_cast<std::int32_t>(*n);
  } else if (!st.is_null(5)) {
    return std::nullopt;
  }
  s.folio_amount = st.column_double(6);
  return s;
}

}  // namespace

std::optional<CheckInPeriod> hotel_history_period(std::string_view question) {
  // The whole question goes into the time slot, leaving it to fill_time_slot to find the time
  // words in it.
  Slots slots;
  slots.time = std::string(question);
  auto filled = fill_time_slot(shared_slot_filler(), slots, SceneTag::A1);
  if (!filled || !filled->time_range) return std::nullopt;
  return CheckInPeriod{std::move(filled->time_range->start_date), std::move(filled->time_range->end_date)};
}

std::expected<std::vector<HotelStayBrief>, std::string> query_hotel_stays_for_city(
    util::sqlite::Connection& conn, const std::optional<std::string>& city, std::int64_t limit,
    const std::optional<CheckInPeriod>& period) {
  std::vector<HotelStayBrief> out;
  if (!table_exists(conn, "hotel_stays")) return out;
  // Without the warehouse table the SELECT puts NULL, 0, NULL in columns 6 to 8, which keeps the
  // positions and makes each stay count as not refreshed.
  const bool warehouse = table_exists(conn, "dwd_accommodation_stay");
  // A stay's city is the one the warehouse holds for it, the city its nights
  // and money are counted in; a stay the refresh has not read yet is placed
  // by its field as the refresh reads it. Never the field read again alone:
  // 东方 written for 广州东方宾馆 is no stay in 东方.
  std::string sql = fmt::format(
      "SELECT hs.stay_id, hs.city_name, hs.hotel_name_cn, hs.stay_start_date, hs.stay_end_date, hs.nights, {} "
      "FROM hotel_stays hs{} WHERE hs.deleted_at IS NULL",
      warehouse ? "das.folio_amount, das.stay_id IS NOT NULL, das.city" : "NULL, 0, NULL",
      warehouse ? " LEFT JOIN dwd_accommodation_stay das ON das.stay_id = hs.stay_id" : "");
  // The check-in day alone: a start written with its time is still that day's.
  if (period) sql += " AND substr(hs.stay_start_date, 1, 10) BETWEEN ?1 AND ?2";
  sql += " ORDER BY hs.stay_start_date DESC";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (period)
    if (auto b = st->bind_all(period->first_day, period->last_day); !b) return std::unexpected(b.error());
  // The limit counts kept stays, not rows read: a LIMIT in the SQL would be used up by stays in
  // other cities before the filter below.
  while (static_cast<std::int64_t>(out.size()) < limit) {
    auto row = st->step();
    if (!row || !*row) break;
    auto s = read_stay(*st);
    if (!s) continue;
    // Column 7 tells whether the warehouse has the stay. If so, its city replaces the field even
    // when it is NULL, and the stay then matches no asked city.
    if (st->column_int64(7).value_or(0) != 0)
      s->city_name = st->column_text(8);
    else if (s->city_name)
      s->city_name = city_mapping::stay_field_city(*s->city_name, s->hotel_name_cn.value_or(""));
    if (city && !(s->city_name && trip_cluster::is_same_city(util::text::trim(*s->city_name), *city))) continue;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::string> answer_hotel_history_question(util::sqlite::Connection& conn, std::string_view question) {
  if (!is_hotel_history_question(question)) return std::nullopt;
  const auto city = extract_city_from_query(question);
  auto stays = query_hotel_stays_for_city(conn, city, 20, hotel_history_period(question));
  if (!stays) return std::nullopt;
  const std::string place = city ? *city : std::string("该城市");
  if (stays->empty()) return fmt::format("基于现有住宿记录，没有找到您在{}的历史酒店入住信息。", place);
  std::vector<std::string> names;
  for (const auto& s : *stays) {
    if (!s.hotel_name_cn) continue;
    const std::string name(util::text::trim(*s.hotel_name_cn));
    // The first sighting is kept, so stays at A, B, A list A, B, in order of the latest visit to
    // each.
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  if (names.empty())
    return fmt::format("在{}找到 {} 条住宿记录，但未能解析酒店名称，请查看票据管理中的住宿列表。", place, stays->size());
  std::string out = fmt::format("您在{}曾入住过以下酒店（按最近入住排序）：\n\n", place);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += "\n";
    out += "- **" + names[i] + "**";
  }
  out += "\n\n如需某次入住的详单或金额，可以继续问我。";
  return out;
}

}  // namespace kvr::ai::query
