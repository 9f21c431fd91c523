// The "dwd_leg" stage: one transport leg per live flight, live train (a
// refunded one is no journey, as in the trips) and live ride-hailing trip.
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "db/refund_flag.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::db::etl {

namespace {

using Opt = std::optional<std::string>;

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

// Each run_insert call in this stage passes its values in this column order, ?1 to ?10, so a
// column added here needs an argument at the same place in all three calls. SQLite fills the load
// time itself, and no call passes it.
constexpr std::string_view kLegInsert =
    "INSERT INTO dwd_transport_leg (leg_row_id, leg_type, ticket_record_id, source_id, depart_date, arrive_date, "
    "origin, destination, carrier, amount, etl_loaded_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'))";

Opt date_of(const Opt& v) { return v ? normalize_etl_date(*v) : Opt(); }
Opt city_of(const Opt& v) { return v ? Opt(normalize_etl_city(*v)) : Opt(); }
Opt flight_city_of(const Opt& v) { return v ? Opt(flight_etl_city(*v)) : Opt(); }

// Removes every "站" in the name, not just a last one, and only then trims and maps what is left to
// a city. "北京 站" first becomes "北京 " and then "北京", which is why the trim has to come after the
// loop. The search resumes at p because the erase has moved the following text to that position.
Opt station_of(const Opt& v) {
  if (!v) return std::nullopt;
  std::string s = *v;
  for (std::size_t p = s.find("站"); p != std::string::npos; p = s.find("站", p)) s.erase(p, std::string_view("站").size());
  return normalize_etl_city(util::text::trim(s));
}

// Reads a row's columns as optional texts; false when one holds another
// storage class (the row is skipped).
bool read_row(const util::sqlite::Statement& st, int columns, std::vector<Opt>& out) {
  // The caller reuses one vector for all rows, so it must be emptied first. On false it may hold
  // only part of a row and must not be read.
  out.clear();
  for (int c = 0; c < columns; ++c) {
    const int t = st.column_type(c);
    // Of SQLite's five storage classes this refuses only BLOB; a number passes the check, so an
    // amount stored as a number does not cost the row.
    if (t != SQLITE_NULL && t != SQLITE_TEXT && t != SQLITE_INTEGER && t != SQLITE_FLOAT) return false;
    out.push_back(st.column_text(c));
  }
  return true;
}

// Walks `sql`, calling `leg` for every readable row; a failing step ends the
// walk quietly, a failing insert ends the stage.
template <class Leg>
StageResult<> walk(Connection& conn, std::string_view sql, int columns, std::initializer_list<int> required, Leg&& leg) {
  auto st = conn.prepare(sql);
  // A query that cannot be prepared is returned as an error, unlike a failing step further down.
  if (!st) return std::unexpected(st.error());
  std::vector<Opt> row;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return {};
    if (!read_row(*st, columns, row)) continue;
    bool ok = true;
    // The indexes in `required` must be below `columns`. They are what lets a callback dereference
    // those entries unchecked: flights and trains use *v[1], rides use *v[0].
    for (int c : required) ok = ok && row[static_cast<std::size_t>(c)].has_value();
    if (!ok) continue;
    if (auto r = leg(row); !r) return r;
  }
}

}  // namespace

