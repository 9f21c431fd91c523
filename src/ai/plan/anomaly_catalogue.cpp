// The rule catalogue, the finding builder and the small database helpers
// every anomaly rule shares.
#include "ai/plan/anomaly_rules.h"

#include "ai/plan/dispatch_helpers.h"
#include "db/refund_flag.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvr::ai::plan {

namespace {

using S = FindingSeverity;
using C = FindingCategory;

// Rule ids here are the keys that make_rule_finding and rule_category look up, so an id has to
// match the literal used by its rule exactly. The array length is fixed: a new row needs the count
// raised, and a count larger than the rows would leave entries with empty ids.
constexpr std::array<AnomalyRuleSpec, 17> kCatalogue{{
    {"duplicate_invoice", "重复发票", S::error, C::compliance},
    {"folio_gt_invoice", "水单金额大于发票金额", S::warning, C::amount},
    {"missing_return_ticket", "出差单元缺少返程票", S::warning, C::completeness},
    {"hotel_no_folio", "酒店发票无水单", S::info, C::completeness},
    {"legacy_heuristic_duplicate", "疑似重复票据（金额+日期）", S::warning, C::compliance},
    {"legacy_date_gap", "行程日期间隔异常", S::warning, C::timeline},
    {"legacy_amount_deviation", "金额偏离同类均值", S::info, C::amount},
    {"hotel_nightly_rate_deviation", "住宿间夜单价偏离均值", S::info, C::amount},
    {"flight_route_amount_deviation", "同航线航班金额偏离", S::info, C::amount},
    {"train_route_amount_deviation", "同区间火车票金额偏离", S::info, C::amount},
    {"ride_invoice_no_itinerary", "网约车发票无行程单", S::warning, C::completeness},
    {"ride_itinerary_no_invoice", "网约车行程单无发票", S::info, C::completeness},
    {"hotel_stay_gap", "出差单元住宿断档", S::warning, C::completeness},
    {"long_trip_no_transport", "跨城出差缺少大交通", S::warning, C::completeness},
    {"time_overlap_conflict", "交通时段重叠冲突", S::error, C::compliance},
    {"missing_critical_fields", "关键字段缺失", S::warning, C::data_quality},
    {"ride_amount_mismatch", "网约车发票与行程金额不符", S::warning, C::amount},
}};

// Returns a pointer into the static catalogue, valid for the whole run, or null for an unknown id.
// The linear search takes the first match, so ids need to be unique.
const AnomalyRuleSpec* find_rule(std::string_view id) {
  for (const auto& rule : kCatalogue)
    if (rule.rule_id == id) return &rule;
  return nullptr;
}

WarehouseQueryError invalid_range(std::string text) {
  return {WarehouseQueryError::Kind::invalid_time_range, std::move(text)};
}

}  // namespace

std::span<const AnomalyRuleSpec> anomaly_rule_catalogue() { return kCatalogue; }

// Tolerates ids the catalogue does not hold: high_other_ratio has its category set here, and any
// other unknown id falls back to compliance. make_rule_finding, by contrast, aborts on them.
FindingCategory rule_category(std::string_view rule_id) {
  if (rule_id == "high_other_ratio") return C::data_quality;
  const auto* rule = find_rule(rule_id);
  return rule ? rule->category : C::compliance;
}

// Name and severity come from the catalogue, so a rule supplies only its id, text and evidence.
// Findings about a cluster may leave ticket_ids empty and pass cluster_id instead.
RuleFinding make_rule_finding(std::string_view rule_id, std::string description, std::vector<std::string> ticket_ids,
                              std::optional<std::string> cluster_id, std::optional<nlohmann::json> metadata) {
  const auto* rule = find_rule(rule_id);
  // An unknown id is a programming error and not a data error, so the process stops. A new rule
  // needs its catalogue row before it can report anything.
  if (!rule) {
    std::fputs("unknown rule id\n", stderr);
    std::abort();
  }
  return RuleFinding{std::string(rule->rule_id), std::string(rule->name_zh), rule->severity,   std::move(description),
                     std::move(ticket_ids),         std::move(cluster_id),         std::move(metadata)};
}

