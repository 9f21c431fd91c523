#include "ai/data_retrieval/ticket_frame.h"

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
    bool readable = true;
    for (std::size_t c = 0; c < member.columns && readable; ++c) {
      const int type = st->column_type(static_cast<int>(c));
      if (type == SQLITE_NULL) {
        row[c].reset();
        readable = c >= 3;
      } else if (type == SQLITE_TEXT) {
        row[c] = st->column_text(static_cast<int>(c));
        readable = util::text::is_valid_utf8(*row[c]);
      } else {
        readable = false;
      }
    }
    if (!readable) continue;
    if (slots.time && !member.keep(row, *slots.time)) continue;
    result.data.push_back(member.build(row));
    ++result.count;
  }
  return result;
}

}  // namespace kvr::ai::data_retrieval::frame
