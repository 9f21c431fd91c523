/*
 * Gathers the figures of one date range from several warehouse queries into a single
 * TripStatistics, logging progress on the way. One read of the fact rows supplies the line
 * amounts, the daily amounts and the flight, train and ride counts, while the ticket list, hotel
 * spend, cities, nights and trip units each take a further query over the same range. Hotel money
 * comes from the stay book, so the total is corrected for it. The first query that fails ends the
 * call with a prefixed error, and no partial result is returned.
 */
#include "ai/statistics/trip_statistics.h"

#include "ai/plan/dw_cluster.h"
#include "ai/plan/dw_query.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <unordered_map>

namespace kvr::ai::statistics {

namespace {

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

}  // namespace

std::expected<TripStatistics, std::string> compute_trip_statistics(util::sqlite::Connection& conn,
                                                                    const std::optional<std::string>& start,
                                                                    const std::optional<std::string>& end) {
  // An empty pointer makes the other overload load the stay book, which is released on return, so
  // each call through here reads it again.
  std::shared_ptr<const plan::StayBook> book;
  return compute_trip_statistics(conn, book, start, end);
}

// The fact read has to come first, since the ticket count, amounts and line counts all draw on it.
// A book that is already set is used without checking it against the database, so share one
// pointer only between calls that see the same data.
std::expected<TripStatistics, std::string> compute_trip_statistics(util::sqlite::Connection& conn,
                                                                    std::shared_ptr<const plan::StayBook>& book,
                                                                    const std::optional<std::string>& start,
                                                                    const std::optional<std::string>& end) {
  TripStatistics out;
  out.start_date = start.value_or("1970-01-01");
  out.end_date = end.value_or("2099-12-31");
  // These refer to the strings inside `out`, so its dates must stay unchanged until the last query
  // has run.
  const std::string& s = out.start_date;
  const std::string& e = out.end_date;
  info(fmt::format("[统计] 使用 DWD 层计算统计: {}..{}", s, e));

  info(fmt::format("[DW Query] archive_scope_filter: start={}, end={}", s, e));
  // One read of the range's fact rows gives the scope size (only logged),
  // the ticket list's fact part, the amounts per line type and per day, and
  // the flight, train and ride counts.
  auto fact = plan::read_fact_range_totals(conn, s, e);
  if (!fact) return std::unexpected("DWD 查询归档口径失败: " + fact.error().text());
  const std::int64_t scope = fact->distinct_tickets;
  info(fmt::format("[DW Query] archive_scope_filter: found {} tickets", scope));

  auto tickets = plan::ticket_list_records_with_fact_count(conn, s, e, fact->ticket_list_fact_tickets);
  if (!tickets) return std::unexpected("DWD 查询票据列表记录数失败: " + tickets.error().text());
  out.total_tickets = *tickets;
  info(fmt::format("[统计] 票据列表记录数（与票据管理一致）: {}-{} -> {} （归档口径 distinct 票据 {}）", s, e,
                   out.total_tickets, scope));

  info(fmt::format("[DW Query] type_amounts: start={}, end={}", s, e));
  // Filled by line type in text order, as the grouped query handed them
  // over, so the total below adds them in the same order as before.
  std::unordered_map<std::string, double> amounts;
  for (const auto& [type, value] : fact->line_amounts) amounts[type] = value;
  info(fmt::format("[DW Query] type_amounts: found {} types", amounts.size()));
  // A line type with no rows in the range reads as 0.0, and find keeps the lookup from adding
  // entries to the map.
  auto amount = [&](const char* key) {
    auto it = amounts.find(key);
    return it == amounts.end() ? 0.0 : it->second;
  };
  // Sums every line type, including those that have no field of their own below.
  for (const auto& [type, value] : amounts) out.total_amount += value;
  // The categories are the line types the fact load writes; the hotels are
  // each stay once, by its folio or else its invoices, as every period total
  // counts them.
  if (!book) {
    auto read = plan::current_stay_book(conn);
    if (!read) return std::unexpected("DWD 查询类型金额失败: " + read.error().text());
    // Assigned only after a successful read, so a failure leaves the caller's pointer empty and
    // the next call tries again.
    book = std::move(*read);
  }
  auto hotel = plan::period_hotel_spend(conn, *book, s, e, std::nullopt, plan::TimeRole::unspecified);
  if (!hotel) return std::unexpected("DWD 查询类型金额失败: " + hotel.error().text());
  // Swaps the invoice lines' hotel sum for the stay book's. With flight 1000 and hotel_invoice 800
  // the sum is 1800; a hotel spend of 900 makes it 1800 + 900 - 800 = 1900.
  out.total_amount += *hotel - amount("hotel_invoice");
  out.flight_amount = amount("flight");
  out.train_amount = amount("train");
  out.hotel_amount = *hotel;
  out.ride_amount = amount("ride_hailing_invoice");
  out.food_amount = amount("dining_invoice");
  out.toll_amount = amount("toll_invoice");

  info(fmt::format("[DW Query] city_distribution: start={}, end={}", s, e));
  auto cities = plan::count_city_visits(conn, s, e);
  if (!cities) return std::unexpected("DWD 查询城市分布失败: " + cities.error().text());
  info(fmt::format("[DW Query] city_distribution: found {} cities", cities->size()));
  // The count logged above is taken before exclude_home_city runs, so it can differ from the size
  // of city_distribution.
  for (auto& [city, n] : plan::exclude_home_city(conn, std::move(*cities))) out.city_distribution[city] = n;

  auto nights = plan::hotel_stay_count(conn, s, e, std::nullopt);
  if (!nights) return std::unexpected("DWD 查询住宿晚数失败: " + nights.error().text());
  out.hotel_nights = *nights;

  auto trips = plan::trip_units_in_period(conn, s, e, std::nullopt);
  if (!trips) return std::unexpected("DWD 查询出差单元数失败: " + trips.error().text());
  out.total_trips = *trips;
  info(fmt::format("[统计] 出差次数（闭环单元）: {}-{} -> {}", s, e, out.total_trips));

  info(fmt::format("[DW Query] daily_amounts: start={}, end={}", s, e));
  // Moves from the fact result, so its daily_amounts must not be read after this loop; the line
  // counts used below are a separate member.
  for (auto& [day, value] : fact->daily_amounts) out.daily_amounts.push_back({std::move(day), value, 0});
  info(fmt::format("[DW Query] daily_amounts: found {} days", out.daily_amounts.size()));

  const auto& counts = fact->live_line_tickets;
  auto count_of = [&](const char* type) {
    auto it = counts.find(type);
    return it == counts.end() ? std::int64_t{0} : it->second;
  };
  out.flight_count = count_of("flight");
  out.train_count = count_of("train");
  out.ride_count = count_of("ride_hailing_invoice");
  return out;
}

}  // namespace kvr::ai::statistics
