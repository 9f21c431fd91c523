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

std::string text_list(const std::vector<std::string_view>& values) {
  std::string out = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : values[i]) out += c == '\'' ? std::string("''") : std::string(1, c);
    out += '\'';
  }
  return out + ")";
}

namespace {

bool ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

// When both ends of the range begin with the same four ASCII digits Y, every
// date in the range begins with Y (bytes compare), and so does the OCR date
// that lets a row in. Each form of match_first_pattern yields a date whose
// first four bytes come from its digits as written: a four-digit year (the
// ISO, slash, Chinese and mixed forms, and the day-month-year form after
// "日期" with a four-digit year) must then be Y itself in the text; \d also
// takes other scripts' digits, but those are several bytes long and cannot
// give the ASCII bytes of Y. The one exception is the day-month-year form
// after "日期" with a two-digit year yy, which becomes "20yy": its text holds
// "-yy" or "/yy". Any other range keeps every row with an OCR text.
OcrCandidate ocr_date_candidate(const Range& range) {
  const std::string_view a = range.first, b = range.second;
  if (a.size() < 4 || b.size() < 4 || a.substr(0, 4) != b.substr(0, 4) || !ascii_digits(a.substr(0, 4)))
    return {"at.ocr_content IS NOT NULL", {}};
  const std::string year(a.substr(0, 4));
  if (!year.starts_with("20")) return {"instr(at.ocr_content, ?3) > 0", {year}};
  return {"(instr(at.ocr_content, ?3) > 0 OR (instr(at.ocr_content, '日期') > 0 AND "
          "(instr(at.ocr_content, ?4) > 0 OR instr(at.ocr_content, ?5) > 0)))",
          {year, "-" + year.substr(2), "/" + year.substr(2)}};
}

std::string day_start(std::string_view date) { return std::string(date) + " 00:00:00"; }
std::string day_end(std::string_view date) { return std::string(date) + " 23:59:59"; }

// How the statement is laid out, and why.
// - The type list is tested with the ticket-type index, and `deleted_at`
//   behind a unary plus: without planner statistics SQLite would otherwise
//   walk every live ticket along the deleted/created index to keep one type.
// - Newest first by the key, ties by creation time and row: the order the
//   rows had when the statement walked the deleted/created index, kept
//   whatever index it walks now.
// - With a date column and a range, the rows are the union of those whose
//   own date is in the range (found through the date index of the typed
//   table, the type list then only a test) and those whose OCR text may
//   hold a date in it (found through the index of tickets with OCR text).
//   Together they are exactly the rows of "date set and (date in range or
//   OCR candidate)"; the union drops a row found both ways, the row id being
//   part of every result row.
// - The member without a key (the hotel overview) walks the deleted/created
//   index backwards, newest archived first, and stops at the cap.
QueryOutcome run(Connection& conn, const Member& member, const RetrievalSlots& slots) {
  const std::string types = text_list(member.types);
  std::string sql;
  std::vector<std::string> params;
  if (slots.time) params = {slots.time->first, slots.time->second};
  if (member.order_key.empty()) {
    sql = member.select + member.from + " WHERE at.deleted_at IS NULL AND at.ticket_type IN " + types;
    if (slots.time) sql += member.range_condition;
    sql += " ORDER BY at.created_at DESC";
  } else if (slots.time && !member.date_column.empty()) {
    const std::string c(member.date_column);
    auto ocr = ocr_date_candidate(*slots.time);
    for (auto& p : ocr.params) params.push_back(std::move(p));
    const std::string head = member.select + ", " + std::string(member.order_key) +
                             " AS order_key, at.created_at AS order_created, at.rowid AS order_row" + member.from +
                             " WHERE +at.deleted_at IS NULL AND ";
    sql = head + "+at.ticket_type IN " + types + " AND " + c + " >= ?1 AND " + c + " <= ?2 UNION " + head +
          "at.ticket_type IN " + types + " AND at.ocr_content IS NOT NULL AND " + c + " IS NOT NULL AND " +
          ocr.condition + " ORDER BY order_key DESC, order_created, order_row";
  } else {
    sql = member.select + member.from + " WHERE +at.deleted_at IS NULL AND at.ticket_type IN " + types;
    if (slots.time) sql += member.range_condition;
    sql += " ORDER BY " + std::string(member.order_key) + " DESC, at.created_at, at.rowid";
  }
  if (!slots.time) sql += " LIMIT " + std::to_string(member.cap);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected("Prepare failed: " + st.error());
  const auto wanted = static_cast<std::size_t>(sqlite3_bind_parameter_count(st->raw()));
  for (std::size_t i = 0; i < wanted && i < params.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 1, params[i]); !b) return std::unexpected("Query failed: " + b.error());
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
