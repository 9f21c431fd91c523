/*
 * Computes aggregate answers about tickets: counts per type, hotel nights and counts per month.
 * The type count hands over to the nights sum when the slots ask for it; there SQLite does the
 * adding and returns one row, while the other two step through tickets and tally them in a map.
 * Type counts and nights are bounded by archiving time in SQL, whereas the monthly count tests a
 * range only against the date found in the OCR text.
 */
#include "ai/data_retrieval/scene_queries.h"
#include "ai/data_retrieval/ticket_frame.h"
#include "ai/ocr_parser.h"
#include "util/clock.h"

#include <chrono>
#include <map>
#include <unordered_map>

namespace kvr::ai::data_retrieval {

namespace {

namespace chr = std::chrono;

// One year before now, as SQLite's datetime('now', '-1 year') gives it: the
// same UTC time of day a calendar year back (29 February becomes 1 March);
// read from the one clock so tests can fix it.
std::string one_year_ago() {
  const auto now = chr::floor<chr::seconds>(util::Clock::now());
  const auto day = chr::floor<chr::days>(now);
  const chr::year_month_day ymd(day);
  // The conversion counts days on from the first of the month, so the non-existent 2023-02-29
  // lands on 2023-03-01 instead of failing.
  const chr::sys_days back(chr::year_month_day(ymd.year() - chr::years(1), ymd.month(), ymd.day()));
  return util::Clock::format_utc(back + (now - day), "%Y-%m-%d %H:%M:%S");
}

// A substring test, so longer codes such as hotel_invoice and hotel_folio count as well.
bool holds_hotel(const std::vector<std::string>& types) {
  for (const auto& t : types)
    if (t.find("hotel") != std::string::npos) return true;
  return false;
}

// The folio nights of live tickets archived in the range: the whole days
// between check-in and check-out, or 1 when either date is missing.
QueryOutcome query_hotel_nights(Connection& conn, const RetrievalSlots& slots) {
  constexpr std::string_view kFail = "查询酒店晚数失败: ";
  frame::Sql sql;
  // A stay from 2024-05-01 to 2024-05-03 adds 2. SUM over no rows is NULL, and the outer COALESCE
  // turns that into 0, so an empty range still gives an integer.
  sql.text =
      "SELECT COALESCE(SUM(CASE WHEN check_out_date IS NOT NULL AND check_in_date IS NOT NULL "
      "THEN CAST((JULIANDAY(check_out_date) - JULIANDAY(check_in_date)) AS INTEGER) ELSE 1 END), 0) "
      "AS total_nights FROM hotel_folios hf JOIN archive_tickets at ON hf.ticket_record_id = at.ticket_record_id "
      "WHERE at.deleted_at IS NULL";
  if (slots.time) {
    // Times are compared as text, so the end needs its time of day: with 2024-05-31 23:59:59 a
    // ticket archived at noon on the last day still counts.
    sql.text += " AND at.created_at >= ? AND at.created_at <= ?";
    sql.params = {frame::day_start(slots.time->first), frame::day_end(slots.time->second)};
  }
  auto st = frame::start(conn, sql, kFail);
  if (!st) {
    // A preparation failure carries the recipe's lead; this query has its own.
    std::string e = st.error();
    // 16 is the length of "Prepare failed: ". Binding errors already begin with kFail, which was
    // passed to start, and are left as they are.
    if (e.starts_with("Prepare failed: ")) e = std::string(kFail) + e.substr(16);
    return std::unexpected(std::move(e));
  }
  auto has = st->step();
  if (!has) return std::unexpected(std::string(kFail) + has.error());
  if (!*has) return std::unexpected(std::string(kFail) + "Query returned no rows");
  // This check must precede the read below, which dereferences the value without testing it.
  if (st->column_type(0) != SQLITE_INTEGER)
    return std::unexpected(std::string(kFail) + "Invalid column type at index: 0, name: total_nights");
  const std::int64_t n = *st->column_int64(0);

  RetrievalResult result;
  result.kind = RetrievalKind::Aggregate;
  result.data = nlohmann::json::object();
  // total_count holds nights here, not tickets; the keys shared with the per-type result keep the
  // same places. The result's own count is 1, for the single aggregate.
  result.data["summary"] = {{"total_count", n}, {"total_nights", n}, {"type_count", 1}};
  result.data["type_breakdown"] = nlohmann::json::array({{{"count", n}, {"nights", n}, {"ticket_type", "hotel"}}});
  result.count = 1;
  return result;
}

}  // namespace

QueryOutcome query_ticket_statistics(Connection& conn, const RetrievalSlots& slots) {
  if (slots.dimension && *slots.dimension == "晚数" && holds_hotel(slots.ticket_type))
    return query_hotel_nights(conn, slots);

  frame::Sql sql;
  sql.text =
      "SELECT at.ticket_record_id, at.ticket_type, at.ocr_content, at.created_at FROM archive_tickets at "
      "WHERE at.deleted_at IS NULL";
  frame::append_ticket_types(sql, slots.ticket_type, true);
  // Placeholders are filled by position: the type values were pushed just above, so the start of
  // the time span must come next and its end last.
  sql.text += " AND at.created_at >= ?";
  if (slots.time) {
    sql.text += " AND at.created_at <= ?";
    sql.params.push_back(frame::day_start(slots.time->first));
    sql.params.push_back(frame::day_end(slots.time->second));
  } else {
    sql.params.push_back(one_year_ago());
  }
  sql.text += " ORDER BY at.created_at DESC LIMIT 5000";
  auto st = frame::start(conn, sql, "Query failed: ");
  if (!st) return std::unexpected(st.error());

  std::unordered_map<std::string, std::int64_t> per_type;
  std::uint64_t taken = 0;
  frame::TextRow row(3);
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (!frame::read_text_row(*st, row, 2)) continue;
    // Both tests apply only to a ticket with OCR text; one without it is counted on its archiving
    // time alone.
    if (const auto& ocr = row[2]) {
      if (slots.city && ocr->find(*slots.city) == std::string::npos) continue;
      if (slots.time && !frame::ocr_in_range(ocr, *slots.time)) continue;
    }
    ++per_type[*row[1]];
    ++taken;
  }

