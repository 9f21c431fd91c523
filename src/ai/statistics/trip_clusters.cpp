/*
 * Reads the live rows of trip_clusters, either whole or cut down to dates and city.
 * read_trip_cluster_row checks the storage type of each column it reads, since SQLite lets a
 * column hold values of any type, and list_trip_clusters fails as a whole on the first row it
 * refuses. list_trip_cluster_spans is the lighter way: it has SQL do the same checks and falls
 * back to the full listing when anything is in doubt, so both agree on rows, order and errors.
 */
#include "ai/statistics/trip_clusters.h"

#include <fmt/format.h>

#include <limits>

namespace kvr::ai::statistics {

namespace {

// Names for the error messages; SQLITE_NULL falls under the default.
std::string_view type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_TEXT: return "Text";
    default: return "Null";
  }
}

}  // namespace

// Columns are found by name, so their order in the table does not matter, but a missing one is an
// error. The fields are read in a fixed order, which decides the error reported when several
// columns are bad. NULL leaves a field empty.
std::expected<TripClusterRow, std::string> read_trip_cluster_row(const util::sqlite::Statement& st) {
  TripClusterRow row;
  // Returns the storage type of the current row's value and hands back the column's index, which
  // the callers need for the value and the error text.
  auto column = [&](std::string_view name, int& index) -> std::expected<int, std::string> {
    auto i = st.column_index(name);
    if (!i) return std::unexpected(i.error());
    index = *i;
    return st.column_type(*i);
  };
  auto text = [&](std::string_view name, std::optional<std::string>& out) -> std::expected<void, std::string> {
    int i = 0;
    auto t = column(name, i);
    if (!t) return std::unexpected(t.error());
    if (*t == SQLITE_NULL) return {};
    // A number or blob is refused instead of being converted to text, as SQLite would do on
    // request.
    if (*t != SQLITE_TEXT)
      return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(*t), i, name));
    out = st.column_text_or_empty(i);
    return {};
  };
  for (auto [name, field] : {std::pair<std::string_view, std::optional<std::string>*>{"cluster_id", &row.cluster_id},
                             {"cluster_name", &row.cluster_name},
                             {"start_date", &row.start_date},
                             {"end_date", &row.end_date},
                             {"city_name", &row.city_name}})
    if (auto r = text(name, *field); !r) return std::unexpected(r.error());
  {
    int i = 0;
    auto t = column("total_tickets", i);
    if (!t) return std::unexpected(t.error());
    if (*t == SQLITE_INTEGER) {
      const std::int64_t v = st.column_int64(i).value_or(0);
      // SQLite integers have 64 bits and the field 32, so a count such as 3000000000 is an error
      // and is not cut down.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(fmt::format("Integer {} out of range at index {}", v, i));
      row.total_tickets = static_cast<std::int32_t>(v);
    } else if (*t != SQLITE_NULL) {
      return std::unexpected(
          fmt::format("Invalid column type {} at index: {}, name: total_tickets", type_name(*t), i));
    }
  }
  for (auto [name, field] : {std::pair<std::string_view, std::optional<std::string>*>{"total_amount", &row.total_amount},
                             {"summary_text", &row.summary_text}})
    if (auto r = text(name, *field); !r) return std::unexpected(r.error());
  {
    int i = 0;
    auto t = column("summary_embedding", i);
    if (!t) return std::unexpected(t.error());
    // A blob of length zero gives an empty string, which stays distinct from the empty optional of
    // a NULL.
    if (*t == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(st.raw(), i);
      const int n = sqlite3_column_bytes(st.raw(), i);
      row.summary_embedding = std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
    } else if (*t != SQLITE_NULL) {
      return std::unexpected(
          fmt::format("Invalid column type {} at index: {}, name: summary_embedding", type_name(*t), i));
    }
  }
  for (auto [name, field] : {std::pair<std::string_view, std::optional<std::string>*>{"deleted_at", &row.deleted_at},
                             {"created_at", &row.created_at},
                             {"updated_at", &row.updated_at}})
    if (auto r = text(name, *field); !r) return std::unexpected(r.error());
  return row;
}

std::expected<std::vector<TripClusterRow>, std::string> list_trip_clusters(util::sqlite::Connection& conn) {
  // SQLite sorts NULL below every other value, so clusters without a start date come last here.
  auto st = conn.prepare("SELECT * FROM trip_clusters WHERE deleted_at IS NULL ORDER BY start_date DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<TripClusterRow> rows;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return rows;
    auto row = read_trip_cluster_row(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

std::expected<std::vector<TripClusterSpan>, std::string> list_trip_cluster_spans(util::sqlite::Connection& conn) {
  // Column 3 says whether read_trip_cluster_row would take the row (texts
  // TEXT or NULL, the count an INTEGER in 32-bit range or NULL, the embedding
  // a BLOB or NULL); typeof() does not load a blob's bytes. The index is
  // named so the ties in start_date come in the order the full listing's
  // plan gives them (a descending walk of the same index). Any doubt (a
  // row it would refuse, a missing index or column, a failing step) is
  // settled by the full listing itself, which then gives the answer.
  auto st = conn.prepare(
      "SELECT start_date, end_date, city_name, "
      "typeof(cluster_id) IN ('text', 'null') AND typeof(cluster_name) IN ('text', 'null') AND "
      "typeof(start_date) IN ('text', 'null') AND typeof(end_date) IN ('text', 'null') AND "
      "typeof(city_name) IN ('text', 'null') AND (total_tickets IS NULL OR (typeof(total_tickets) = 'integer' AND "
      "total_tickets BETWEEN -2147483648 AND 2147483647)) AND typeof(total_amount) IN ('text', 'null') AND "
      "typeof(summary_text) IN ('text', 'null') AND typeof(summary_embedding) IN ('blob', 'null') AND "
      "typeof(created_at) IN ('text', 'null') AND typeof(updated_at) IN ('text', 'null') "
      "FROM trip_clusters INDEXED BY idx_trip_clusters_dates WHERE deleted_at IS NULL ORDER BY start_date DESC");
  // Runs the listing from the beginning and moves out the three fields a span needs. Its error, if
  // it has one, becomes the answer.
  auto full = [&]() -> std::expected<std::vector<TripClusterSpan>, std::string> {
    auto rows = list_trip_clusters(conn);
    if (!rows) return std::unexpected(rows.error());
    std::vector<TripClusterSpan> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back({std::move(r.start_date), std::move(r.end_date), std::move(r.city_name)});
    return out;
  };
  // INDEXED BY makes the prepare fail when the index does not exist, so a database without it ends
  // up here.
  if (!st) return full();
  // Needs no type check of its own, because it is called only after column 3 has vouched for the
  // row.
  auto text = [&](int i) -> std::optional<std::string> {
    if (sqlite3_column_type(st->raw(), i) == SQLITE_NULL) return std::nullopt;
    return st->column_text_or_empty(i);
  };
  std::vector<TripClusterSpan> out;
  for (;;) {
    const int rc = sqlite3_step(st->raw());
    if (rc == SQLITE_DONE) return out;
    // Spans gathered so far are dropped, so an answer comes wholly from one listing. A new type
    // rule in read_trip_cluster_row must be added to column 3 as well, or this path would accept
    // rows the full listing refuses. deleted_at needs no test there, as the WHERE clause already
    // fixes it to NULL.
    if (rc != SQLITE_ROW || sqlite3_column_int(st->raw(), 3) != 1) return full();
    out.push_back({text(0), text(1), text(2)});
  }
}

}  // namespace kvr::ai::statistics
