// The "dwd_fact" stage: one dwd_ticket_fact line per live hotel invoice,
// flight, train, ride-hailing invoice, dining invoice and toll ticket.
// Hotel invoices that stays list, flights and trains are shaped in code; the
// rest are single INSERT ... SELECT statements.
#include "ai/rag_engine/amount_text.h"
#include "ai/statistics/date_place.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_map>
#include <vector>

namespace kvr::db::etl {

namespace {

using Opt = std::optional<std::string>;
using ai::statistics::first_normalized_date;
using ai::statistics::normalize_statistics_date;

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

// The parameter numbers follow the argument order in insert_fact. etl_loaded_at is set by SQL and
// takes no parameter, so 24 columns go with 23 values and source_updated_at is ?23. A new column
// has to be added here, in insert_fact and in the column lists of the INSERT ... SELECT statements
// below.
constexpr std::string_view kFactInsert =
    "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, source_id, "
    "archive_ticket_type, biz_start_date, biz_end_date, amount, currency, origin_city, dest_city, stay_nights, "
    "service_provider, extra_json, refund_flag, invoice_number, flight_train_number, seat_class, departure_time, "
    "arrival_time, hotel_name, etl_loaded_at, source_updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, datetime('now'), ?23)";

// One fact line as the row-by-row paths build it.
struct FactRow {
  // The plain strings identify the line and its source row, and each loader sets all four. The
  // optional fields stay empty where a source has nothing to give.
  std::string ticket_record_id, line_type, source_table, source_id;
  Opt archive_ticket_type, biz_start_date, biz_end_date;
  std::optional<double> amount;
  Opt currency, origin_city, dest_city;
  std::optional<std::int64_t> stay_nights;
  Opt service_provider, extra_json, refund_flag, invoice_number, flight_train_number, seat_class, departure_time,
      arrival_time, hotel_name, source_updated_at;
};

// The arguments are positional, and many neighbours share a type, so two swapped ones would
// compile and fill the wrong columns. The row id is drawn fresh for each call.
StageResult<> insert_fact(util::sqlite::Statement& st, util::UuidV4Source& ids, const FactRow& r) {
  return detail::run_insert(st, ids.next(), r.ticket_record_id, r.line_type, r.source_table, r.source_id,
                            r.archive_ticket_type, r.biz_start_date, r.biz_end_date, r.amount, r.currency,
                            r.origin_city, r.dest_city, r.stay_nights, r.service_provider, r.extra_json,
                            r.refund_flag, r.invoice_number, r.flight_train_number, r.seat_class, r.departure_time,
                            r.arrival_time, r.hotel_name, r.source_updated_at);
}

// A missing text gives no amount at all, which keeps an unknown amount apart from a real 0.
std::optional<double> amount_of(const Opt& text) {
  return text ? ai::rag_engine::parse_amount_text(*text) : std::nullopt;
}

// An absent value becomes an explicit JSON null, so the key is still present in extra_json.
nlohmann::json json_text_or_null(const Opt& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// ordered_json writes its keys in the order they were added. Invalid UTF-8 is replaced, so one bad
// source text does not throw in the middle of the load.
std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads every row of `sql` into memory, each as `columns` optional texts.
StageResult<std::vector<std::vector<Opt>>> read_all(Connection& conn, std::string_view sql, int columns,
                                                    std::initializer_list<int> required) {
  // The read is finished before the caller inserts anything, at the cost of holding the whole
  // result in memory. Position c in a row is column c of the select list, so the loaders' v[...]
  // indexes change whenever that list is reordered.
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<std::vector<Opt>> rows;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    // A NULL in a required column ends the read with the usual type error. is_null comes first
    // because required_text is then bound to fail, so there is an error to take. The loaders rely
    // on this check when they dereference those columns without testing them.
    for (int c : required)
      if (st->is_null(c)) return std::unexpected(detail::required_text(*st, c).error());
    std::vector<Opt> row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(st->column_text(c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// What an invoice line borrows from the stay that lists it. The dates are still the raw stored
// texts, which stay_date normalizes later, while the city has already been through
// stay_city_column.
struct StayInfo {
  Opt start, end, city, hotel;
};

StageResult<std::int64_t> run_counted(Connection& conn, const std::string& sql) {
  if (auto r = conn.exec(sql); !r) return std::unexpected(r.error());
  // The count belongs to the latest write on the connection, so it has to be read before any other
  // statement runs.
  return conn.changes();
}

// Used when no live stay lists an invoice, so each line is dated by its invoice date alone, as
// both start and end. Commas are removed before the cast: '1,280.50' becomes 1280.5. A blank
// seller becomes NULL, which lets name_statement_hotel_lines skip the line. Missing items_json is
// replaced by an object with the invoice code and number, as in load_hotel_rows.
std::string hotel_statement() {
  const std::string date = normalize_invoice_date_sql("hi.invoice_date");
  return fmt::format(
      "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, source_id, "
      "archive_ticket_type, biz_start_date, biz_end_date, amount, currency, origin_city, dest_city, stay_nights, "
      "service_provider, extra_json, refund_flag, invoice_number, flight_train_number, seat_class, "
      "departure_time, arrival_time, hotel_name, etl_loaded_at, source_updated_at) "
      "SELECT lower(hex(randomblob(16))), hi.ticket_record_id, 'hotel_invoice', 'hotel_invoices', hi.invoice_id, "
      "at.ticket_type, {d}, {d}, CAST(REPLACE(hi.total_amount, ',', '') AS REAL), 'CNY', NULL, NULL, NULL, "
      "NULLIF(trim(hi.seller_name), ''), "
      "COALESCE(hi.items_json, json_object('invoice_code', hi.invoice_code, 'invoice_number', hi.invoice_number)), "
      "NULL, hi.invoice_number, NULL, NULL, NULL, NULL, NULL, datetime('now'), hi.created_at "
      "{from}",
      fmt::arg("d", date), fmt::arg("from", detail::live_source_rows("hotel_invoices", "hi")));
}

// The statement writes the hotel invoice lines without a hotel name or a
// city; each takes those the row-by-row load gives a line no stay lists (its
// seller's hotel name and city), so the readers can tell a stay's own invoice
// and place it whether or not any stay lists one. Sellers recur, so each is
// worked out once.
StageResult<> name_statement_hotel_lines(Connection& conn) {
  auto lines = conn.prepare(
      "SELECT rowid, service_provider FROM dwd_ticket_fact WHERE line_type = 'hotel_invoice' AND service_provider IS "
      "NOT NULL");
  // ?3 fills both city columns, so the values are bound in the order name, rowid, city.
  auto up = conn.prepare("UPDATE dwd_ticket_fact SET hotel_name = ?1, origin_city = ?3, dest_city = ?3 WHERE rowid = ?2");
  if (!lines) return std::unexpected(lines.error());
  if (!up) return std::unexpected(up.error());
  struct Named {
    std::int64_t rowid;
    Opt name, city;
  };
  // The updates are collected first and run after the scan has ended, because SQLite does not
  // define whether a running SELECT sees changes made to the table it reads.
  std::vector<Named> named;
  std::unordered_map<std::string, Opt> name_of;
  detail::HotelRowCities cities;
  for (;;) {
    auto has = lines->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto seller = lines->column_text(1);
    if (!seller) continue;
    auto [it, fresh] = name_of.try_emplace(*seller);
    // The same call load_hotel_rows makes for an invoice without a stay, so both paths choose the
    // same name for a seller. An empty result is cached as well.
    if (fresh) it->second = choose_fact_hotel_name(std::nullopt, seller);
    Opt city = cities.of_seller(seller);
    // A line with neither name nor city needs no update, as hotel_statement already left those
    // columns NULL. If just one is found, the other is bound empty.
    if (it->second || city) named.push_back({lines->column_int64(0).value_or(0), it->second, std::move(city)});
  }
  for (const auto& [rowid, name, city] : named) {
    up->reset();
    if (auto b = up->bind_all(name, rowid, city); !b) return std::unexpected(b.error());
    if (auto r = up->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

// Serves the ride-hailing and dining tables, which share the column names used here. The table
// name and line type are pasted into the SQL text without quoting, so they must be literals from
// the code and never data.
std::string simple_invoice_statement(std::string_view table, std::string_view line_type) {
  const std::string date = normalize_invoice_date_sql("x.invoice_date");
  return fmt::format(
      "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, source_id, "
      "archive_ticket_type, biz_start_date, biz_end_date, amount, currency, origin_city, dest_city, stay_nights, "
      "service_provider, extra_json, refund_flag, invoice_number, flight_train_number, seat_class, "
      "departure_time, arrival_time, hotel_name, etl_loaded_at, source_updated_at) "
      "SELECT lower(hex(randomblob(16))), x.ticket_record_id, '{line}', '{table}', x.invoice_id, at.ticket_type, "
      "{d}, {d}, CAST(REPLACE(x.total_amount, ',', '') AS REAL), 'CNY', NULL, NULL, NULL, x.seller_name, NULL, "
      "NULL, x.invoice_number, NULL, NULL, NULL, NULL, NULL, datetime('now'), x.created_at "
      "{from}",
      fmt::arg("line", line_type), fmt::arg("table", table), fmt::arg("d", date),
      fmt::arg("from", detail::live_source_rows(table, "x")));
}

// Values read out of the OCR text of a toll ticket with SQLite's string
// functions; o is at.ocr_content. The tickets are found by type and written
// in creation order (then row), as walking every live ticket gave them.
std::string toll_statement() {
  const std::string date =
      "CASE WHEN o GLOB '*开票日期[：:]*' THEN "
      "CASE WHEN replace(replace(substr(o, instr(o, '开票日期') + 6, 12), '年', '-'), '月', '-') "
      "GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*' "
      "THEN substr(replace(replace(substr(o, instr(o, '开票日期') + 6, 12), '年', '-'), '月', '-'), 1, 10) "
      "WHEN replace(replace(replace(substr(o, instr(o, '开票日期') + 6, 14), '年', ''), '月', ''), '日', '') "
      "GLOB '[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]*' "
      "THEN substr(replace(replace(replace(substr(o, instr(o, '开票日期') + 6, 14), '年', ''), '月', ''), '日', ''), "
      "1, 4) || '-' || substr(replace(replace(replace(substr(o, instr(o, '开票日期') + 6, 14), '年', ''), '月', ''), "
      "'日', ''), 5, 2) || '-' || substr(replace(replace(replace(substr(o, instr(o, '开票日期') + 6, 14), '年', ''), "
      "'月', ''), '日', ''), 7, 2) ELSE NULL END ELSE NULL END";
  // The tax-included total is tried first, then 合计金额. In "价税合计（小写）：¥1,234.50", 小写 starts at
  // character 6 and adding 4 skips the word, the bracket and the colon, landing on ¥. Currency
  // signs and commas are then removed, and CAST reads the leading number, 1234.5, ignoring any
  // text behind it in the 20 characters.
  const std::string amount =
      "CASE WHEN o GLOB '*价税合计*小写*[：:]*' THEN CAST(replace(replace(replace(trim(substr(o, instr(o, '小写') + 4, "
      "20)), '¥', ''), '￥', ''), ',', '') AS REAL) "
      "WHEN o GLOB '*合计金额[：:]*' THEN CAST(replace(replace(replace(trim(substr(o, instr(o, '合计金额') + 5, 20)), "
      "'¥', ''), '￥', ''), ',', '') AS REAL) ELSE NULL END";
  // Takes the text between the two words. In "入口：南京出口：上海" the part after the first colon is
  // "南京出口：上海", where 出口 stands at 3, so 2 characters are kept: 南京. If no 出口 follows, up to 20
  // characters are taken. The GLOB accepts a full-width or an ASCII colon, and both count as one
  // character.
  const std::string origin =
      "CASE WHEN o GLOB '*入口[：:]*' THEN trim(substr(o, instr(o, '入口') + 3, "
      "CASE WHEN instr(substr(o, instr(o, '入口') + 3), '出口') > 0 "
      "THEN instr(substr(o, instr(o, '入口') + 3), '出口') - 1 ELSE 20 END)) ELSE NULL END";
  // No closing word is looked for here: the value is up to 20 characters after the colon, with
  // outer spaces trimmed.
  const std::string dest =
      "CASE WHEN o GLOB '*出口[：:]*' THEN trim(substr(o, instr(o, '出口') + 3, 20)) ELSE NULL END";
  // The name ends at the line break, or after 60 characters if there is none. The break is written
  // as X'0A' because SQL string literals have no backslash escapes. Adding 6 skips the five
  // characters of 销售方名称 and the colon.
  const std::string seller =
      "CASE WHEN o GLOB '*销售方名称[：:]*' THEN trim(substr(o, instr(o, '销售方名称') + 6, "
      "CASE WHEN instr(substr(o, instr(o, '销售方名称') + 6), X'0A') > 0 "
      "THEN instr(substr(o, instr(o, '销售方名称') + 6), X'0A') - 1 ELSE 60 END)) ELSE NULL END";
  // Adding 5 skips the four characters of 发票号码 and the colon; up to 20 characters follow.
  const std::string number =
      "CASE WHEN o GLOB '*发票号码[：:]*' THEN trim(substr(o, instr(o, '发票号码') + 5, 20)) ELSE NULL END";
  // A toll ticket has no source table of its own, so the archive ticket's id serves as both
  // ticket_record_id and source_id. The inner query gives the OCR text the short name o, which the
  // expressions above depend on, and passes the rowid out under a name the outer ORDER BY can use.
  // The unary + keeps SQLite from using an index on deleted_at, which leaves the search to
  // ticket_type. Tickets without OCR text give no line.
  return fmt::format(
      "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, source_id, "
      "archive_ticket_type, biz_start_date, biz_end_date, amount, currency, origin_city, dest_city, stay_nights, "
      "service_provider, extra_json, refund_flag, invoice_number, flight_train_number, seat_class, "
      "departure_time, arrival_time, hotel_name, etl_loaded_at, source_updated_at) "
      "SELECT lower(hex(randomblob(16))), ticket_record_id, 'toll_invoice', 'archive_tickets', ticket_record_id, "
      "ticket_type, {date}, {date}, {amount}, 'CNY', {origin}, {dest}, 0, {seller}, NULL, NULL, {number}, NULL, "
      "NULL, NULL, NULL, NULL, datetime('now'), created_at "
      "FROM (SELECT at.ticket_record_id, at.ticket_type, at.created_at, at.ocr_content AS o, at.rowid AS archive_row "
      "FROM archive_tickets at WHERE at.ticket_type IN ('路桥费发票', 'toll_invoice') AND +at.deleted_at IS NULL "
      "AND at.ocr_content IS NOT NULL) ORDER BY created_at, archive_row",
      fmt::arg("date", date), fmt::arg("amount", amount), fmt::arg("origin", origin), fmt::arg("dest", dest),
      fmt::arg("seller", seller), fmt::arg("number", number));
}

std::optional<std::string> stay_date(const std::string& run_id, std::string_view which, const std::string& invoice_id,
                                     const Opt& raw) {
  // A missing or blank date is normal and gives no value silently. A text that is there but cannot
  // be normalized also gives no value, and is logged with the invoice id so that the source row
  // can be found.
  if (!raw || util::text::trim(*raw).empty()) return std::nullopt;
  auto d = normalize_statistics_date(util::text::trim(*raw));
  if (!d)
    logger::log_lazy(logger::Level::Warn, [&] {
      return fmt::format("[统计ETL] run_id={} dwd_fact hotel_invoice {} 无法规范化为 YYYY-MM-DD，置空 invoice_id={} raw={}",
                         run_id, which, invoice_id, hotel_stay::debug_optional_text(raw));
    });
  return d;
}

// Shapes each live hotel invoice one by one, because a listed invoice takes its dates, nights and
// city from its stay. An invoice that no stay lists goes through the same loop, with its own date
// and 0 nights.
StageResult<> load_hotel_rows(Connection& conn, util::sqlite::Statement& ins, const std::string& run_id,
                              const std::unordered_map<std::string, StayInfo>& stays) {
  const std::int64_t t0 = detail::now_ns();
  util::UuidV4Source ids;
  // Columns 0, 1 and 9 (invoice id, ticket id and ticket type) must not be NULL; the first two are
  // dereferenced in the loop.
  auto rows = read_all(conn,
                       "SELECT hi.invoice_id, hi.ticket_record_id, hi.invoice_date, hi.total_amount, hi.seller_name, "
                       "hi.invoice_code, hi.invoice_number, hi.items_json, hi.created_at, at.ticket_type " +
                           detail::live_source_rows("hotel_invoices", "hi"),
                       10, {0, 1, 9});
  if (!rows) return std::unexpected(rows.error());
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices fetch_rows={} fetch_耗时_ms={}", run_id,
                   rows->size(), detail::elapsed_ms(t0)));
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices insert_start rows={} (with stay map)", run_id,
                   rows->size()));
  const std::int64_t t1 = detail::now_ns();
  std::int64_t count = 0;
  detail::HotelRowCities cities;
  for (const auto& v : *rows) {
    const std::string& invoice_id = *v[0];
    FactRow r;
    r.ticket_record_id = *v[1];
    r.line_type = "hotel_invoice";
    r.source_table = "hotel_invoices";
    r.source_id = invoice_id;
    r.archive_ticket_type = v[9];
    // Points into the caller's map, which is const here, so the pointer holds for the whole
    // iteration.
    const StayInfo* stay = nullptr;
    if (auto it = stays.find(invoice_id); it != stays.end()) stay = &it->second;
    if (stay) {
      // Once a stay is found its dates are final: if they cannot be read the line stays undated
      // and does not fall back to the invoice date.
      r.biz_start_date = stay_date(run_id, "biz_start_date", invoice_id, stay->start);
      r.biz_end_date = stay_date(run_id, "biz_end_date", invoice_id, stay->end);
      // Stays at 0 unless both dates are known and their difference can be worked out; a negative
      // difference is raised to 0.
      std::int64_t nights = 0;
      if (r.biz_start_date && r.biz_end_date)
        if (auto d = days_between(*r.biz_start_date, *r.biz_end_date)) nights = std::max<long>(*d, 0);
      r.stay_nights = nights;
      r.dest_city = stay->city;
    } else {
      r.biz_start_date = normalize_invoice_date(v[2]);
      r.biz_end_date = r.biz_start_date;
      r.stay_nights = 0;
    }
    // The stay's city, else the seller's: 东方市…酒店有限公司 places the line
    // where its stay's field (东方) could not.
    if (!r.dest_city) r.dest_city = cities.of_seller(v[4]);
    // Has to follow the seller fallback above. A hotel line has one place, so both city columns
    // hold the same value, as in name_statement_hotel_lines.
    r.origin_city = r.dest_city;
    r.amount = amount_of(v[3]);
    r.currency = "CNY";
    // Blank text counts as no seller, and the stay's hotel name then stands in. The trimmed text
    // is only used for the test; the seller is stored as it was written.
    if (v[4] && !util::text::trim(*v[4]).empty())
      r.service_provider = v[4];
    else if (stay)
      r.service_provider = stay->hotel;
    // items_json is passed on as stored, without being parsed. Only a NULL is replaced by the
    // small object with code and number.
    if (v[7]) {
      r.extra_json = v[7];
    } else {
      nlohmann::ordered_json extra{{"invoice_code", json_text_or_null(v[5])},
                                   {"invoice_number", json_text_or_null(v[6])}};
      r.extra_json = compact(extra);
    }
    r.invoice_number = v[6];
    // Gets both the stay's hotel name and the seller; without a stay the first is empty, which is
    // the form the statement path uses.
    r.hotel_name = choose_fact_hotel_name(stay ? stay->hotel : Opt(), v[4]);
    r.source_updated_at = v[8];
    // The log lines around the first insert show whether time went into reaching and running the
    // first insert or into the rest of the loop.
    if (count == 0) info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices first_row_tx_execute", run_id));
    if (auto ok = insert_fact(ins, ids, r); !ok) return ok;
    if (count == 0)
      info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices first_execute_ok 距_first_row_ms={}", run_id,
                       detail::elapsed_ms(t1)));
    ++count;
  }
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices rows={} 耗时_ms={}", run_id, count,
                   detail::elapsed_ms(t0)));
  return {};
}

// A flight line's place, read as its activity reads it.
std::string flight_fact_city(const Opt& place) { return place ? flight_place_city(*place) : std::string(); }

// Turns each live flight ticket into one line. Ticket id, archive ticket id and ticket type
// (columns 0, 1 and 14) are required; a NULL in one of them fails the stage before any flight line
// is written.
StageResult<> load_flight_rows(Connection& conn, util::sqlite::Statement& ins, const std::string& run_id) {
  const std::int64_t t0 = detail::now_ns();
  util::UuidV4Source ids;
  // A live flight without a departure date still gives its line: the date
  // falls back to the invoice and arrival dates.
  auto rows = read_all(conn,
                       "SELECT ft.ticket_id, ft.ticket_record_id, ft.departure_date, ft.invoice_date, ft.arrival_date, "
                       "ft.total_amount, ft.currency, ft.origin, ft.destination, ft.airline, ft.flight_number, "
                       "ft.departure_time, ft.arrival_time, ft.invoice_number, at.ticket_type, ft.created_at " +
                           detail::live_source_rows("flight_tickets", "ft"),
                       16, {0, 1, 14});
  if (!rows) return std::unexpected(rows.error());
  std::int64_t count = 0;
  for (const auto& v : *rows) {
    FactRow r;
    r.ticket_record_id = *v[1];
    r.line_type = "flight";
    r.source_table = "flight_tickets";
    r.source_id = *v[0];
    r.archive_ticket_type = v[14];
    // The flight's day as its activity reads it, else the invoice and arrival
    // dates, as before.
    r.biz_start_date = flight_etl_date(v[2], v[3]);
    if (!r.biz_start_date) r.biz_start_date = first_normalized_date(std::nullopt, v[3], v[4]);
    // The arrival date is read with the invoice date at hand, as the departure date was. If that
    // gives nothing the flight ends on its start day, so the end is empty only when the start is
    // too.
    r.biz_end_date = flight_etl_date(v[4], v[3]);
    if (!r.biz_end_date) r.biz_end_date = r.biz_start_date;
    r.amount = amount_of(v[5]);
    // Only a NULL currency becomes CNY; stored text is kept as it is, even if empty.
    r.currency = v[6] ? v[6] : Opt("CNY");
    // A missing place is stored as empty text and not NULL, because flight_fact_city returns a
    // plain string. Readers of these lines have to test for ''.
    r.origin_city = flight_fact_city(v[7]);
    r.dest_city = flight_fact_city(v[8]);
    if (v[9]) r.service_provider = airline_display_name(*v[9]);
    r.extra_json = compact(nlohmann::ordered_json{{"flight_number", json_text_or_null(v[10])}});
    r.invoice_number = v[13];
    // Built from the airline as stored and not from the display name used for service_provider.
    // With airline "MU" and number "5137" the result is "MU 5137"; if one is missing the other
    // stands alone, and if both are missing the column stays empty.
    if (v[9] && v[10])
      r.flight_train_number = *v[9] + " " + *v[10];
    else if (v[9] || v[10])
      r.flight_train_number = v[9] ? v[9] : v[10];
    r.departure_time = normalize_time_of_day(v[11]);
    r.arrival_time = normalize_time_of_day(v[12]);
    r.source_updated_at = v[15];
    if (auto ok = insert_fact(ins, ids, r); !ok) return ok;
    ++count;
  }
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=flight_tickets rows={} 耗时_ms={}", run_id, count,
                   detail::elapsed_ms(t0)));
  return {};
}

