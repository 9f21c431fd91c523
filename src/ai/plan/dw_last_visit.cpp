#include "ai/plan/dw_visit.h"

#include "city_mapping/activity_city.h"
#include "city_mapping/stations.h"
#include "db/trip_activity_sql.h"

#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::ai::plan {

namespace {

WarehouseQueryError db_error(std::string detail) { return {WarehouseQueryError::Kind::database, std::move(detail)}; }

constexpr std::string_view kArrival = "end_location LIKE ?1 OR end_city LIKE ?1";
constexpr std::string_view kDeparture = "start_location LIKE ?1 OR start_city LIKE ?1";
// A keyword that is a city's name is a visit to that city by the city the
// trips read for the activity, never a place whose name holds it (凯里 is
// not 凯里亚德酒店 of 南京, 眉山 not 峨眉山站); an activity that names no city
// is read by its place (a station, a hotel's name), which must read as the
// city itself (峨眉山红珠山宾馆 is no 眉山). ?2 is the city inside wildcards.
constexpr std::string_view kArrivalCity =
    "end_city = ?1 OR (COALESCE(TRIM(end_city), '') = '' AND end_location LIKE ?2)";
constexpr std::string_view kDepartureCity =
    "start_city = ?1 OR (COALESCE(TRIM(start_city), '') = '' AND start_location LIKE ?2)";

// The city a keyword is the whole name of (凯里, 三河市, 汉口 -> 武汉), as the
// question's place reader reads it, or none for a place inside a city
// (澄岳), a name that holds a city's (凯里亚德) and a word that names no
// place (锦江 is a brand, not 成都).
std::optional<std::string> keyword_city(std::string_view keyword) {
  std::string_view name = keyword;
  if (name.ends_with("市")) name.remove_suffix(std::string_view("市").size());
  auto city = city_mapping::city_named_in_text(name);
  if (!city) return std::nullopt;
  if (*city == name || city_mapping::city_of_area_named_alone(name) == *city) return city;
  return std::nullopt;
}

std::string without_wildcards(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '%' && c != '_') out += c;
  return out;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view place_status_name(PlaceStatus status) {
  switch (status) {
    case PlaceStatus::Resolved: return "Resolved";
    case PlaceStatus::Ambiguous: return "Ambiguous";
    default: return "NotFound";
  }
}

namespace {

// query_last_visit_row, and for a city (`city` set) the first row whose
// activity names the city, or names none and whose place (the side's
// location, column 9) reads as it.
DwResult<std::optional<LocationVisit>> last_visit_row(Connection& conn, std::string_view pattern,
                                                      std::string_view condition,
                                                      const std::optional<std::string>& city, bool arrival) {
  // A trip's activities come first: the day index (db/trip_activity_sql.h)
  // is walked from the newest activity among them, then among the others,
  // and each walk stops at its first match. The index is named because,
  // without table statistics, the planner would rather read the table and
  // sort. rowid last keeps equal days in table order, as the sort kept them.
  // A database without the index reads the same rows the plain way.
  constexpr std::string_view kSql =
      "SELECT activity_row_id, COALESCE(cluster_id, ''), activity_date, activity_type, COALESCE(start_location, ''), "
      "COALESCE(end_city, ''), COALESCE(end_location, ''), COALESCE(amount, 0), COALESCE(TRIM({}), ''), "
      "COALESCE({}, '') FROM dwd_trip_activity{} WHERE ({}) AND {}" KVR_ACTIVITY_IN_A_TRIP
      " ORDER BY " KVR_ACTIVITY_NEWEST_FIRST ", rowid LIMIT {}";
  const std::string_view side_city = arrival ? "end_city" : "start_city";
  const std::string_view side_place = arrival ? "end_location" : "start_location";
  // A city's rows whose place does not read as it are passed over.
  auto accepted = [&](const util::sqlite::Statement& st) {
    if (!city || !st.column_text(8).value_or(std::string()).empty()) return true;
    return city_mapping::hotel_activity_city(st.column_text(9).value_or(std::string())) == *city;
  };
  std::optional<util::sqlite::Statement> found;
  for (std::string_view in_trip : {"", "NOT "}) {
    const std::string_view limit = city ? "-1" : "1";
    auto st = conn.prepare(fmt::format(kSql, side_city, side_place, " INDEXED BY idx_dwd_trip_activity_newest",
                                       condition, in_trip, limit));
    if (!st) st = conn.prepare(fmt::format(kSql, side_city, side_place, "", condition, in_trip, limit));
    if (!st) return std::unexpected(db_error(st.error()));
    if (auto b = st->bind(1, pattern); !b) return std::unexpected(db_error(b.error()));
    if (city)
      if (auto b = st->bind(2, "%" + *city + "%"); !b) return std::unexpected(db_error(b.error()));
    bool hit = false;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(db_error(has.error()));
      if (!*has) break;
      if (accepted(*st)) {
        hit = true;
        break;
      }
    }
    if (hit) {
      found.emplace(std::move(*st));
      break;
    }
  }
  if (!found) return std::optional<LocationVisit>{};
  auto* st = &*found;
  for (int c : {0, 1, 2, 3, 4, 5, 6})
    if (st->column_type(c) != SQLITE_TEXT)
      return std::unexpected(db_error(fmt::format("Invalid column type at index: {}, name: {}", c, st->column_name(c))));
  const int amount_type = st->column_type(7);
  if (amount_type != SQLITE_INTEGER && amount_type != SQLITE_FLOAT && amount_type != SQLITE_NULL)
    return std::unexpected(db_error(fmt::format("Invalid column type at index: 7, name: {}", st->column_name(7))));
  LocationVisit v;
  v.activity_row_id = *st->column_text(0);
  v.cluster_id = non_empty(st->column_text(1));
  v.activity_date = *st->column_text(2);
  v.activity_type = *st->column_text(3);
  v.start_location = non_empty(st->column_text(4));
  v.end_city = non_empty(st->column_text(5));
  v.end_location = non_empty(st->column_text(6));
  v.amount = st->column_double(7).value_or(0.0);
  return std::optional<LocationVisit>(std::move(v));
}

}  // namespace

