#include "ai/plan/dw_query.h"

#include "ai/plan/dw_key_table.h"

#include "ai/trip_cluster/home_city.h"
#include "city_mapping/activity_city.h"
#include "city_mapping/english_names.h"
#include "db/refund_flag.h"
#include "logger/logger.h"
#include "util/debug_text.h"
#include "util/sqlite_stamp.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace kvr::ai::plan {

namespace {

WarehouseQueryError db_error(std::string detail) { return {WarehouseQueryError::Kind::database, std::move(detail)}; }

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

bool table_exists(Connection& conn, std::string_view name) {
  auto n = conn.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name);
  return n && n->value_or(0) != 0;
}

// "AND (t1 OR t2 ...)" with one term per column and variant, variant by
// variant, numbered from `first`; the patterns in the same order. A city
// column compares whole city names, so that 眉山 is not 峨眉山 nor 鞍山
// 马鞍山: a trip's city list by its names between its 、, any other city
// column by the text it opens with (a toll station writes its city first);
// a free text (a ride's address) holds the name anywhere.
CityCondition like_any(std::string_view city, std::initializer_list<std::string_view> columns, int first) {
  CityCondition out;
  std::string terms;
  for (const auto& variant : city_mapping::get_city_name_variants(city)) {
    for (auto column : columns) {
      if (!terms.empty()) terms += " OR ";
      const int n = first + static_cast<int>(out.patterns.size());
      if (column.ends_with("cluster_city")) {
        terms += fmt::format("('、' || {} || '、') LIKE ?{}", column, n);
        out.patterns.push_back("%、" + variant + "、%");
      } else if (column.ends_with("city")) {
        terms += fmt::format("{} LIKE ?{}", column, n);
        out.patterns.push_back(variant + "%");
      } else {
        terms += fmt::format("{} LIKE ?{}", column, n);
        out.patterns.push_back("%" + variant + "%");
      }
    }
  }
  out.sql = "AND (" + terms + ")";
  return out;
}

// Runs a one-value count: the period bound as ?1 and ?2, then the patterns.
DwResult<std::int64_t> count(Connection& conn, const std::string& sql, std::string_view start, std::string_view end,
                             const std::vector<std::string>& patterns = {}) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(st.error()));
  auto b = st->bind_all(start, end);
  for (std::size_t i = 0; b && i < patterns.size(); ++i) b = st->bind(static_cast<int>(i) + 3, patterns[i]);
  if (!b) return std::unexpected(db_error(b.error()));
  auto has = st->step();
  if (!has) return std::unexpected(db_error(has.error()));
  if (!*has) return std::unexpected(db_error("Query returned no rows"));
  if (st->column_type(0) != SQLITE_INTEGER) return std::unexpected(db_error("Invalid column type"));
  return *st->column_int64(0);
}

}  // namespace

std::string WarehouseQueryError::text() const {
  switch (kind) {
    case Kind::table_not_found: return "Table not found: " + detail;
    case Kind::invalid_time_range: return "Invalid time range: " + detail;
    default: return "Database error: " + detail;
  }
}