// Turns each live train ticket into one line, with the same required columns as the flights:
// ticket id, archive ticket id and ticket type, here at 0, 1 and 11.
StageResult<> load_train_rows(Connection& conn, util::sqlite::Statement& ins, const std::string& run_id) {
  const std::int64_t t0 = detail::now_ns();
  util::UuidV4Source ids;
  // A train without a departure date keeps NULL business dates.
  auto rows = read_all(conn,
                       "SELECT tt.ticket_id, tt.ticket_record_id, tt.departure_date, tt.total_amount, "
                       "tt.departure_station, tt.arrival_station, tt.train_number, tt.seat_type, tt.departure_time, "
                       "tt.arrival_time, tt.invoice_number, at.ticket_type, tt.created_at, tt.refund_flag " +
                           detail::live_source_rows("train_tickets", "tt"),
                       14, {0, 1, 11});
  if (!rows) return std::unexpected(rows.error());
  std::int64_t count = 0;
  for (const auto& v : *rows) {
    FactRow r;
    r.ticket_record_id = *v[1];
    r.line_type = "train";
    r.source_table = "train_tickets";
    r.source_id = *v[0];
    r.archive_ticket_type = v[11];
    r.biz_start_date = v[2] ? normalize_statistics_date(*v[2]) : Opt();
    // Start and end are the same day; the query reads an arrival time but no arrival date.
    r.biz_end_date = r.biz_start_date;
    r.amount = amount_of(v[3]);
    r.currency = "CNY";
    // The stations as the train's activity reads them (汉口 is 武汉, 峨眉山 no 眉山).
    r.origin_city = v[4] ? station_city(*v[4]) : std::string();
    // As with flights, a missing station gives empty text and not NULL.
    r.dest_city = v[5] ? station_city(*v[5]) : std::string();
    r.stay_nights = 0;
    // The query reads no provider column, so each train line carries this fixed text.
    r.service_provider = "12306";
    r.extra_json = compact(nlohmann::ordered_json{{"train_number", json_text_or_null(v[6])}});
    // Trains are the only lines of this stage that carry a refund flag; the other paths leave the
    // column NULL. The same goes for seat_class below.
    r.refund_flag = v[13];
    r.invoice_number = v[10];
    // Shares its column with the flight number, so line_type tells which kind it is. Inside
    // extra_json the two use different keys, train_number and flight_number.
    r.flight_train_number = v[6];
    r.seat_class = v[7];
    r.departure_time = normalize_time_of_day(v[8]);
    r.arrival_time = normalize_time_of_day(v[9]);
    r.source_updated_at = v[12];
    if (auto ok = insert_fact(ins, ids, r); !ok) return ok;
    ++count;
  }
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=train_tickets rows={} 耗时_ms={}", run_id, count,
                   detail::elapsed_ms(t0)));
  return {};
}