// Runs three walks in a fixed order, flights, trains, rides, all through one prepared insert and
// one id source. The first error returned by a walk ends the stage, so later kinds are not read.
// The function only adds rows: it issues no delete and opens no transaction of its own.
StageResult<> load_dwd_transport_leg(Connection& conn) {
  info("[统计ETL] 开始加载 dwd_transport_leg，处理日期格式统一和城市名映射...");
  auto ins = conn.prepare(kLegInsert);
  if (!ins) return std::unexpected(ins.error());
  util::UuidV4Source ids;

  info("[统计ETL] 处理机票数据...");
  std::int32_t flights = 0;
  // The entries of v follow the SELECT order. The invoice date, v[8], is not stored; it goes
  // beside both travel dates into flight_etl_date, for days that come without a year.
  auto f = walk(conn,
                "SELECT ft.ticket_record_id, ft.ticket_id, ft.departure_date, ft.arrival_date, ft.origin, "
                "ft.destination, ft.airline, ft.total_amount, ft.invoice_date " +
                    detail::live_source_rows("flight_tickets", "ft"),
                9, {0, 1}, [&](const std::vector<Opt>& v) -> StageResult<> {
                  std::optional<double> amount = v[7] ? parse_etl_amount(*v[7]) : std::nullopt;
                  // Tells a missing amount from an unreadable one: only the unreadable one is
                  // logged. In both cases the leg is still inserted, with no amount.
                  if (v[7] && !amount)
                    info("[统计ETL] 机票金额解析失败: ticket_id=" + *v[1] +
                         ", amount=" + hotel_stay::debug_optional_text(v[7]));
                  // Agency rows keep airport codes and days without a year.
                  auto r = detail::run_insert(*ins, ids.next(), "flight", v[0], *v[1], flight_etl_date(v[2], v[8]),
                                              flight_etl_date(v[3], v[8]), flight_city_of(v[4]), flight_city_of(v[5]),
                                              v[6], amount);
                  if (r) ++flights;
                  return r;
                });
  if (!f) return f;
  info(fmt::format("[统计ETL] 机票数据处理完成: {} 条", flights));

  info("[统计ETL] 处理火车票数据...");
  std::int32_t trains = 0;
  auto t = walk(conn,
                "SELECT tt.ticket_record_id, tt.ticket_id, tt.departure_date, tt.departure_station, "
                "tt.arrival_station, tt.train_number, tt.total_amount " +
                    detail::live_source_rows("train_tickets", "tt", KVR_NOT_REFUNDED_SQL("tt.refund_flag")),
                7, {0, 1}, [&](const std::vector<Opt>& v) -> StageResult<> {
                  std::optional<double> amount = v[6] ? parse_etl_amount(*v[6]) : std::nullopt;
                  if (v[6] && !amount)
                    info("[统计ETL] 火车票金额解析失败: ticket_id=" + *v[1] +
                         ", amount=" + hotel_stay::debug_optional_text(v[6]));
                  // The query reads a single date for a train, so the same day is bound as both
                  // depart_date and arrive_date.
                  const Opt day = date_of(v[2]);
                  // The train number serves as carrier, and "12306", the national rail ticket
                  // service, stands in when it is null or blank. The trim is only for the test: "
                  // G1 " is stored with its blanks.
                  const std::string carrier =
                      v[5] && !util::text::trim(*v[5]).empty() ? *v[5] : std::string("12306");
                  auto r = detail::run_insert(*ins, ids.next(), "train", v[0], *v[1], day, day, station_of(v[3]),
                                              station_of(v[4]), carrier, amount);
                  if (r) ++trains;
                  return r;
                });
  if (!t) return t;
  info(fmt::format("[统计ETL] 火车票数据处理完成: {} 条", trains));

  info("[统计ETL] 处理网约车行程数据...");
  std::int32_t rides = 0, with_amount = 0;
  // Ticket and amount come from subqueries with LIMIT 1 rather than a join, so a trip linked to
  // several invoices still gives one leg. A trip with no live invoice keeps its leg with both
  // values null, which is why only column 0 is required.
  auto rr = walk(conn,
                 "SELECT t.trip_id, t.trip_start_date, t.trip_end_date, t.departure, t.destination, t.platform, "
                 "(SELECT i.ticket_record_id FROM trip_invoice_links til INNER JOIN ride_hailing_invoices i "
                 "ON til.invoice_id = i.invoice_id WHERE til.trip_id = t.trip_id AND i.deleted_at IS NULL LIMIT 1) "
                 "as ticket_record_id, "
                 "(SELECT i.total_amount FROM trip_invoice_links til INNER JOIN ride_hailing_invoices i "
                 "ON til.invoice_id = i.invoice_id WHERE til.trip_id = t.trip_id AND i.deleted_at IS NULL LIMIT 1) "
                 "as invoice_amount FROM ride_hailing_trips t WHERE t.deleted_at IS NULL",
                 8, {0}, [&](const std::vector<Opt>& v) -> StageResult<> {
                   std::optional<double> amount = v[7] ? parse_etl_amount(*v[7]) : std::nullopt;
                   // Counted before the insert, yet the logged figure holds, because a failed
                   // insert returns before the summary is written. An unreadable ride amount is
                   // not logged; it only stays out of this count.
                   if (amount) ++with_amount;
                   auto r = detail::run_insert(*ins, ids.next(), "ride_trip", v[6], *v[0], date_of(v[1]),
                                               date_of(v[2]), city_of(v[3]), city_of(v[4]), v[5], amount);
                   if (r) ++rides;
                   return r;
                 });
  if (!rr) return rr;
  info(fmt::format("[统计ETL] 网约车行程数据: 共 {} 条，其中 {} 条有金额", rides, with_amount));
  info(fmt::format("[统计ETL] 网约车行程数据处理完成: {} 条", rides));
  info(fmt::format("[统计ETL] dwd_transport_leg 加载完成: 机票={}, 火车={}, 网约车={}", flights, trains, rides));
  return {};
}

}  // namespace kvr::db::etl