namespace {

// The hotel names of the fact rows that name no city of their own (an
// invoice of no stay, a stay that names none), each with the city its name
// places it in, or none. Only hotel invoice lines carry a hotel's name; the
// line index keeps this a read of them alone, and the list is kept under the
// database's data stamp, so that the reads of one question scan once.
const std::vector<std::pair<std::string, std::optional<std::string>>>& cityless_hotel_cities(Connection& conn) {
  thread_local std::optional<util::sqlite::DataStamp> stamp;
  thread_local std::vector<std::pair<std::string, std::optional<std::string>>> named;
  const auto now = util::sqlite::data_stamp(conn);
  if (now && stamp == now) return named;
  stamp.reset();
  named.clear();
  auto st = conn.prepare(
      "SELECT DISTINCT hotel_name FROM dwd_ticket_fact WHERE line_type = 'hotel_invoice' AND hotel_name IS NOT NULL "
      "AND COALESCE(TRIM(dest_city), '') = '' AND COALESCE(TRIM(origin_city), '') = ''");
  if (!st) return named;
  while (sqlite3_step(st->raw()) == SQLITE_ROW)
    if (auto name = st->column_text(0)) named.emplace_back(*name, city_mapping::hotel_activity_city(*name));
  stamp = now;
  return named;
}

// Of those, the names placed in `city`: a row is in a city by the city its
// stay names, never because its hotel's name holds a city's name
// (北京王府井文华东方酒店 is no visit to 东方, 峨眉山红珠山宾馆 none to 眉山).
std::vector<std::string> cityless_hotels_in(Connection& conn, std::string_view city) {
  std::vector<std::string> out;
  const auto variants = city_mapping::get_city_name_variants(city);
  for (const auto& [name, found] : cityless_hotel_cities(conn))
    if (found && std::find(variants.begin(), variants.end(), *found) != variants.end()) out.push_back(name);
  return out;
}

// The fact rows named `alias` are in the city: their destination or origin
// names it, or, naming neither, their hotel's name places them there.
CityCondition fact_rows_in(Connection& conn, std::string_view city, std::string_view alias, int first) {
  const std::string a(alias);
  CityCondition out = like_any(city, {a + ".dest_city", a + ".origin_city"}, first);
  std::vector<std::string> hotels = cityless_hotels_in(conn, city);
  if (hotels.empty()) return out;
  std::string in;
  for (std::size_t i = 0; i < hotels.size(); ++i)
    in += fmt::format("{}?{}", i ? ", " : "", first + static_cast<int>(out.patterns.size() + i));
  out.sql.pop_back();
  out.sql += fmt::format(" OR (COALESCE(TRIM({0}.dest_city), '') = '' AND COALESCE(TRIM({0}.origin_city), '') = '' "
                         "AND {0}.hotel_name IN ({1})))",
                         a, in);
  out.patterns.insert(out.patterns.end(), std::make_move_iterator(hotels.begin()),
                      std::make_move_iterator(hotels.end()));
  return out;
}

}  // namespace

CityCondition build_fact_city_filter_sql(Connection& conn, std::string_view city, std::string_view alias,
                                         int first_param) {
  return fact_rows_in(conn, city, alias, first_param);
}

CityCondition build_city_filter_sql(Connection& conn, std::string_view city, int first_param) {
  CityCondition clusters = like_any(city, {"ct.cluster_city"}, first_param);
  CityCondition tickets = fact_rows_in(conn, city, "tf", first_param + static_cast<int>(clusters.patterns.size()));
  CityCondition out;
  out.sql = "AND ((" + clusters.sql.substr(5) +
            " OR EXISTS (SELECT 1 FROM dwd_cluster_ticket ct_city JOIN dwd_ticket_fact tf ON "
            "ct_city.ticket_record_id = tf.ticket_record_id WHERE ct_city.cluster_id = ct.cluster_id " +
            tickets.sql + "))";
  out.patterns = std::move(clusters.patterns);
  out.patterns.insert(out.patterns.end(), tickets.patterns.begin(), tickets.patterns.end());
  return out;
}

std::string format_daily_amounts_error(const WarehouseQueryError& error) {
  return "DWD 查询每日金额失败: " + error.text();
}

std::string ride_dates_overlap_sql(std::string_view alias) {
  return fmt::format(
      "({0}.trip_start_date IS NOT NULL AND {0}.trip_start_date <= ?2 AND COALESCE({0}.trip_end_date, "
      "{0}.trip_start_date) >= ?1)",
      alias);
}