// Runs one INSERT ... SELECT with a log line before and after it. The first line names the step,
// so a statement that hangs or fails can still be told from the log. On an error the closing line
// is not written.
StageResult<> run_statement_step(Connection& conn, const std::string& run_id, std::string_view sub,
                                 const std::string& sql) {
  const std::int64_t t0 = detail::now_ns();
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub={} insert_via_select", run_id, sub));
  auto n = run_counted(conn, sql);
  if (!n) return std::unexpected(n.error());
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub={} rows={} 耗时_ms={}", run_id, sub, *n, detail::elapsed_ms(t0)));
  return {};
}

}  // namespace

// Maps invoices to stays, then writes hotel, flight, train, ride-hailing, dining and toll lines in
// that order. The first error ends the stage and leaves the lines already written in place, so
// undoing them is up to the caller's transaction.
StageResult<> load_dwd_ticket_fact(Connection& conn, std::string_view run_id_view) {
  const std::string run_id(run_id_view);
  const std::int64_t t0 = detail::now_ns();
  // Keyed by invoice id. One stay may list several invoices, and each id gets its own copy of the
  // stay's values.
  std::unordered_map<std::string, StayInfo> stays;
  {
    auto st = conn.prepare(
        "SELECT stay_start_date, stay_end_date, city_name, hotel_name_cn, related_invoice_ids FROM hotel_stays "
        "WHERE deleted_at IS NULL AND related_invoice_ids IS NOT NULL AND related_invoice_ids != ''");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      // The hotel name goes into the city reading as well, since stay_city_column needs it to
      // judge the stored city.
      StayInfo info_row{st->column_text(0), st->column_text(1), detail::stay_city_column(st->column_text(2), st->column_text(3)),
                        st->column_text(3)};
      // If two stays list the same invoice, the one read later replaces the earlier. The query has
      // no ORDER BY, so which one that is must not be relied on. A list such as " , " passes the
      // SQL filter but yields no ids.
      for (auto& id : detail::split_ids(st->column_text(4))) stays.insert_or_assign(std::move(id), info_row);
    }
  }
  info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=prefetch_stay_map map_entries={} 耗时_ms={}", run_id,
                   stays.size(), detail::elapsed_ms(t0)));

  // Prepared before the hotel path is chosen, because flights and trains use it in either case;
  // run_insert resets it for each row.
  auto ins = conn.prepare(kFactInsert);
  if (!ins) return std::unexpected(ins.error());

  // With an empty map no invoice can take anything from a stay, so one INSERT ... SELECT can write
  // all the hotel lines. A single entry sends every hotel invoice through the row-by-row path.
  if (stays.empty()) {
    const std::int64_t t1 = detail::now_ns();
    info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices insert_via_select_no_stay (stay_map empty)",
                     run_id));
    auto n = run_counted(conn, hotel_statement());
    if (!n) return std::unexpected(n.error());
    // Must follow the insert, since it reads the new lines back to fill in hotel name and city.
    // The count n was taken before it, so the log reports lines inserted and not lines updated.
    if (auto r = name_statement_hotel_lines(conn); !r) return r;
    info(fmt::format("[统计ETL] run_id={} dwd_fact.sub=hotel_invoices rows={} 耗时_ms={}", run_id, *n,
                     detail::elapsed_ms(t1)));
  } else if (auto r = load_hotel_rows(conn, *ins, run_id, stays); !r) {
    return r;
  }
  if (auto r = load_flight_rows(conn, *ins, run_id); !r) return r;
  if (auto r = load_train_rows(conn, *ins, run_id); !r) return r;
  // The line type given here must match a line_type in dim_ticket_type_group, and the ride summary
  // in load_dws_day_transport also filters on this exact text.
  if (auto r = run_statement_step(conn, run_id, "ride_hailing_invoices",
                                  simple_invoice_statement("ride_hailing_invoices", "ride_hailing_invoice"));
      !r)
    return r;
  if (auto r = run_statement_step(conn, run_id, "dining_invoices",
                                  simple_invoice_statement("dining_invoices", "dining_invoice"));
      !r)
    return r;
  return run_statement_step(conn, run_id, "toll_invoices", toll_statement());
}

}  // namespace kvr::db::etl