namespace anomaly_detail {

// Accepts exactly YYYY-MM-DD and checks in stages, layout, then characters, then calendar, so that
// the error text tells which stage failed.
DwResult<std::chrono::year_month_day> parse_ymd_date(std::string_view text) {
  const std::string shown(text);
  // The length test comes first because it makes the indexes 4 and 7 valid. It also rejects
  // unpadded dates: 2026-6-1 has only 8 characters.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::unexpected(invalid_range("invalid date (expected YYYY-MM-DD): " + shown));
  // Lets a dash pass at any position. Text such as 2026--1-01 gets through here and is caught by
  // the digit reader, which meets a dash where the month should start.
  for (char c : text)
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_range("invalid date (non-numeric): " + shown));
  // Reads a fixed-width number digit by digit: 12 goes from 0 to 1 and then to 1 * 10 + 2.
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  const bool ok = digits(0, 4, y) && digits(5, 2, m) && digits(8, 2, d);
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // After a failed read the later parts are still 0, so ok is tested along with the date.
  // date.ok() rejects days that do not exist, such as 2026-02-30.
  if (!ok || !date.ok()) return std::unexpected(invalid_range("invalid calendar date: " + shown));
  return date;
}

}  // namespace anomaly_detail

// Any failure to prepare, bind or step also gives false, so callers treat a table they cannot look
// up like one that is absent. Views do not match the type condition.
bool table_exists(Connection& conn, std::string_view table) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1");
  if (!st || !st->bind(1, table)) return false;
  auto has = st->step();
  return has && *has;
}

bool column_exists(Connection& conn, std::string_view table, std::string_view column) {
  if (!is_valid_sql_identifier(table) || !is_valid_sql_identifier(column)) return false;
  auto st = conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st || !st->bind_all(table, column)) return false;
  auto has = st->step();
  return has && *has;
}

// Has three outcomes: an error when stepping fails, an empty optional when the rows are used up,
// and otherwise the next text. Rows whose first column is not text are skipped, so an empty
// optional always means the end.
DwResult<std::optional<std::string>> next_first_column_text(util::sqlite::Statement& rows) {
  for (;;) {
    auto has = rows.step();
    if (!has) return std::unexpected(anomaly_detail::database_error(has.error()));
    if (!*has) return std::optional<std::string>{};
    if (auto id = anomaly_detail::text_column(rows, 0)) return id;
  }
}