namespace {

// The fact lines the ticket list shows through their stays and trips instead.
constexpr std::array<std::string_view, 4> kNotListedLines = {"hotel_invoice", "hotel_folio", "ride_hailing_invoice",
                                                             "ride_hailing_itinerary"};
// The line types whose live tickets FactRangeTotals counts.
constexpr std::array<std::string_view, 3> kCountedLines = {"flight", "train", "ride_hailing_invoice"};

std::string quoted_list(std::span<const std::string_view> values) {
  std::string out;
  for (auto v : values) out += fmt::format("{}'{}'", out.empty() ? "" : ", ", v);
  return out;
}

// A column value as a set key: the storage class, then the bytes, so text and
// blob values that share bytes stay apart as they do in SQL.
// Values are read through sqlite3_value: unlike the sqlite3_column_*
// calls, those do not take the connection's mutex on every call, which over
// tens of thousands of rows is most of the cost.
void typed_key(sqlite3_value* v, std::string& key) {
  const int type = sqlite3_value_type(v);
  const auto* p = static_cast<const char*>(type == SQLITE_BLOB ? sqlite3_value_blob(v)
                                                               : static_cast<const void*>(sqlite3_value_text(v)));
  const int n = sqlite3_value_bytes(v);
  key.assign(1, static_cast<char>('0' + type));
  if (p) key.append(p, static_cast<std::size_t>(n));
}

std::string_view text_of(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// COUNT(DISTINCT <first column>) of the rows of `sql` (the period bound as ?1
// and ?2, then the patterns), told apart here by storage class and bytes, as
// DISTINCT tells them apart, instead of by a temporary b-tree; NULLs are not
// counted. A failing step fails the count, as it failed the aggregate.
DwResult<std::int64_t> count_distinct(Connection& conn, const std::string& sql, std::string_view start,
                                      std::string_view end, const std::vector<std::string>& patterns = {}) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(st.error()));
  auto b = st->bind_all(start, end);
  for (std::size_t i = 0; b && i < patterns.size(); ++i) b = st->bind(static_cast<int>(i) + 3, patterns[i]);
  if (!b) return std::unexpected(db_error(b.error()));
  KeyFlags values(256);
  std::string key;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(db_error(has.error()));
    if (!*has) return static_cast<std::int64_t>(values.size());
    sqlite3_value* v = sqlite3_column_value(st->raw(), 0);
    if (sqlite3_value_type(v) == SQLITE_NULL) continue;
    typed_key(v, key);
    values.at(key);
  }
}

// Live hotel stays overlapping the range; with a city, those the warehouse
// places there (dwd_accommodation_stay.city, the city its nights, its money
// and its invoice lines are counted in), never by the stay's own field alone:
// 东方 written for 广州东方宾馆 is no stay in 东方.
// A stay the refresh has not read yet is placed by its field as the refresh
// reads it. A failure counts as 0.
std::int64_t listed_stays(Connection& conn, std::string_view start, std::string_view end,
                          const std::optional<std::string>& city) {
  if (!table_exists(conn, "hotel_stays")) return 0;
  constexpr std::string_view kOverlapping =
      " WHERE hs.deleted_at IS NULL AND hs.stay_start_date IS NOT NULL AND hs.stay_start_date <= ?2 AND "
      "COALESCE(hs.stay_end_date, hs.stay_start_date) >= ?1";
  if (!city) return count(conn, "SELECT COUNT(*) FROM hotel_stays hs" + std::string(kOverlapping), start, end).value_or(0);
  const bool warehouse = table_exists(conn, "dwd_accommodation_stay");
  auto st = conn.prepare(
      std::string("SELECT hs.city_name, ") + (warehouse ? "das.stay_id IS NOT NULL, das.city" : "0, NULL") +
      " FROM hotel_stays hs" + (warehouse ? " LEFT JOIN dwd_accommodation_stay das ON das.stay_id = hs.stay_id" : "") +
      std::string(kOverlapping));
  if (!st || !st->bind_all(start, end)) return 0;
  // A city column opens with a name variant, ASCII letters in any case, as LIKE reads it.
  std::vector<std::string> variants;
  for (const auto& v : city_mapping::get_city_name_variants(*city)) variants.push_back(util::text::to_lower(v));
  std::unordered_map<std::string, std::optional<std::string>> field_city;  // fields recur
  std::int64_t n = 0;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return n;
    std::optional<std::string> placed;
    if (st->column_int64(1).value_or(0) != 0) {
      placed = st->column_text(2);
    } else if (auto field = st->column_text(0)) {
      auto [it, fresh] = field_city.try_emplace(*field);
      if (fresh) it->second = city_mapping::stay_activity_city(*field);
      placed = it->second;
    }
    if (!placed) continue;
    const std::string text = util::text::to_lower(*placed);
    if (std::any_of(variants.begin(), variants.end(), [&](const std::string& v) { return text.starts_with(v); })) ++n;
  }
}

