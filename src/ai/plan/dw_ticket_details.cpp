/*
 * Builds the list of tickets for a period by joining warehouse facts with the ticket archive.
 * ticket_details composes one SELECT with numbered parameters, maps its rows, merges in hotel
 * folios and last fills the purchaser fields, so the fill covers the final list. The scoped counts
 * run that same list for one line type and look ids up in it. A row that fails to map is left out,
 * while a statement that cannot be prepared or bound fails the whole list.
 */
#include "ai/plan/dw_ticket_details.h"

#include "ai/plan/dw_folio_details.h"
#include "ai/plan/dw_support.h"

#include "logger/logger.h"
#include "util/debug_text.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

namespace kvr::ai::plan {

namespace {

using util::sqlite::Statement;

WarehouseQueryError db_error(std::string detail) { return {WarehouseQueryError::Kind::database, std::move(detail)}; }

std::string type_error(const Statement& row, int col) {
  return fmt::format("Invalid column type at index: {}, name: {}", col, row.column_name(col));
}

// Checking the storage class first makes an INTEGER 5 an error here instead of the text 5, which
// SQLite would convert it to on a text read.
std::expected<std::string, std::string> required_text(const Statement& row, int col) {
  if (row.column_type(col) != SQLITE_TEXT) return std::unexpected(type_error(row, col));
  auto t = row.column_text(col).value_or("");
  if (!util::text::is_valid_utf8(t)) return std::unexpected(fmt::format("Invalid UTF-8 at index: {}", col));
  return t;
}

std::expected<std::optional<std::string>, std::string> optional_text(const Statement& row, int col) {
  if (row.column_type(col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = required_text(row, col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::optional<double>, std::string> optional_real(const Statement& row, int col) {
  const int type = row.column_type(col);
  if (type == SQLITE_NULL) return std::optional<double>{};
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::unexpected(type_error(row, col));
  return row.column_double(col);
}

std::expected<std::optional<std::int32_t>, std::string> optional_i32(const Statement& row, int col) {
  const int type = row.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::int32_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(row, col));
  const std::int64_t v = *row.column_int64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(fmt::format("Integral value out of range at index: {}", col));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = util::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::int64_t count_scoped(Connection& conn, std::string_view start, std::string_view end,
                          const std::set<std::string>& ids, const char* type) {
  std::int64_t n = 0;
  for (const auto& id : ids) {
    auto rows = ticket_details(conn, start, end, std::vector<std::string>{type}, std::nullopt, 1000);
    if (!rows) continue;
    for (const auto& r : *rows)
      if (r.ticket_record_id == id) {
        // Leaving at the first match counts an id once even if several rows carry it, so the
        // result is at most the size of the set.
        ++n;
        break;
      }
  }
  return n;
}

bool names(const std::vector<std::string>& types, std::string_view line) {
  return std::find(types.begin(), types.end(), line) != types.end();
}

// Folios have no fact rows, so a list that shows folio lines takes them from
// the folios themselves. A list of folios alone shows every folio; any other
// list shows a stay by its invoices, and a folio only where no invoice stands
// for it. Merged by date after the fact rows of the same date, then cut to
// the limit.
DwResult<void> merge_folio_rows(Connection& conn, std::string_view start, std::string_view end,
                                const std::optional<std::vector<std::string>>& types,
                                const std::optional<std::string>& city, std::uint64_t limit,
                                std::vector<TicketDetail>& rows) {
  // An absent list and an empty one both mean all types, which includes folios but hides those
  // with an invoice.
  const bool any_type = !types || types->empty();
  if (!any_type && !names(*types, "hotel_folio")) return {};
  // Decided by hotel_invoice being left out: {hotel_folio, flight} lists every folio, while
  // {hotel_folio, hotel_invoice} lists just those with no invoice.
  const bool every_folio = !any_type && !names(*types, "hotel_invoice");
  auto folios = folio_details(conn, start, end);
  if (!folios) return std::unexpected(folios.error());
  std::vector<TicketDetail> listed;
  for (auto& f : *folios) {
    // No more than limit folios can survive the final cut, so the rest need no look. This counts
    // on folio_details giving the newest first, as the merge below does too.
    if (listed.size() >= limit) break;
    if ((!every_folio && f.has_invoice) || (city && !folio_in_city(f.row, *city))) continue;
    listed.push_back(std::move(f.row));
  }
  if (listed.empty()) return {};
  std::vector<TicketDetail> merged;
  merged.reserve(rows.size() + listed.size());
  // std::merge needs both lists already in the comparator's order, newest date first; the fact
  // rows have it from their ORDER BY. Dates compare as text, so they need one year-first,
  // fixed-width form. With limit 2, facts of 05-03 and 05-01 and a folio of 05-02 give 05-03 and
  // 05-02.
  std::merge(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()),
             std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()),
             std::back_inserter(merged),
             [](const TicketDetail& a, const TicketDetail& b) { return a.biz_date > b.biz_date; });
  if (merged.size() > limit) merged.resize(static_cast<std::size_t>(limit));
  // The merge moved the elements out of rows, so the list must be replaced here before anyone
  // reads it.
  rows = std::move(merged);
  return {};
}

}  // namespace

std::expected<std::array<std::optional<std::string>, 5>, std::string> read_optional_text_columns(const Statement& row,
                                                                                                 int k) {
  std::array<std::optional<std::string>, 5> out;
  for (int i = 0; i < 5; ++i) {
    auto v = optional_text(row, k + i);
    if (!v) return std::unexpected(v.error());
    out[static_cast<std::size_t>(i)] = std::move(*v);
  }
  return out;
}

std::expected<TicketDetail, std::string> map_ticket_detail_row(const Statement& row) {
  // Columns 14 to 18 are read before 0 to 13, so if columns 3 and 15 are both unreadable the error
  // names 15.
  auto tail = read_optional_text_columns(row, 14);
  if (!tail) return std::unexpected(tail.error());
  TicketDetail d;
  d.invoice_number = std::move((*tail)[0]);
  d.refund_flag = std::move((*tail)[1]);
  d.created_at = std::move((*tail)[2]);
  d.ocr_content = std::move((*tail)[3]);
  d.local_path = std::move((*tail)[4]);
// A macro because a failed read has to return from map_ticket_detail_row itself, which a lambda
// could not do. The do-while gives each use its own v.
#define KVR_READ(expr, target)               \
  do {                                       \
    auto v = (expr);                         \
    if (!v) return std::unexpected(v.error()); \
    target = std::move(*v);                  \
  } while (false)
  KVR_READ(required_text(row, 0), d.ticket_record_id);
  KVR_READ(required_text(row, 1), d.line_type);
  KVR_READ(optional_text(row, 2), d.ticket_name);
  KVR_READ(required_text(row, 3), d.biz_date);
  KVR_READ(optional_text(row, 4), d.end_date);
  KVR_READ(optional_real(row, 5), d.amount);
  KVR_READ(optional_text(row, 6), d.origin_city);
  KVR_READ(optional_text(row, 7), d.dest_city);
  KVR_READ(optional_text(row, 8), d.service_provider);
  KVR_READ(optional_text(row, 9), d.flight_train_number);
  KVR_READ(optional_text(row, 10), d.hotel_name);
  KVR_READ(optional_i32(row, 11), d.stay_nights);
  KVR_READ(optional_text(row, 12), d.departure_time);
  KVR_READ(optional_text(row, 13), d.arrival_time);
#undef KVR_READ
  return d;
}

DwResult<std::vector<TicketDetail>> ticket_details(Connection& conn, std::string_view start, std::string_view end,
                                                   const std::optional<std::vector<std::string>>& types,
                                                   const std::optional<std::string>& city, std::uint64_t limit) {
  logger::info(fmt::format("[DW Query] ticket_details: start={}, end={}, types={}, city={}", start, end,
                           util::debug_optional_list(types), util::debug_optional(city)));
  std::vector<std::string> params{std::string(start), std::string(end)};
  std::string type_sql;
  // Types take the numbers after the two dates: two types become ?3 and ?4. The number is taken
  // before the push, hence the + 1.
  if (types && !types->empty()) {
    type_sql = " AND tf.line_type IN (";
    for (std::size_t i = 0; i < types->size(); ++i) {
      type_sql += fmt::format("{}?{}", i ? ", " : "", params.size() + 1);
      params.push_back((*types)[i]);
    }
    type_sql += ")";
  }
  std::string city_sql;
  if (city) {
    // The filter is told its first free parameter number, ?5 after two dates and two types, and
    // its patterns must be appended in the same order to keep numbers and values aligned. Its text
    // is added without an AND, so it has to bring its own.
    CityCondition c = build_fact_city_filter_sql(conn, *city, "tf", static_cast<int>(params.size()) + 1);
    city_sql = " " + c.sql;
    params.insert(params.end(), c.patterns.begin(), c.patterns.end());
  }
  // The select list must keep the 19-column order that map_ticket_detail_row reads by position.
  // With the LEFT JOIN, deleted_at IS NULL holds both for a live archive row and for a fact
  // without one, so only tickets marked deleted in the archive drop out. The limit takes the
  // number after the last parameter.
  const std::string sql = fmt::format(
      "SELECT tf.ticket_record_id, tf.line_type, at.ticket_name, tf.biz_start_date, tf.biz_end_date, tf.amount, "
      "tf.origin_city, tf.dest_city, tf.service_provider, tf.flight_train_number, tf.hotel_name, tf.stay_nights, "
      "tf.departure_time, tf.arrival_time, tf.invoice_number, tf.refund_flag, at.created_at, at.ocr_content, "
      "at.local_path FROM dwd_ticket_fact tf LEFT JOIN archive_tickets at ON tf.ticket_record_id = "
      "at.ticket_record_id WHERE tf.biz_start_date >= ?1 AND tf.biz_start_date <= ?2{}{} AND at.deleted_at IS NULL "
      "ORDER BY tf.biz_start_date DESC LIMIT ?{}",
      type_sql, city_sql, params.size() + 1);
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(db_error(st.error()));
  for (std::size_t i = 0; i < params.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 1, params[i]); !b) return std::unexpected(db_error(b.error()));
  // SQLite integers are signed 64-bit: a larger limit would turn negative in the cast, and SQLite
  // takes a negative LIMIT as no limit.
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  if (auto b = st->bind(static_cast<int>(params.size()) + 1, capped); !b) return std::unexpected(db_error(b.error()));
  std::vector<TicketDetail> rows;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (auto d = map_ticket_detail_row(*st)) rows.push_back(std::move(*d));
  }
  if (auto f = merge_folio_rows(conn, start, end, types, city, limit, rows); !f) return std::unexpected(f.error());
  if (auto f = fill_purchaser_fields(conn, rows); !f) return std::unexpected(f.error());
  return rows;
}

std::int64_t count_scoped_flight_tickets(Connection& conn, std::string_view start, std::string_view end,
                                         const std::set<std::string>& ids) {
  return count_scoped(conn, start, end, ids, "flight");
}

std::int64_t count_scoped_train_tickets(Connection& conn, std::string_view start, std::string_view end,
                                        const std::set<std::string>& ids) {
  return count_scoped(conn, start, end, ids, "train");
}

DwResult<void> fill_purchaser_fields(Connection& conn, std::vector<TicketDetail>& rows) {
  if (rows.empty()) return {};
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::unordered_map<std::string, Pair> found;
  constexpr std::size_t kChunk = 200;
  // Each id is bound three times, so a full chunk uses 600 parameters, and SQLite caps the
  // parameters per statement. 450 rows go out as 200, 200 and 50.
  for (std::size_t from = 0; from < rows.size(); from += kChunk) {
    const std::size_t n = std::min(kChunk, rows.size() - from);
    const std::string marks = placeholders(n);
    std::string sql;
    for (const char* table : {"hotel_invoices", "dining_invoices", "ride_hailing_invoices"}) {
      if (!sql.empty()) sql += "\n            UNION ALL\n";
      sql += fmt::format(
          "            SELECT ticket_record_id, purchaser_name, purchaser_tax_id\n            FROM {}\n"
          "            WHERE deleted_at IS NULL AND ticket_record_id IN ({})",
          table, marks);
    }
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(db_error(st.error()));
    int index = 0;
    // The bare ? marks number themselves through the whole UNION, so each table needs its own set
    // of the same ids. The pass count must equal the number of tables above; with 50 ids the
    // second table's first id is parameter 51.
    for (int pass = 0; pass < 3; ++pass)
      for (std::size_t i = 0; i < n; ++i)
        if (auto b = st->bind(++index, rows[from + i].ticket_record_id); !b)
          return std::unexpected(db_error(b.error()));
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      if (st->column_type(0) != SQLITE_TEXT) continue;
      auto name = optional_text(*st, 1);
      auto tax = optional_text(*st, 2);
      if (!name || !tax) continue;
      Pair p{trimmed_or_absent(*name), trimmed_or_absent(*tax)};
      // Skipped here, a blank pair cannot overwrite values found in another table.
      if (!p.first && !p.second) continue;
      // Replaces the pair as a whole, not field by field: a later row with just a tax id removes
      // the name of an earlier one.
      found[*st->column_text(0)] = std::move(p);
    }
  }
  if (found.empty()) return {};
  // Rows are changed only after every chunk has been read, so an error above leaves them all
  // untouched.
  for (auto& row : rows) {
    auto it = found.find(row.ticket_record_id);
    if (it == found.end()) continue;
    row.purchaser_name = it->second.first;
    row.purchaser_tax_id = it->second.second;
  }
  return {};
}

}  // namespace kvr::ai::plan