DwResult<std::optional<LocationVisit>> query_last_visit_row(Connection& conn, std::string_view pattern,
                                                            std::string_view condition) {
  return last_visit_row(conn, pattern, condition, std::nullopt, true);
}

DwResult<std::optional<LocationVisit>> query_location_visit_row(util::sqlite::Statement& st) {
  auto has = st.step();
  if (!has) return std::unexpected(db_error(has.error()));
  if (!*has) return std::optional<LocationVisit>{};
  for (int c = 0; c < 8; ++c)
    if (st.column_type(c) != SQLITE_TEXT)
      return std::unexpected(db_error(fmt::format("Invalid column type at index: {}, name: {}", c, st.column_name(c))));
  for (int c : {8, 9}) {
    const int type = st.column_type(c);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_NULL)
      return std::unexpected(db_error(fmt::format("Invalid column type at index: {}, name: {}", c, st.column_name(c))));
  }
  LocationVisit v;
  v.activity_row_id = *st.column_text(0);
  v.cluster_id = non_empty(st.column_text(1));
  v.activity_date = *st.column_text(2);
  v.activity_type = *st.column_text(3);
  v.start_city = non_empty(st.column_text(4));
  v.start_location = non_empty(st.column_text(5));
  v.end_city = non_empty(st.column_text(6));
  v.end_location = non_empty(st.column_text(7));
  v.amount = st.column_double(8);
  v.distance_km = st.column_double(9);
  return std::optional<LocationVisit>(std::move(v));
}

DwResult<std::optional<LocationVisit>> last_visit_to_location(Connection& conn, std::string_view keyword) {
  const std::string_view trimmed = util::text::trim(keyword);
  if (trimmed.empty()) return std::optional<LocationVisit>{};
  const auto city = keyword_city(trimmed);
  const std::string pattern = city ? *city : "%" + without_wildcards(trimmed) + "%";
  logger::info("[DW Query] last_visit_to_location: keyword=" + std::string(trimmed));
  auto row = last_visit_row(conn, pattern, city ? kArrivalCity : kArrival, city, true);
  if (!row) return row;
  if (!*row) {
    row = last_visit_row(conn, pattern, city ? kDepartureCity : kDeparture, city, false);
    if (!row || !*row) return row;
  }
  return std::optional<LocationVisit>(enrich_location_visit(conn, std::move(**row)));
}