// Live ride-hailing trips whose live itinerary overlaps the range, or, on a
// join row without a live itinerary, whose own dates do: a trip without an
// itinerary belongs to its own period, not to every one. A failure counts
// as 0.
std::int64_t listed_rides(Connection& conn, std::string_view start, std::string_view end,
                          const std::optional<std::string>& city) {
  if (!table_exists(conn, "ride_hailing_trips")) return 0;
  CityCondition c = city ? like_any(*city, {"t.departure", "t.destination"}, 3) : CityCondition{};
  static const std::string dated = " AND (CASE WHEN rhi.itinerary_id IS NULL THEN " + ride_dates_overlap_sql("t") +
                                   " ELSE " + ride_dates_overlap_sql("rhi") + " END)";
  return count_distinct(conn,
                        "SELECT t.trip_id FROM ride_hailing_trips t LEFT JOIN trip_itinerary_links til ON "
                        "t.trip_id = til.trip_id LEFT JOIN ride_hailing_itineraries rhi ON til.itinerary_id = "
                        "rhi.itinerary_id AND rhi.deleted_at IS NULL WHERE t.deleted_at IS NULL " +
                            c.sql + dated,
                        start, end, c.patterns)
      .value_or(0);
}

std::int64_t list_total(std::string_view start, std::string_view end, const std::optional<std::string>& city,
                        std::int64_t stays, std::int64_t generic, std::int64_t rides) {
  const std::int64_t total = stays + generic + rides;
  info(fmt::format("[DW Query] ticket_list_records: {}-{} city={} -> {} (hotel_stays={}, generic={}, ride_trips={})",
                   start, end, util::debug_optional(city), total, stays, generic, rides));
  return total;
}


}  // namespace

DwResult<std::int64_t> ticket_list_records(Connection& conn, std::string_view start, std::string_view end,
                                           const std::optional<std::string>& city) {
  // Stays and ride-hailing trips count once each; their failures count as 0.
  const std::int64_t stays = listed_stays(conn, start, end, city);
  static const std::string generic_sql =
      "SELECT COUNT(DISTINCT ticket_record_id) FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND "
      "biz_start_date <= ?2 AND line_type NOT IN (" +
      quoted_list(kNotListedLines) + ") AND " KVR_FACT_SPENT_SQL("dwd_ticket_fact") " ";
  CityCondition fact = city ? build_fact_city_filter_sql(conn, *city, "dwd_ticket_fact", 3) : CityCondition{};
  auto generic = count(conn, generic_sql + fact.sql, start, end, fact.patterns);
  if (!generic) return generic;
  const std::int64_t rides = listed_rides(conn, start, end, city);
  return list_total(start, end, city, stays, *generic, rides);
}

DwResult<std::int64_t> ticket_list_records_with_fact_count(Connection& conn, std::string_view start,
                                                           std::string_view end, std::int64_t fact_tickets) {
  const std::int64_t stays = listed_stays(conn, start, end, std::nullopt);
  const std::int64_t rides = listed_rides(conn, start, end, std::nullopt);
  return list_total(start, end, std::nullopt, stays, fact_tickets, rides);
}