// Reports a live hotel invoice dated in the range when two links both fail: its own ticket has no
// live folio, and no live stay that lists a live folio also lists the invoice. The query first
// finds the stays with a folio, then collects the invoice ids of those stays, and finally
// subtracts them. An invoice with a NULL id cannot be in a list; it is let through explicitly,
// because NULL NOT IN a non-empty set is not true and would drop the row.
DwResult<std::vector<std::string>> find_hotel_invoices_without_folio(Connection& conn, std::string_view start,
                                                                     std::string_view end) {
  // A list holds an id when the id is one whole comma-separated item (items
  // are not trimmed; a NULL list holds nothing). The lists are split once
  // instead of searched once per invoice, which keeps the check linear; a
  // list without a comma is its one item, so only the others go through the
  // recursive split. Equal dates keep the invoices' table order.
  static constexpr std::string_view kSql = R"SQL(
        WITH RECURSIVE
        multi_items(stay_id, kind, item, rest) AS (
            SELECT rowid, 'folio', NULL, related_folio_ids || ','
            FROM hotel_stays WHERE deleted_at IS NULL AND instr(related_folio_ids, ',') > 0
            UNION ALL
            SELECT rowid, 'invoice', NULL, related_invoice_ids || ','
            FROM hotel_stays WHERE deleted_at IS NULL AND instr(related_invoice_ids, ',') > 0
            UNION ALL
            SELECT stay_id, kind, substr(rest, 1, instr(rest, ',') - 1), substr(rest, instr(rest, ',') + 1)
            FROM multi_items WHERE rest != ''
        ),
        stays_with_folio AS (
            SELECT hs.rowid AS stay_id FROM hotel_stays hs
            WHERE hs.deleted_at IS NULL AND instr(hs.related_folio_ids, ',') = 0
              AND EXISTS (
                  SELECT 1 FROM hotel_folios hf
                  WHERE hf.folio_id = CAST(hs.related_folio_ids AS TEXT) AND hf.deleted_at IS NULL
              )
            UNION
            SELECT mi.stay_id FROM multi_items mi
            JOIN hotel_folios hf ON hf.folio_id = mi.item AND hf.deleted_at IS NULL
            WHERE mi.kind = 'folio' AND mi.item IS NOT NULL
        ),
        paired_invoices AS (
            SELECT CAST(related_invoice_ids AS TEXT) AS item FROM hotel_stays
            WHERE deleted_at IS NULL AND instr(related_invoice_ids, ',') = 0
              AND rowid IN (SELECT stay_id FROM stays_with_folio)
            UNION ALL
            SELECT mi.item FROM multi_items mi
            WHERE mi.kind = 'invoice' AND mi.item IS NOT NULL
              AND mi.stay_id IN (SELECT stay_id FROM stays_with_folio)
        )
        SELECT hi.ticket_record_id
        FROM hotel_invoices hi
        CROSS JOIN dwd_ticket_fact tf ON tf.ticket_record_id = hi.ticket_record_id
        WHERE hi.deleted_at IS NULL
          AND tf.biz_start_date >= ?1
          AND tf.biz_start_date <= ?2
          AND NOT EXISTS (
              SELECT 1 FROM hotel_folios hf
              WHERE hf.ticket_record_id = hi.ticket_record_id AND hf.deleted_at IS NULL
          )
          AND (hi.invoice_id IS NULL OR hi.invoice_id NOT IN (SELECT item FROM paired_invoices))
        ORDER BY tf.biz_start_date DESC, hi.rowid
)SQL";
  // The recursive split appends a comma so that the last item ends like the others: 'A,B' becomes
  // 'A,B,', gives A with 'B,' left, then B with nothing left, and stops. Its starting rows carry a
  // NULL item, which is why the later steps ask for items that are not NULL.
  auto st = conn.prepare(kSql);
  if (!st) return std::unexpected(anomaly_detail::database_error(st.error()));
  // Both bounds are inclusive and compared as text, which orders correctly for YYYY-MM-DD dates.
  if (auto b = st->bind_all(start, end); !b) return std::unexpected(anomaly_detail::database_error(b.error()));
  std::vector<std::string> ids;
  // The outer result tells failure from success and the inner optional tells a row from the end,
  // hence the double dereference when an id is stored.
  for (;;) {
    auto id = next_first_column_text(*st);
    if (!id) return std::unexpected(id.error());
    if (!*id) return ids;
    ids.push_back(std::move(**id));
  }
}

namespace anomaly_detail {

WarehouseQueryError database_error(std::string text) { return {WarehouseQueryError::Kind::database, std::move(text)}; }

// Checks the stored type first, because SQLite would otherwise convert a number to text and turn
// NULL into an empty value. Rules can thus tell a missing value from an empty one.
std::optional<std::string> text_column(const util::sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.column_text(col);
}

// Accepts integers too, since SQLite can store a whole amount as one. Numeric text is not
// converted: it gives nullopt, like NULL.
std::optional<double> number_column(const util::sqlite::Statement& st, int col) {
  const int type = st.column_type(col);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
  return st.column_double(col);
}

// Stricter than number_column: a floating value gives nullopt instead of being cut to a whole
// number.
std::optional<std::int64_t> integer_column(const util::sqlite::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return st.column_int64(col);
}

// JSON has no form for NaN or infinity, so these become null.
nlohmann::json json_number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

nlohmann::json json_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The fragment starts with AND, so it can only follow an existing condition in a WHERE clause.
// Without the column it is empty and the query runs unfiltered instead of failing on an unknown
// name.
std::string refund_filter(Connection& conn) {
  if (!column_exists(conn, "dwd_ticket_fact", "refund_flag")) return {};
  return "AND " KVR_NOT_REFUNDED_SQL("refund_flag");
}

}  // namespace anomaly_detail

}  // namespace kvr::ai::plan