std::expected<PlaceResolution, std::string> resolve_place_candidates(Connection& conn, std::string_view keyword) {
  PlaceResolution out;
  const std::string_view trimmed = util::text::trim(keyword);
  if (trimmed.empty()) return out;
  out.raw = std::string(util::text::substr_chars(trimmed, 0, 64));
  auto exists = conn.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='dwd_trip_activity')");
  if (!exists || !*exists || **exists == 0) {
    logger::info("[EntityResolver] dwd_trip_activity missing — skip place resolution");
    out.status = PlaceStatus::Resolved;
    return out;
  }
  const std::string cleaned = without_wildcards(util::text::trim(out.raw));
  const std::string pattern = "%" + std::string(util::text::substr_chars(cleaned, 0, 64)) + "%";
  auto st = conn.prepare(
      "SELECT DISTINCT TRIM(t.v) AS loc FROM ("
      "SELECT end_location AS v FROM dwd_trip_activity WHERE end_location IS NOT NULL AND TRIM(end_location) != '' "
      "AND end_location LIKE ?1 UNION "
      "SELECT end_city AS v FROM dwd_trip_activity WHERE end_city IS NOT NULL AND TRIM(end_city) != '' AND end_city "
      "LIKE ?1 UNION "
      "SELECT start_location AS v FROM dwd_trip_activity WHERE start_location IS NOT NULL AND TRIM(start_location) "
      "!= '' AND start_location LIKE ?1) t WHERE TRIM(t.v) != '' ORDER BY loc LIMIT ?2");
  if (!st) return std::unexpected("entity resolver prepare: " + st.error());
  if (auto b = st->bind_all(pattern, std::int64_t{8}); !b) return std::unexpected("entity resolver query: " + b.error());
  std::vector<std::string> found;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected("entity resolver row: " + has.error());
    if (!*has) break;
    if (st->column_type(0) != SQLITE_TEXT)
      return std::unexpected(std::string("entity resolver get: Invalid column type at index: 0, name: loc"));
    const std::string v(util::text::trim(*st->column_text(0)));
    if (v.empty() || std::find(found.begin(), found.end(), v) != found.end()) continue;
    found.push_back(v);
  }
  if (found.empty())
    out.status = PlaceStatus::NotFound;
  else if (found.size() == 1 || std::find(found.begin(), found.end(), out.raw) != found.end())
    out.status = PlaceStatus::Resolved;
  else
    out.status = PlaceStatus::Ambiguous;
  out.candidates.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(found.size(), 5)));
  logger::info(fmt::format("[EntityResolver] place raw={} status={} n_candidates={}",
                           util::text::substr_chars(out.raw, 0, 32), place_status_name(out.status), found.size()));
  return out;
}

DwResult<LastVisitResolution> resolve_last_visit(Connection& conn, std::string_view keyword,
                                                 bool keyword_already_resolved) {
  LastVisitResolution out;
  auto visit = last_visit_to_location(conn, keyword);
  if (!visit) return std::unexpected(visit.error());
  if (*visit || keyword_already_resolved) {
    out.visit = std::move(*visit);
    return out;
  }
  // A city's name asks for that city: the places whose names hold it are
  // no candidates for it.
  if (util::text::trim(keyword).empty() || keyword_city(util::text::trim(keyword))) return out;
  auto places = resolve_place_candidates(conn, keyword);
  if (!places) {
    logger::warn(fmt::format("[EntityResolver] last_visit followup skipped keyword={}: {}",
                             util::text::substr_chars(keyword, 0, 32), places.error()));
    return out;
  }
  if (places->status != PlaceStatus::Ambiguous || places->candidates.empty()) return out;
  for (const auto& candidate : places->candidates) {
    auto v = last_visit_to_location(conn, candidate);
    if (!v) return std::unexpected(v.error());
    if (*v) {
      out.visit = std::move(*v);
      out.entity_followup_used = true;
      return out;
    }
  }
  return out;
}

}  // namespace kvr::ai::plan