DwResult<FactRangeTotals> read_fact_range_totals(Connection& conn, std::string_view start, std::string_view end) {
  // The ids of deleted archive tickets: a fact row of one of them is not
  // live (an id without an archive row is). The partial index keeps this a
  // read of the few deleted rows; a failure leaves the live counts empty, as
  // the join that counted them did.
  // Per ticket id, which of the distinct counts it is already in, and
  // whether its archive ticket is deleted (marked up front, so a row costs
  // one lookup).
  enum : std::uint8_t { kScope = 1, kListed = 2, kCounted = 4, kDeleted = 0x80 };
  // Sized like the last read's table on this thread: growing it step by step
  // costs more than the read itself. Only the speed depends on the hint.
  thread_local std::size_t last_size = 4096;
  KeyFlags seen(last_size);
  bool live_counts = false;
  std::string key;
  // Without table statistics the planner would rather scan a full covering
  // index than the small partial one, so it is named; a database without it
  // reads the same rows the plain way.
  constexpr std::string_view kDeletedIds =
      "SELECT ticket_record_id FROM archive_tickets{} WHERE deleted_at IS NOT NULL AND ticket_record_id IS NOT NULL";
  auto deleted = conn.prepare(fmt::format(kDeletedIds, " INDEXED BY idx_archive_tickets_deleted_ids"));
  if (!deleted) deleted = conn.prepare(fmt::format(kDeletedIds, ""));
  if (auto& st = deleted) {
    live_counts = true;
    while (sqlite3_step(st->raw()) == SQLITE_ROW) {
      typed_key(sqlite3_column_value(st->raw(), 0), key);
      seen.at(key) |= kDeleted;
    }
  }
  // The refunded trains of the range, which count nowhere (no money, no
  // ticket): few rows, found in the train index that holds their flags, so
  // the walk below stays on its covering index and skips them by row.
  std::unordered_set<std::int64_t> refunded;
  {
    auto r = conn.prepare("SELECT rowid FROM dwd_ticket_fact WHERE line_type = 'train' AND biz_start_date >= ?1 AND "
                          "biz_start_date <= ?2 AND NOT " KVR_FACT_SPENT_SQL("dwd_ticket_fact"));
    if (!r) return std::unexpected(db_error(r.error()));
    if (auto b = r->bind_all(start, end); !b) return std::unexpected(db_error(b.error()));
    while (sqlite3_step(r->raw()) == SQLITE_ROW) refunded.insert(sqlite3_column_int64(r->raw(), 0));
  }
  // rowid last pins the order of equal index entries: the index's own order,
  // so no sorting.
  auto st = conn.prepare(
      "SELECT biz_start_date, line_type, ticket_record_id, amount, rowid FROM dwd_ticket_fact WHERE biz_start_date "
      ">= ?1 AND biz_start_date <= ?2 ORDER BY biz_start_date, line_type, ticket_record_id, amount, rowid");
  if (!st) return std::unexpected(db_error(st.error()));
  if (auto b = st->bind_all(start, end); !b) return std::unexpected(db_error(b.error()));
  FactRangeTotals out;
  std::array<std::int64_t, kCountedLines.size()> counted{};
  // What each text line type stands for, found once per type: its sum, and
  // whether it is listed and which counted line it is.
  struct Line {
    std::string text;
    double* sum;
    bool listed;
    std::size_t counted;
  };
  std::vector<Line> lines;
  auto line_of = [&](std::string_view text) -> const Line& {
    for (const auto& l : lines)
      if (l.text == text) return l;
    const auto counted_at = static_cast<std::size_t>(std::find(kCountedLines.begin(), kCountedLines.end(), text) -
                                                     kCountedLines.begin());
    const bool listed = std::find(kNotListedLines.begin(), kNotListedLines.end(), text) == kNotListedLines.end();
    double* sum = &out.line_amounts.emplace(std::string(text), 0.0).first->second;
    return lines.emplace_back(Line{std::string(text), sum, listed, counted_at});
  };
  sqlite3_stmt* row = st->raw();
  while (sqlite3_step(row) == SQLITE_ROW) {
    if (!refunded.empty() && refunded.contains(sqlite3_column_int64(row, 4))) continue;
    sqlite3_value* biz = sqlite3_column_value(row, 0);
    sqlite3_value* line_value = sqlite3_column_value(row, 1);
    sqlite3_value* amount_value = sqlite3_column_value(row, 3);
    const bool has_amount = sqlite3_value_type(amount_value) != SQLITE_NULL;
    const double amount = has_amount ? sqlite3_value_double(amount_value) : 0.0;
    // A blob line type is none of the listed-out texts and no counted line.
    const Line* line = sqlite3_value_type(line_value) == SQLITE_TEXT ? &line_of(text_of(line_value)) : nullptr;
    if (line && has_amount) *line->sum += amount;
    if (sqlite3_value_type(biz) == SQLITE_TEXT) {
      const std::string_view day = text_of(biz);
      if (out.daily_amounts.empty() || out.daily_amounts.back().first != day) out.daily_amounts.emplace_back(day, 0.0);
      if (has_amount) out.daily_amounts.back().second += amount;
    }
    typed_key(sqlite3_column_value(row, 2), key);
    const bool empty_id = key.size() == 1 && key[0] == '0' + SQLITE_TEXT;
    std::uint8_t want = empty_id ? 0 : kScope;
    if (!line || line->listed) want |= kListed;
    std::size_t counted_line = kCountedLines.size();
    if (line && line->counted < kCountedLines.size() && !empty_id && live_counts) {
      counted_line = line->counted;
      want |= static_cast<std::uint8_t>(kCounted << counted_line);
    }
    if (!want) continue;
    std::uint8_t& flags = seen.at(key);
    if (flags & kDeleted) want &= static_cast<std::uint8_t>(kScope | kListed);
    const std::uint8_t added = static_cast<std::uint8_t>(want & ~flags);
    if (!added) continue;
    flags |= added;
    if (added & kScope) ++out.distinct_tickets;
    if (added & kListed) ++out.ticket_list_fact_tickets;
    if (counted_line < kCountedLines.size() && (added & (kCounted << counted_line))) ++counted[counted_line];
  }
  last_size = std::max<std::size_t>(seen.size(), 4096);
  if (live_counts)
    for (std::size_t i = 0; i < kCountedLines.size(); ++i)
      if (counted[i] > 0) out.live_line_tickets[std::string(kCountedLines[i])] = counted[i];
  return out;
}

