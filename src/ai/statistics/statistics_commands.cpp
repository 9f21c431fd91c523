/*
 * Connects the page's statistics commands to the calculations. Each handler reads its arguments,
 * runs one calculation through run_store_operation and turns the result struct into JSON, with an
 * error at any step ending the command. Object results go through sorted_answer last, while the
 * hotel nights are answered as a bare number. The hotel night query itself also lives here.
 */
#include "ai/statistics/statistics_commands.h"

#include "ai/plan/dw_key_table.h"
#include "ai/statistics/anomalies.h"
#include "ai/statistics/period_comparison.h"
#include "ai/statistics/trip_statistics.h"
#include "archive_record_service/store_operation.h"
#include "hotel_stay/stay_text.h"
#include "lib/args.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace kvr::ai::statistics {

namespace {

using archive_record_service::plain_failure;
using archive_record_service::run_store_operation;
using nlohmann::json;
using util::sqlite::Connection;

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

// The answer with every object's keys in ascending byte order (nlohmann::json
// keeps its members sorted; the page receives that order).
lib::CommandResult sorted_answer(const json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw on a stored text with bad bytes. Parsing into ordered_json keeps the members in the
  // order they were written, which is the sorted one.
  return nlohmann::ordered_json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

json statistics_json(const TripStatistics& s) {
  // Starting from an explicit object and array makes empty results come out as {} and [] instead
  // of null.
  json cities = json::object();
  for (const auto& [city, n] : s.city_distribution) cities[city] = n;
  json days = json::array();
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // each day is pushed as one object.
  for (const auto& d : s.daily_amounts) days.push_back({{"date", d.date}, {"amount", d.amount}, {"ticket_count", d.ticket_count}});
  return json{{"start_date", s.start_date},       {"end_date", s.end_date},
              {"total_trips", s.total_trips},     {"total_tickets", s.total_tickets},
              {"total_amount", s.total_amount},   {"hotel_nights", s.hotel_nights},
              {"hotel_amount", s.hotel_amount},   {"ride_count", s.ride_count},
              {"ride_amount", s.ride_amount},     {"flight_count", s.flight_count},
              {"flight_amount", s.flight_amount}, {"train_count", s.train_count},
              {"train_amount", s.train_amount},   {"toll_amount", s.toll_amount},
              {"food_amount", s.food_amount},     {"city_distribution", cities},
              {"daily_amounts", days}};
}

json period_json(const PeriodStats& p) {
  return json{{"start_date", p.start_date},     {"end_date", p.end_date},         {"total_trips", p.total_trips},
              {"total_tickets", p.total_tickets}, {"total_amount", p.total_amount}, {"hotel_nights", p.hotel_nights}};
}

json comparison_json(const PeriodComparison& c) {
  // Sorting touches object keys only, so the array keeps the order of city_changes, with the
  // largest change first.
  json changes = json::array();
  for (const auto& x : c.city_changes)
    changes.push_back({{"city", x.city}, {"period1_count", x.period1_count}, {"period2_count", x.period2_count},
                       {"change", x.change}});
  return json{{"period1", period_json(c.period1)},
              {"period2", period_json(c.period2)},
              {"trip_count_change", c.trip_count_change},
              {"trip_count_change_pct", c.trip_count_change_pct},
              {"total_amount_change", c.total_amount_change},
              {"total_amount_change_pct", c.total_amount_change_pct},
              {"hotel_nights_change", c.hotel_nights_change},
              {"city_changes", changes}};
}

json anomalies_json(const TripAnomalyReport& r) {
  json dups = json::array(), gaps = json::array(), amounts = json::array();
  for (const auto& d : r.duplicates)
    dups.push_back({{"ticket_type", d.ticket_type}, {"ticket_ids", d.ticket_ids}, {"description", d.description}});
  // expected_location is written as null when it is absent, so each gap has the same four keys.
  for (const auto& g : r.missing_dates)
    gaps.push_back({{"before_date", g.before_date},
                    {"after_date", g.after_date},
                    {"expected_location", g.expected_location ? json(*g.expected_location) : json(nullptr)},
                    {"gap_days", g.gap_days}});
  for (const auto& a : r.amount_anomalies)
    amounts.push_back({{"ticket_id", a.ticket_id},
                       {"ticket_type", a.ticket_type},
                       {"amount", a.amount},
                       {"average_amount", a.average_amount},
                       {"deviation_pct", a.deviation_pct}});
  return json{{"duplicates", dups}, {"missing_dates", gaps}, {"amount_anomalies", amounts}};
}

// Reads optional text arguments; the first argument error ends the command.
template <std::size_t N>
std::expected<std::array<std::optional<std::string>, N>, std::string> optional_texts(
    const lib::CommandCall& call, const std::array<std::string_view, N>& keys) {
  // The results stand in the order of keys, and callers pick them by position. An argument that
  // was not given stays an empty optional and is no error.
  lib::Args args(call.name, call.args);
  std::array<std::optional<std::string>, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto v = args.optional<std::string>(keys[i]);
    if (!v) return std::unexpected(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

}  // namespace

// Sums the nights in SQL: a folio from 2024-03-15 to 2024-03-18 counts 3, one with the same day
// twice counts 0, and one lacking either date counts 1. CAST drops any fraction of a day. The fact
// query at the start only feeds the log lines, yet a failure to prepare or bind it ends the
// calculation.
std::expected<std::int64_t, std::string> calculate_hotel_nights(Connection& conn,
                                                                 const std::optional<std::string>& start,
                                                                 const std::optional<std::string>& end,
                                                                 const std::optional<std::string>& pattern) {
  // One date alone is ignored, not taken as an open range, and the sum then covers all dates.
  const bool dated = start && end;
  if (dated) {
    info("[统计] 从 DWD 层查询业务口径票据...");
    // The bounds are inclusive and compared as text, which matches calendar order only while both
    // sides use the same zero-padded year-month-day form.
    auto st = conn.prepare("SELECT ticket_record_id FROM dwd_ticket_fact WHERE biz_start_date >= ?1 AND "
                           "biz_start_date <= ?2");
    if (!st) return std::unexpected("DWD查询: " + st.error());
    if (auto b = st->bind_all(*start, *end); !b) return std::unexpected("DWD查询: " + b.error());
    // Only the number of distinct ids is logged; the ids are read in place
    // (through the value, which does not take the connection's mutex per call).
    thread_local std::size_t last_size = 4096;
    // The count of the previous call on this thread is handed to the new table, with 4096 as the
    // lowest value.
    plan::KeyFlags ids(last_size);
    sqlite3_stmt* row = st->raw();
    while (sqlite3_step(row) == SQLITE_ROW) {
      sqlite3_value* v = sqlite3_column_value(row, 0);
      // Ids that are NULL or not text are left out of the count, and so are empty ones below.
      if (sqlite3_value_type(v) != SQLITE_TEXT) continue;
      // The text is fetched before its byte count, so that the length belongs to the UTF-8 form.
      // The pointer refers to SQLite's own memory and holds only until the next step.
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      const std::string_view id(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
      if (!id.empty()) ids.at(id);
    }
    last_size = std::max<std::size_t>(ids.size(), 4096);
    info(fmt::format("[统计] DWD层查询完成, 共命中 {} 张票据", ids.size()));
    info(fmt::format("[统计] 业务口径收集完成, 共 {} 张", ids.size()));
    info(fmt::format("[统计] 业务时间归档口径: {}..{} 命中去重票据 {} 张", *start, *end, ids.size()));
  }
  // The folios lead the join (CROSS JOIN), as there are far fewer of them than
  // live tickets. A folio has no fact line of its own, so a dated query takes the folios
  // checked in within the range, and those whose ticket has a business date
  // in it; the range stays bound.
  std::string sql =
      "SELECT COALESCE(SUM(CASE WHEN check_out_date IS NOT NULL AND check_in_date IS NOT NULL "
      "THEN CAST((JULIANDAY(check_out_date) - JULIANDAY(check_in_date)) AS INTEGER) ELSE 1 END), 0) "
      "FROM hotel_folios hf CROSS JOIN archive_tickets at ON hf.ticket_record_id = at.ticket_record_id "
      "WHERE at.deleted_at IS NULL";
  // EXISTS counts a folio once however many fact lines its ticket has in the range, where a join
  // would add its nights once per line. The numbered parameters let one pair of bound dates serve
  // both tests.
  if (dated)
    // A probe per folio of the fact rows of its ticket (the same test as "IN
    // the range's fact ticket ids", both sides being text ids), instead of
    // collecting every fact id of the range first.
    sql += " AND ((hf.check_in_date >= ?1 AND hf.check_in_date <= ?2) OR EXISTS (SELECT 1 FROM dwd_ticket_fact f "
           "WHERE f.ticket_record_id = at.ticket_record_id AND f.biz_start_date >= ?1 AND f.biz_start_date <= ?2))";
  // The pattern keeps number 3 even without dates, so the bind below is the same in both cases. %
  // and _ inside it act as wildcards, ASCII letters match in either case, and an empty pattern
  // matches any hotel name that is not NULL.
  if (pattern) sql += " AND hf.hotel_name LIKE '%' || ?3 || '%'";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected("查询酒店晚数失败: " + st.error());
  // Starts as a success, so an undated query goes straight on to binding its pattern.
  util::sqlite::Result<void> b;
  if (dated) b = st->bind_all(*start, *end);
  if (b && pattern) b = st->bind(3, *pattern);
  if (!b) return std::unexpected("查询酒店晚数失败: " + b.error());
  auto has = st->step();
  if (!has) return std::unexpected("查询酒店晚数失败: " + has.error());
  // An aggregate without GROUP BY gives one row even when no folio matches, and COALESCE turns its
  // NULL sum into 0.
  return *has ? st->column_int64(0).value_or(0) : 0;
}

void register_statistics_commands(lib::CommandRegistry& registry) {
  registry.add("calculate_trip_statistics", [](const lib::CommandCall& call) -> lib::CommandResult {
    // The size is spelled out because it cannot be deduced from a braced list.
    auto a = optional_texts<2>(call, {"startDate", "endDate"});
    if (!a) return std::unexpected(a.error());
    // These refer into a, which lives until the handler returns, so the lambda below can capture
    // them by reference.
    const auto& start = (*a)[0];
    const auto& end = (*a)[1];
    info(fmt::format("[命令] 计算差旅统计: start_date={}, end_date={}", hotel_stay::debug_optional_text(start),
                     hotel_stay::debug_optional_text(end)));
    auto r = run_store_operation("计算统计失败: ", [&](Connection& conn) -> std::expected<json, std::string> {
      auto s = compute_trip_statistics(conn, start, end);
      if (!s) return plain_failure(s.error());
      return statistics_json(*s);
    });
    if (!r) return std::unexpected(r.error());
    // Sorted after the operation has returned, which keeps the dump and the second parse out of
    // the read transaction.
    return sorted_answer(*r);
  });

  registry.add("compare_trip_periods", [](const lib::CommandCall& call) -> lib::CommandResult {
    lib::Args args(call.name, call.args);
    std::array<std::string, 4> p;
    // The order of the keys fixes the meaning of p: 0 and 1 bound the first period, 2 and 3 the
    // second. Unlike the dates of the other commands, all four are required.
    const std::array<std::string_view, 4> keys{"period1Start", "period1End", "period2Start", "period2End"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = args.required<std::string>(keys[i]);
      if (!v) return std::unexpected(v.error());
      p[i] = std::move(*v);
    }
    info(fmt::format("[命令] 对比差旅数据: 期间1=[{}..{}], 期间2=[{}..{}]", p[0], p[1], p[2], p[3]));
    auto r = run_store_operation("对比差旅数据失败: ", [&](Connection& conn) -> std::expected<json, std::string> {
      // Both periods are read inside one operation, so their figures come from the same state of
      // the data.
      auto c = compare_trip_periods(conn, p[0], p[1], p[2], p[3]);
      if (!c) return plain_failure(c.error());
      return comparison_json(*c);
    });
    if (!r) return std::unexpected(r.error());
    return sorted_answer(*r);
  });

  registry.add("detect_trip_anomalies", [](const lib::CommandCall& call) -> lib::CommandResult {
    auto a = optional_texts<2>(call, {"startDate", "endDate"});
    if (!a) return std::unexpected(a.error());
    const auto& start = (*a)[0];
    const auto& end = (*a)[1];
    info(fmt::format("[命令] 检测差旅异常: start_date={}, end_date={}", hotel_stay::debug_optional_text(start),
                     hotel_stay::debug_optional_text(end)));
    // The dates are passed on as optionals, so what a missing one means is left to
    // detect_anomalies.
    auto r = run_store_operation("检测差旅异常失败: ", [&](Connection& conn) -> std::expected<json, std::string> {
      auto report = detect_anomalies(conn, start, end);
      if (!report) return plain_failure(report.error());
      return anomalies_json(*report);
    });
    if (!r) return std::unexpected(r.error());
    return sorted_answer(*r);
  });

  registry.add("calculate_hotel_nights", [](const lib::CommandCall& call) -> lib::CommandResult {
    auto a = optional_texts<3>(call, {"startDate", "endDate", "hotelNamePattern"});
    if (!a) return std::unexpected(a.error());
    const auto& start = (*a)[0];
    const auto& end = (*a)[1];
    const auto& pattern = (*a)[2];
    // Only the pattern is logged here; calculate_hotel_nights logs the dates itself when it has
    // both.
    info(fmt::format("[命令] 计算酒店晚数: pattern={}", hotel_stay::debug_optional_text(pattern)));
    auto r = run_store_operation("计算酒店晚数失败: ", [&](Connection& conn) -> std::expected<std::int64_t, std::string> {
      auto n = calculate_hotel_nights(conn, start, end, pattern);
      if (!n) return plain_failure(n.error());
      return *n;
    });
    if (!r) return std::unexpected(r.error());
    // A bare number has no keys to order, so sorted_answer is not needed.
    return nlohmann::ordered_json(*r);
  });
}

}  // namespace kvr::ai::statistics
