// The loading stages of the warehouse refresh. Each runs on the refresh's
// connection inside its open transaction, only inserts into tables the clear
// batch has emptied, and returns the first database error it meets.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvr::db::etl {

template <class T = void>
using StageResult = std::expected<T, std::string>;
using util::sqlite::Connection;

// dwd_ticket_fact: hotel, flight, train, ride-hailing, dining and toll lines.
StageResult<> load_dwd_ticket_fact(Connection& conn, std::string_view run_id);
// dwd_accommodation_stay: one row per live hotel stay.
StageResult<> load_dwd_accommodation_stay(Connection& conn);
// dwd_transport_leg: flights, trains and ride-hailing trips.
StageResult<> load_dwd_transport_leg(Connection& conn);
// dwd_cluster_ticket: live memberships of live tickets in live clusters.
StageResult<> load_dwd_cluster_ticket(Connection& conn);
// dwd_trip_activity: flights, trains, ride trips, hotel nights, dining.
StageResult<> load_dwd_trip_activity(Connection& conn);
// The two activity sources loaded on behalf of load_dwd_trip_activity; each
// returns the number of rows it wrote.
StageResult<std::int64_t> load_ride_hailing_trip_activities(Connection& conn);
StageResult<std::int64_t> load_hotel_stay_activities(Connection& conn);

// The hotel name of a stay from its first named live folio, else chosen from
// the stay's own name; never fails (lookup errors count as no name).
std::optional<std::string> resolve_stay_hotel_name(Connection& conn, const std::optional<std::string>& folio_ids,
                                                   const std::optional<std::string>& stay_hotel_name);

// "HH:MM" text of a time and its (hour, minute) numbers.
std::optional<std::string> normalize_time_text(const std::optional<std::string>& text);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hour_minute(std::string_view text);

// Type-group dimension, night grain and the four daily summaries.
StageResult<> load_dim_ticket_type_group(Connection& conn);
StageResult<> load_dws_night_grain(Connection& conn);
StageResult<> load_dws_day_amount_by_type(Connection& conn, std::string_view run_id);
StageResult<> load_dws_day_stay_nights(Connection& conn, std::string_view run_id);
StageResult<> load_dws_day_transport(Connection& conn, std::string_view run_id);
StageResult<> load_dws_day_ticket_count(Connection& conn, std::string_view run_id);
// Diagnostics: per-type counts of facts and legs, logged; never fail.
void log_line_type_distribution(Connection& conn, std::string_view run_id);
void log_leg_type_distribution(Connection& conn, std::string_view run_id);

namespace detail {
// Comma-separated id list: pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_ids(const std::optional<std::string>& list);
// Ticket record id -> the cluster_id of its first cluster_tickets row (any
// of several satisfies the readers); one scan instead of a lookup per row,
// since cluster_tickets has no index on the ticket.
StageResult<std::unordered_map<std::string, std::string>> cluster_of_tickets(Connection& conn);
// Runs `load`, which fills the just-emptied `table`, with the table's own
// secondary indexes set aside and then built again from their stored SQL.
// Writing tens of thousands of rows into half a dozen indexes one row at a
// time (random ids, ticket ids, dates) costs more than sorting each index once
// afterwards; the rows, their order and the indexes after the stage are the
// same, and a failure anywhere rolls the whole refresh back, drops included.
// Nothing inside `load` may read `table` through an index.
StageResult<> with_indexes_rebuilt_after(Connection& conn, std::string_view table,
                                         const std::function<StageResult<>()>& load);
// "FROM <table> <alias> ... ORDER BY ..." of the rows of a source table whose
// own row and archive ticket (alias at) are both live, with `more` (if any)
// ANDed to the filter. The rows come in the order the refresh has always read
// them in, the archive tickets' creation time and then their row. The source
// leads the join and the order is a sort of just its rows: walking every live
// archive ticket for each source table in that order costs the whole archive
// per table.
std::string live_source_rows(std::string_view table, std::string_view alias, std::string_view more = {});
// Compact JSON array of strings.
std::string json_string_array(const std::vector<std::string>& items);
// Milliseconds since `start` on the steady clock.
std::int64_t elapsed_ms(std::int64_t start_ns);
std::int64_t now_ns();
// Reset, bind and run a cached insert.
template <class... Args>
StageResult<> run_insert(util::sqlite::Statement& st, const Args&... args) {
  st.reset();
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error());
  return st.run();
}
// A stay's stored city name as the warehouse keeps it: the city its trip
// reads in it (stay_activity_city: 上海市 is 上海, 三河 三河), else NULL. A
// word that is also a county-level city (东方, 江山, 香格里拉) names none: the
// stay builder writes such a field from hotel names (广州东方宾馆 gives 东方).
// A field that is the city a place of the stay's hotel name is named after
// is the city that place lies in (city_mapping::stay_field_city: 长沙 written
// for 长沙湾维港酒店 is 香港).
std::optional<std::string> stay_city_column(const std::optional<std::string>& city_name,
                                            const std::optional<std::string>& hotel_name);
// Where a hotel row's stay names no city, the warehouse places the row by
// the city seller_activity_city reads in its invoice's seller (东方市…有限公司,
// a branch's city after the company's name, else the city the name begins
// with: 北京海南大厦有限公司 is 北京), and a stay naming none that way either
// by the city its hotel's name gives (hotel_activity_city). Sellers and hotel
// names recur, so each is read once per refresh.
class HotelRowCities {
 public:
  std::optional<std::string> of_seller(const std::optional<std::string>& seller);
  std::optional<std::string> of_hotel(const std::optional<std::string>& hotel_name);

 private:
  std::unordered_map<std::string, std::optional<std::string>> sellers_, hotels_;
};
// A column that must hold text; otherwise the binding's type error.
StageResult<std::string> required_text(const util::sqlite::Statement& st, int col);
// NULL or text; another storage class is the binding's type error.
StageResult<std::optional<std::string>> optional_text(const util::sqlite::Statement& st, int col);
}  // namespace detail

}  // namespace kvr::db::etl