DwResult<std::int64_t> hotel_stay_count(Connection& conn, std::string_view start, std::string_view end,
                                        const std::optional<std::string>& city) {
  info(fmt::format("[DW Query] hotel_stay_count: start={}, end={}, city={}", start, end, util::debug_optional(city)));
  CityCondition c = city ? like_any(*city, {"city"}, 3) : CityCondition{};
  auto n = count(conn,
                 "SELECT COALESCE(SUM(stay_nights), 0) FROM dwd_accommodation_stay WHERE check_in_date <= ?2 AND "
                 "check_out_date >= ?1 " +
                     c.sql,
                 start, end, c.patterns);
  if (n) info(fmt::format("[DW Query] hotel_stay_count: {} nights", *n));
  return n;
}

DwResult<std::int64_t> trip_units_in_period(Connection& conn, std::string_view start, std::string_view end,
                                            const std::optional<std::string>& city) {
  DwResult<std::int64_t> n;
  if (!city) {
    n = count_distinct(conn,
                       "SELECT ct.cluster_id FROM dwd_cluster_ticket ct WHERE ct.cluster_start_date <= ?2 AND "
                       "ct.cluster_end_date >= ?1",
                       start, end);
  } else {
    // The condition of build_city_filter_sql, with its ticket part asked once
    // per cluster instead of once per cluster row: a cluster counts when one
    // of its rows in the range names the city (MAX of the LIKEs, NULL when
    // every cluster_city is NULL, as the row-wise OR saw it) or one of its
    // tickets does. cluster_id is never NULL, so each group is one distinct
    // cluster.
    CityCondition clusters = like_any(*city, {"ct.cluster_city"}, 3);
    CityCondition tickets = fact_rows_in(conn, *city, "tf", 3 + static_cast<int>(clusters.patterns.size()));
    std::vector<std::string> patterns = std::move(clusters.patterns);
    patterns.insert(patterns.end(), tickets.patterns.begin(), tickets.patterns.end());
    n = count(conn,
              "SELECT COUNT(*) FROM (SELECT ct.cluster_id AS cluster_id, MAX(" + clusters.sql.substr(4) +
                  ") AS by_city FROM dwd_cluster_ticket ct WHERE ct.cluster_start_date <= ?2 AND ct.cluster_end_date "
                  ">= ?1 GROUP BY ct.cluster_id) g WHERE g.by_city OR EXISTS (SELECT 1 FROM dwd_cluster_ticket "
                  "ct_city JOIN dwd_ticket_fact tf ON ct_city.ticket_record_id = tf.ticket_record_id WHERE "
                  "ct_city.cluster_id = g.cluster_id " +
                  tickets.sql + ")",
              start, end, patterns);
  }
  if (n)
    info(fmt::format("[DW Query] trip_units_in_period: start={}, end={}, city={}, count={}", start, end,
                     util::debug_optional(city), *n));
  return n;
}