  RetrievalResult result;
  result.kind = RetrievalKind::Aggregate;
  nlohmann::json breakdown = nlohmann::json::array();
  // The map is unordered, so the types come out in no fixed order.
  for (const auto& [type, count] : per_type) breakdown.push_back({{"count", count}, {"ticket_type", type}});
  result.data = nlohmann::json::object();
  result.data["summary"] = {{"total_count", taken}, {"type_count", per_type.size()}};
  result.data["type_breakdown"] = std::move(breakdown);
  result.count = taken;
  return result;
}

QueryOutcome query_monthly_comparison(Connection& conn, const RetrievalSlots& slots) {
  frame::Sql sql;
  sql.text = "SELECT at.ticket_record_id, at.ocr_content FROM archive_tickets at WHERE at.deleted_at IS NULL";
  // With false, an empty type list adds no condition at all, so ride-hailing tickets are included
  // here, unlike in the per-type count.
  frame::append_ticket_types(sql, slots.ticket_type, false);
  // The cap works on archiving order, before any OCR date is known, so the range below can only
  // reduce these 1000 rows.
  sql.text += " ORDER BY at.created_at DESC LIMIT 1000";
  auto st = frame::start(conn, sql, "Comparison query failed: ");
  if (!st) return std::unexpected(st.error());

  std::map<std::string, std::int64_t> per_month;  // ascending by byte order
  frame::TextRow row(2);
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (!frame::read_text_row(*st, row, 1) || !row[1]) continue;
    const auto date = match_first_pattern(*row[1]);
    if (!date) continue;
    if (slots.time && !frame::in_range(*date, *slots.time)) continue;
    // The month is the first seven characters; a date cut inside a
    // character has none.
    if (date->size() < 7 || (date->size() > 7 && (static_cast<unsigned char>((*date)[7]) & 0xC0) == 0x80)) continue;
    // 2024-05-17 and 2024-05-02 both count under 2024-05.
    ++per_month[date->substr(0, 7)];
  }

  RetrievalResult result;
  result.kind = RetrievalKind::Aggregate;
  result.data = nlohmann::json::array();
  for (const auto& [month, count] : per_month) result.data.push_back({{"count", count}, {"month", month}});
  // Counts months, not tickets: three tickets in May and two in June give 2.
  result.count = per_month.size();
  return result;
}

}  // namespace kvr::ai::data_retrieval
