#include "ai/statistics/trip_clusters.h"

#include <fmt/format.h>

#include <limits>

namespace kvr::ai::statistics {

namespace {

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

std::expected<TripClusterRow, std::string> read_trip_cluster_row(const util::sqlite::Statement& st) {
  TripClusterRow row;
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

}  // namespace kvr::ai::statistics
