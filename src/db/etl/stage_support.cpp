/*
 * Shared groundwork for the loading stages: column reading with type checks, id-list splitting,
 * the common join over live source rows, city lookups and timing. Failures travel back as the
 * error text of a StageResult, so a stage can pass them on as they are. Some helpers only build
 * text or values, while cluster_of_tickets and with_indexes_rebuilt_after run statements on the
 * caller's connection and open no transaction themselves. State kept between calls lives in
 * HotelRowCities, whose caches last as long as the object a loader holds.
 */
#include "db/etl/stages.h"

#include "city_mapping/hotel_name.h"

#include "city_mapping/activity_city.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kvr::db::etl::detail {

namespace {
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

std::string type_error(const util::sqlite::Statement& st, int col) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(st.column_type(col)), col,
                     st.column_name(col));
}
}  // namespace

std::vector<std::string> split_ids(const std::optional<std::string>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view rest(*list);
  for (;;) {
    const std::size_t p = rest.find(',');
    // When no comma is left, p is npos and substr takes the whole remainder, so the last id is
    // handled before the loop ends. The text " a, ,b" gives "a" and "b"; repeated ids are kept.
    const std::string_view piece = util::text::trim(rest.substr(0, p));
    if (!piece.empty()) out.emplace_back(piece);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  return out;
}

StageResult<std::unordered_map<std::string, std::string>> cluster_of_tickets(Connection& conn) {
  std::unordered_map<std::string, std::string> out;
  auto st = conn.prepare("SELECT ticket_record_id, cluster_id FROM cluster_tickets WHERE cluster_id IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    auto ticket = st->column_text(0);
    auto cluster = st->column_text(1);
    // emplace leaves an existing entry alone, so the first row read for a ticket wins. The query
    // has no ORDER BY, so nothing may depend on which row that is.
    if (ticket && cluster) out.emplace(std::move(*ticket), std::move(*cluster));
  }
}

StageResult<> with_indexes_rebuilt_after(Connection& conn, std::string_view table,
                                         const std::function<StageResult<>()>& load) {
  // Constraint indexes (no SQL of their own) stay; every other index of the
  // table is dropped and made again with exactly the statement that made it.
  std::vector<std::pair<std::string, std::string>> indexes;
  {
    // The names and SQL are copied out and the statement goes out of scope with this block, so no
    // read of sqlite_master is open while the indexes are dropped.
    auto st = conn.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND sql IS NOT NULL "
        "ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, std::string(table)); !b) return std::unexpected(b.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      indexes.emplace_back(st->column_text_or_empty(0), st->column_text_or_empty(1));
    }
  }
  for (const auto& [name, sql] : indexes) {
    std::string quoted = "\"";
    // Quotes inside a name are doubled, as SQL identifiers need: a"b becomes "a""b".
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (auto r = conn.exec("DROP INDEX " + quoted + "\""); !r) return r;
  }
  if (auto r = load(); !r) return r;
  // A unique index is absent during the load, so duplicate rows show up as an error here and not
  // at their insert.
  for (const auto& [name, sql] : indexes)
    if (auto r = conn.exec(sql); !r) return r;
  return {};
}

// CROSS JOIN makes SQLite keep the source table as the outer loop. The text of more is spliced in
// after AND, so a condition containing OR needs its own parentheses.
std::string live_source_rows(std::string_view table, std::string_view alias, std::string_view more) {
  return fmt::format(
      "FROM {t} {a} CROSS JOIN archive_tickets at ON {a}.ticket_record_id = at.ticket_record_id "
      "WHERE {a}.deleted_at IS NULL AND at.deleted_at IS NULL{and}{more} ORDER BY at.created_at, at.rowid",
      fmt::arg("t", table), fmt::arg("a", alias), fmt::arg("and", more.empty() ? "" : " AND "),
      fmt::arg("more", more));
}

std::string json_string_array(const std::vector<std::string>& items) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : items) a.push_back(s);
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole milliseconds, cut off and not rounded: 1,999,999 ns gives 1.
std::int64_t elapsed_ms(std::int64_t start_ns) { return (now_ns() - start_ns) / 1000000; }

std::optional<std::string> stay_city_column(const std::optional<std::string>& city_name,
                                            const std::optional<std::string>& hotel_name) {
  if (!city_name) return std::nullopt;
  return city_mapping::stay_field_city(*city_name, hotel_name.value_or(std::string()));
}

std::optional<std::string> HotelRowCities::of_seller(const std::optional<std::string>& seller) {
  if (!seller || util::text::trim(*seller).empty()) return std::nullopt;
  auto [it, fresh] = sellers_.try_emplace(*seller);
  // The cache key is the untrimmed text. An empty result is stored too, and fresh tells it from a
  // name not yet looked up, so a seller without a city is also read once.
  if (fresh) it->second = city_mapping::seller_activity_city(*seller);
  return it->second;
}

std::optional<std::string> HotelRowCities::of_hotel(const std::optional<std::string>& hotel_name) {
  if (!hotel_name || util::text::trim(*hotel_name).empty()) return std::nullopt;
  auto [it, fresh] = hotels_.try_emplace(*hotel_name);
  if (fresh) it->second = city_mapping::hotel_activity_city(*hotel_name);
  return it->second;
}

StageResult<std::string> required_text(const util::sqlite::Statement& st, int col) {
  // SQLite types belong to the value and not the column, so this checks the row the statement
  // stands on.
  if (st.column_type(col) != SQLITE_TEXT) return std::unexpected(type_error(st, col));
  return st.column_text_or_empty(col);
}

StageResult<std::optional<std::string>> optional_text(const util::sqlite::Statement& st, int col) {
  const int t = st.column_type(col);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return std::unexpected(type_error(st, col));
  return std::optional<std::string>(st.column_text_or_empty(col));
}

}  // namespace kvr::db::etl::detail