DwResult<CityCounts> count_city_visits(Connection& conn, std::string_view start, std::string_view end) {
  CityCounts out;
  auto put = [&](std::string city, std::int64_t n, bool only_new) {
    for (auto& [c, v] : out)
      if (c == city) {
        if (!only_new) v = n;
        return;
      }
    out.emplace_back(std::move(city), n);
  };
  // Both counts group their rows here rather than by SQL (a sort of every
  // row): a text city with a character other than a blank counts, and the
  // groups are taken in the cities' byte order, as GROUP BY gave them, each
  // under its trimmed city.
  auto put_groups = [&](const KeyTable<std::int64_t>& groups, bool only_new) {
    std::vector<std::pair<std::string_view, std::int64_t>> ordered;
    groups.for_each([&](std::string_view city, std::int64_t n) { ordered.emplace_back(city, n); });
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [city, n] : ordered) {
      const std::string trimmed(util::text::trim(city));
      if (!trimmed.empty()) put(trimmed, n, only_new);
    }
  };
  auto counted_city = [](sqlite3_value* v) -> std::optional<std::string_view> {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
    const std::string_view city = text_of(v);
    if (city.find_first_not_of(' ') == std::string_view::npos) return std::nullopt;
    return city;
  };
  // Flight and train destinations, no train whose refund flag reads refunded.
  {
    auto st = conn.prepare(
        "SELECT line_type, dest_city, refund_flag FROM dwd_ticket_fact WHERE line_type IN ('flight', 'train') AND "
        "biz_start_date >= ?1 AND biz_start_date <= ?2");
    if (!st) return std::unexpected(db_error(st.error()));
    if (auto b = st->bind_all(start, end); !b) return std::unexpected(db_error(b.error()));
    KeyTable<std::int64_t> groups(64);
    sqlite3_stmt* row = st->raw();
    while (sqlite3_step(row) == SQLITE_ROW) {
      const auto dest = counted_city(sqlite3_column_value(row, 1));
      if (!dest) continue;
      sqlite3_value* refund = sqlite3_column_value(row, 2);
      // The flag's text however it is stored, as the SQL condition's trim reads it.
      if (sqlite3_value_type(refund) != SQLITE_NULL && text_of(sqlite3_column_value(row, 0)) == "train") {
        if (db::is_refunded_flag(text_of(refund))) continue;
      }
      ++groups.at(*dest);
    }
    put_groups(groups, false);
  }
  // Stays overlapping the range, for the cities the journeys did not give.
  // stay_id is unique and never NULL, so each stay row is one distinct stay;
  // "+city" keeps the planner on the date index, which holds every column read.
  {
    auto st = conn.prepare(
        "SELECT city FROM dwd_accommodation_stay WHERE check_in_date <= ?2 AND check_out_date >= ?1 AND "
        "+city IS NOT NULL");
    if (!st) return std::unexpected(db_error(st.error()));
    if (auto b = st->bind_all(start, end); !b) return std::unexpected(db_error(b.error()));
    KeyTable<std::int64_t> groups(64);
    sqlite3_stmt* row = st->raw();
    while (sqlite3_step(row) == SQLITE_ROW)
      if (const auto city = counted_city(sqlite3_column_value(row, 0))) ++groups.at(*city);
    put_groups(groups, true);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  return out;
}

CityCounts exclude_home_city(Connection& conn, CityCounts list) {
  auto home = trip_cluster::identify_home_city(conn);
  if (!home || !*home) return list;
  CityCounts out;
  for (auto& entry : list)
    if (!trip_cluster::is_same_city(entry.first, **home)) out.push_back(std::move(entry));
  return out;
}

}  // namespace kvr::ai::plan
