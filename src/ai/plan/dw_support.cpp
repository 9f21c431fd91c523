/*
 * Small helpers for building, binding and reading SQLite statements. The SQL builders return bare
 * text that a caller pastes into a query, and the values then go in through bind_texts. The row
 * readers check a column's storage class before its value and report an unreadable column by
 * returning false, leaving the output argument as it was.
 */
#include "ai/plan/dw_support.h"

#include "logger/logger.h"
#include "util/utf8.h"

#include <fmt/format.h>

namespace kvr::ai::plan {

// The quotes around the id make it match as a whole: id 12 finds "12" but not "123". Both aliases
// go into the SQL as they are, so they must be the aliases the query itself declares.
std::string stay_lists_fact_sql(std::string_view st, std::string_view tf) {
  return fmt::format(
      "({0}.related_invoice_ticket_ids LIKE '%\"' || {1}.source_id || '\"%' OR {0}.folio_ids_json LIKE '%\"' || "
      "{1}.source_id || '\"%')",
      st, tf);
}

std::string debug_text(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char ch : *s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\")";
}

DwQueryError dw_database_error(std::string detail) { return {DwQueryError::Kind::database, std::move(detail)}; }

void dw_info(const std::string& message) { logger::info(message); }

// A query that fails reads as no table, and a view does not count.
bool dw_table_exists(Connection& conn, std::string_view name) {
  auto n = conn.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", name);
  return n && n->value_or(0) != 0;
}

// 3 gives ?,?,? and 0 gives an empty string.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

util::sqlite::Result<void> bind_texts(util::sqlite::Statement& st, int first, const std::vector<std::string>& params) {
  for (const auto& p : params)
    if (auto b = st.bind(first++, p); !b) return b;
  return {};
}

bool read_required_text(const util::sqlite::Statement& st, int col, std::string& out) {
  if (st.column_type(col) != SQLITE_TEXT) return false;
  auto t = st.column_text(col);
  if (!t || !util::utf8::is_valid(*t)) return false;
  out = std::move(*t);
  return true;
}

bool read_optional_text(const util::sqlite::Statement& st, int col, std::optional<std::string>& out) {
  if (st.column_type(col) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  // The local string keeps out unchanged when the column does not read.
  std::string s;
  if (!read_required_text(st, col, s)) return false;
  out = std::move(s);
  return true;
}

bool read_optional_number(const util::sqlite::Statement& st, int col, std::optional<double>& out) {
  switch (st.column_type(col)) {
    case SQLITE_NULL: out.reset(); return true;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = st.column_double(col); return true;
    default: return false;
  }
}

bool read_optional_i32(const util::sqlite::Statement& st, int col, std::optional<std::int32_t>& out) {
  if (st.column_type(col) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  if (st.column_type(col) != SQLITE_INTEGER) return false;
  // Read as 64 bits so that 2147483648 is refused instead of wrapping to a negative number.
  const auto v = st.column_int64(col).value_or(0);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

std::vector<CityCount> to_city_counts(CityCounts pairs) {
  std::vector<CityCount> out;
  out.reserve(pairs.size());
  for (auto& [city, n] : pairs) out.push_back({std::move(city), n});
  return out;
}

CityCounts to_pairs(const std::vector<CityCount>& counts) {
  CityCounts out;
  out.reserve(counts.size());
  for (const auto& c : counts) out.emplace_back(c.city, c.count);
  return out;
}

}  // namespace kvr::ai::plan
