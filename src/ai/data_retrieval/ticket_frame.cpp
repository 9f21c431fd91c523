#include "ai/data_retrieval/ticket_frame.h"

#include "ai/data_retrieval/ticket_type_values.h"
#include "ai/ocr_parser.h"
#include "util/text.h"

namespace kvr::ai::data_retrieval::frame {

bool in_range(std::string_view d, const Range& range) { return range.first <= d && d <= range.second; }

bool ocr_in_range(const std::optional<std::string>& ocr, const Range& range) {
  if (!ocr) return false;
  auto date = match_first_pattern(*ocr);
  return date && in_range(*date, range);
}

nlohmann::json text(const std::optional<std::string>& value) { return value ? nlohmann::json(*value) : nullptr; }

nlohmann::json extracted(const std::optional<std::string>& column, const std::optional<std::string>& parsed) {
  return !column && parsed ? nlohmann::json(*parsed) : nullptr;
}

bool read_text_row(const util::sqlite::Statement& st, TextRow& row, std::size_t required, int first) {
  for (std::size_t c = 0; c < row.size(); ++c) {
    const int col = first + static_cast<int>(c);
    const int type = st.column_type(col);
    if (type == SQLITE_NULL) {
      if (c < required) return false;
      row[c].reset();
    } else if (type == SQLITE_TEXT) {
      row[c] = st.column_text(col);
      if (!util::text::is_valid_utf8(*row[c])) return false;
    } else {
      return false;
    }
  }
  return true;
}

void append_in(Sql& sql, std::string_view lead, const std::vector<std::string>& values) {
  sql.text += lead;
  for (std::size_t i = 0; i < values.size(); ++i) {
    sql.text += i == 0 ? "?" : ",?";
    sql.params.push_back(values[i]);
  }
  sql.text += ")";
}

void append_ticket_types(Sql& sql, const std::vector<std::string>& codes, bool exclude_ride_hailing) {
  if (!codes.empty())
    append_in(sql, " AND at.ticket_type IN (", stored_ticket_type_values(codes));
  else if (exclude_ride_hailing)
    append_in(sql, " AND at.ticket_type NOT IN (", ride_hailing_type_values());
}

std::expected<util::sqlite::Statement, std::string> start(Connection& conn, const Sql& sql,
                                                         std::string_view run_prefix) {
  auto st = conn.prepare(sql.text);
  if (!st) return std::unexpected("Prepare failed: " + st.error());
  for (std::size_t i = 0; i < sql.params.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 1, sql.params[i]); !b)
      return std::unexpected(std::string(run_prefix) + b.error());
  return std::move(*st);
}

std::string day_start(std::string_view date) { return std::string(date) + " 00:00:00"; }
std::string day_end(std::string_view date) { return std::string(date) + " 23:59:59"; }

QueryOutcome run(Connection& conn, const Member& member, const RetrievalSlots& slots) {
  std::string sql(member.select);
  if (slots.time) {
    sql += member.range_condition;
    sql += member.order_by;
  } else {
    sql += member.order_by;
    sql += " LIMIT " + std::to_string(member.cap);
  }
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected("Prepare failed: " + st.error());
  const int wanted = sqlite3_bind_parameter_count(st->raw());
  if (slots.time && wanted > 0) {
    auto b = st->bind(1, slots.time->first);
    if (b && wanted > 1) b = st->bind(2, slots.time->second);
    if (!b) return std::unexpected("Query failed: " + b.error());
  }
  RetrievalResult result;
  result.kind = RetrievalKind::Exact;
  TextRow row(member.columns);
  while (result.count < member.cap) {
    auto has = st->step();
    if (!has || !*has) break;
    if (!read_text_row(*st, row, 3)) continue;
    if (slots.time && !member.keep(row, *slots.time)) continue;
    result.data.push_back(member.build(row));
    ++result.count;
  }
  return result;
}

}  // namespace kvr::ai::data_retrieval::frame
