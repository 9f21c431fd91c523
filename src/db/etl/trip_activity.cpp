// The "dwd_trip_activity" stage: flights, trains and dining invoices here,
// ride-hailing trips and hotel nights through their own loaders.
#include "city_mapping/activity_city.h"
#include "city_mapping/airports.h"
#include "city_mapping/coordinates.h"
#include "city_mapping/province.h"
#include "city_mapping/stations.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "db/refund_flag.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/number.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace kvr::db::etl {

namespace {

using Opt = std::optional<std::string>;

void info(const std::string& m) { logger::log(logger::Level::Info, m); }

// Falls back to the country name when the mapping knows no province for the city. Ride rows use
// province_for instead, which leaves the province empty in that case.
std::string province_of(const std::string& city) {
  auto p = city_mapping::get_province_by_city(city);
  return p ? std::string(*p) : std::string("中国");
}

// Great-circle distance between two cities by the haversine formula. It is null, not 0, when a
// name is empty or has no coordinates; 0 is the result for two ends in the same city.
std::optional<double> haversine_km(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  auto p = city_mapping::get_city_coordinates(a);
  auto q = city_mapping::get_city_coordinates(b);
  if (!p || !q) return std::nullopt;
  // Pi / 180, turning degrees into radians for the sine and cosine calls.
  constexpr double k = 0.017453292519943295;
  const double dphi = (q->latitude - p->latitude) * k;
  const double dlambda = (q->longitude - p->longitude) * k;
  const double s1 = std::sin(dphi * 0.5), s2 = std::sin(dlambda * 0.5);
  // h is the squared half-chord on a unit sphere, and 6371 is the Earth's mean radius in km. Two
  // points on one meridian, one degree apart, have s2 = 0 and an angle of 0.0174533, which gives
  // about 111.19 km.
  const double h = s1 * s1 + s2 * s2 * std::cos(p->latitude * k) * std::cos(q->latitude * k);
  return round2(2.0 * std::asin(std::sqrt(h)) * 6371.0);
}

// Works on minutes since midnight: "08:30" is 510 and "11:15" is 675, so the difference of 165
// becomes 2.75 hours. Either time missing or unreadable gives null.
std::optional<double> duration_hours(const Opt& dep, const Opt& arr) {
  if (!dep || !arr) return std::nullopt;
  auto a = parse_hour_minute(*dep);
  auto b = parse_hour_minute(*arr);
  if (!a || !b) return std::nullopt;
  const long start = static_cast<long>(a->first) * 60 + a->second;
  const long end = static_cast<long>(b->first) * 60 + b->second;
  // Only clock times are known here, not days. For 23:10 to 06:40 the end, 400, lies before the
  // start, 1390, and the duration is left null rather than guessed or stored as negative.
  if (end < start) return std::nullopt;
  return round2(static_cast<double>(end - start) / 60.0);
}

// Readable rows only: every column text or NULL, the ids present.
bool read_row(const util::sqlite::Statement& st, int columns, std::vector<Opt>& out) {
  out.clear();
  for (int c = 0; c < columns; ++c) {
    const int t = st.column_type(c);
    if (t == SQLITE_BLOB) return false;
    out.push_back(st.column_text(c));
  }
  // Callbacks dereference v[0] and v[1] without a check, so each query given to walk must select
  // its source id and its ticket record id as the first two columns, in that order.
  return out[0] && out[1];
}

// Hands each readable row to the callback and returns how many were inserted; skipped rows are not
// counted. An error from the callback ends the walk and is passed up, while a step that fails ends
// it just as the last row does, with the count so far.
template <class Row>
StageResult<std::int64_t> walk(Connection& conn, std::string_view sql, int columns, Row&& row) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<Opt> v;
  std::int64_t count = 0;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) return count;
    if (!read_row(*st, columns, v)) continue;
    if (auto r = row(v); !r) return std::unexpected(r.error());
    ++count;
  }
}

// The ticket_record_ids column holds a JSON array, so a row that rests on a single ticket still
// stores a list of one.
std::string one_id_array(const std::string& id) { return detail::json_string_array({id}); }

Opt date_of(const Opt& v) { return v ? normalize_etl_date(*v) : Opt(); }
std::optional<double> amount_of(const Opt& v) { return v ? parse_etl_amount(*v) : std::nullopt; }

}  // namespace

std::optional<std::string> normalize_time_text(const std::optional<std::string>& text) {
  return normalize_time_of_day(text);
}

// Accepts two shapes: four bare digits, "0830" giving 8 and 30, or parts split by a colon. Blanks
// around the text are ignored. Anything else, such as "930" without a colon, gives nullopt, and
// duration_hours then has no result.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hour_minute(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() == 4 && digit(t[0]) && digit(t[1]) && digit(t[2]) && digit(t[3]))
    return std::pair<std::uint32_t, std::uint32_t>((t[0] - '0') * 10 + (t[1] - '0'), (t[2] - '0') * 10 + (t[3] - '0'));
  const std::size_t colon = t.find(':');
  if (t.empty() || colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = t.substr(colon + 1);
  auto h = util::parse_u32(t.substr(0, colon));
  // Cuts at a second colon if there is one, so "08:30:15" reads as "08" and "30" and the seconds
  // are dropped. Without a second colon, find returns npos and the whole rest is taken as the
  // minutes.
  auto m = util::parse_u32(rest.substr(0, rest.find(':')));
  if (!h || !m) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>(*h, *m);
}

// Loads five kinds of activity in turn, each with its own count, and returns at the first error.
// The map from ticket to cluster is read once, before any insert, and serves flights, trains and
// dining; the ride loader fetches its own copy.
StageResult<> load_dwd_trip_activity(Connection& conn) {
  info("[统计ETL] 开始加载 dwd_trip_activity...");
  auto clusters = detail::cluster_of_tickets(conn);
  if (!clusters) return std::unexpected(clusters.error());
  util::UuidV4Source ids;
  // A ticket that belongs to no cluster still gets its activity row, with a null cluster_id.
  auto cluster_of = [&](const std::string& ticket) -> Opt {
    auto it = clusters->find(ticket);
    return it == clusters->end() ? Opt() : Opt(it->second);
  };

  // Binds nineteen values in column order. Flights have no start_location or end_location here,
  // unlike trains, so the two statements number their parameters differently and their calls
  // cannot be swapped.
  auto flight_ins = conn.prepare(
      "INSERT INTO dwd_trip_activity (activity_row_id, cluster_id, activity_type, activity_date, activity_start_time, "
      "activity_end_time, start_country, start_province, start_city, end_country, end_province, end_city, "
      "distance_km, duration_hours, amount, currency, ticket_record_ids, source_table, source_id, etl_loaded_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, datetime('now'))");
  if (!flight_ins) return std::unexpected(flight_ins.error());
  // DISTINCT only merges rows equal in every selected column; two rows with the same ticket_id
  // but, say, different amounts both stay.
  auto flights = walk(conn,
                      "SELECT DISTINCT ft.ticket_id, ft.ticket_record_id, ft.departure_date, ft.departure_time, "
                      "ft.arrival_time, ft.origin, ft.destination, ft.total_amount, ft.invoice_date " +
                          detail::live_source_rows("flight_tickets", "ft"),
                      9, [&](const std::vector<Opt>& v) {
                        // A missing airport text becomes an empty city, and haversine_km then
                        // gives no distance instead of looking up a blank name.
                        const std::string from = v[5] ? flight_place_city(*v[5]) : std::string();
                        const std::string to = v[6] ? flight_place_city(*v[6]) : std::string();
                        // The times are normalized for storage, but duration_hours gets the raw
                        // column texts, since parse_hour_minute reads both "0830" and "08:30" by
                        // itself.
                        return detail::run_insert(*flight_ins, ids.next(), cluster_of(*v[1]), "flight", flight_etl_date(v[2], v[8]),
                                                  normalize_time_text(v[3]), normalize_time_text(v[4]), "中国",
                                                  province_of(from), from, "中国", province_of(to), to,
                                                  haversine_km(from, to), duration_hours(v[3], v[4]), amount_of(v[7]),
                                                  "CNY", one_id_array(*v[1]), "flight_tickets", *v[0]);
                      });
  if (!flights) return std::unexpected(flights.error());
  info(fmt::format("[统计ETL] 飞行活动: {} 条", *flights));

  // Has two more parameters than the flight insert, because each end also stores its station:
  // start_location follows start_city, and end_location follows end_city. The call below must keep
  // that order.
  auto train_ins = conn.prepare(
      "INSERT INTO dwd_trip_activity (activity_row_id, cluster_id, activity_type, activity_date, activity_start_time, "
      "activity_end_time, start_country, start_province, start_city, start_location, end_country, end_province, "
      "end_city, end_location, distance_km, duration_hours, amount, currency, ticket_record_ids, source_table, "
      "source_id, etl_loaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
      "?18, ?19, ?20, ?21, datetime('now'))");
  if (!train_ins) return std::unexpected(train_ins.error());
  auto trains = walk(
      conn,
      "SELECT DISTINCT tt.ticket_id, tt.ticket_record_id, tt.departure_date, tt.departure_time, tt.arrival_time, "
      "tt.departure_station, tt.arrival_station, tt.total_amount " +
          detail::live_source_rows("train_tickets", "tt",
                                   KVR_NOT_REFUNDED_SQL("tt.refund_flag")),
      8, [&](const std::vector<Opt>& v) {
        // The station text is kept unchanged as the location, while the city derived from it feeds
        // the province and the distance. A null station becomes empty text.
        const std::string from_station = v[5].value_or(std::string());
        const std::string to_station = v[6].value_or(std::string());
        const std::string from = station_city(from_station);
        const std::string to = station_city(to_station);
        return detail::run_insert(*train_ins, ids.next(), cluster_of(*v[1]), "train", date_of(v[2]), normalize_time_text(v[3]),
                                  normalize_time_text(v[4]), "中国", province_of(from), from, from_station, "中国",
                                  province_of(to), to, to_station, haversine_km(from, to), duration_hours(v[3], v[4]),
                                  amount_of(v[7]), "CNY", one_id_array(*v[1]), "train_tickets", *v[0]);
      });
  if (!trains) return std::unexpected(trains.error());
  info(fmt::format("[统计ETL] 火车活动: {} 条", *trains));

  // The ride and hotel loaders write their own rows and hand back only a count, which goes into
  // the log and the total at the end.
  auto rides = load_ride_hailing_trip_activities(conn);
  if (!rides) return std::unexpected(rides.error());
  info(fmt::format("[统计ETL] 网约车活动: {} 条", *rides));
  auto nights = load_hotel_stay_activities(conn);
  if (!nights) return std::unexpected(nights.error());
  info(fmt::format("[统计ETL] 住宿活动: {} 条", *nights));

  auto dining_ins = conn.prepare(
      "INSERT INTO dwd_trip_activity (activity_row_id, cluster_id, activity_type, activity_date, start_country, "
      "start_province, start_city, start_location, end_country, end_province, end_city, end_location, amount, "
      "currency, ticket_record_ids, source_table, source_id, etl_loaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, datetime('now'))");
  if (!dining_ins) return std::unexpected(dining_ins.error());
  auto dining = walk(conn,
                     "SELECT DISTINCT di.invoice_id, di.ticket_record_id, di.invoice_date, di.seller_name, "
                     "di.total_amount " +
                         detail::live_source_rows("dining_invoices", "di"),
                     5, [&](const std::vector<Opt>& v) {
                       // A meal happens in one place, so start and end receive the same province,
                       // city and location. The city is read out of the seller's name and stays
                       // empty when none is found; the full name is kept as the location.
                       const std::string seller = v[3].value_or(std::string());
                       const std::string city = city_mapping::seller_activity_city(seller).value_or(std::string());
                       const std::string province = province_of(city);
                       return detail::run_insert(*dining_ins, ids.next(), cluster_of(*v[1]), "dining", date_of(v[2]), "中国",
                                                 province, city, seller, "中国", province, city, seller,
                                                 amount_of(v[4]), "CNY", one_id_array(*v[1]), "dining_invoices", *v[0]);
                     });
  if (!dining) return std::unexpected(dining.error());
  info(fmt::format("[统计ETL] 就餐活动: {} 条", *dining));
  info(fmt::format("[统计ETL] dwd_trip_activity 加载完成，总计: {} 条", *flights + *trains + *rides + *nights + *dining));
  return {};
}

// Works in two passes that share one insert, one id source and one cluster map: first the rides
// listed in each itinerary's trips_json, then rides known only through an invoice. The returned
// count covers both.
StageResult<std::int64_t> load_ride_hailing_trip_activities(Connection& conn) {
  auto st = conn.prepare("SELECT ri.itinerary_id, ri.ticket_record_id, ri.trips_json " +
                         detail::live_source_rows("ride_hailing_itineraries", "ri",
                                                  "ri.trips_json IS NOT NULL AND ri.trips_json != ''"));
  if (!st) return std::unexpected(st.error());
  // Type, country, currency and the null end time are literals, so only fifteen values are bound
  // and ?5 is already the start province. No duration is stored, since a ride brings only its
  // start time.
  auto ins = conn.prepare(
      "INSERT INTO dwd_trip_activity (activity_row_id, cluster_id, activity_type, activity_date, activity_start_time, "
      "activity_end_time, start_country, start_province, start_city, start_location, end_country, end_province, "
      "end_city, end_location, distance_km, amount, currency, ticket_record_ids, source_table, source_id, "
      "etl_loaded_at) VALUES (?1, ?2, 'ride_hailing', ?3, ?4, NULL, '中国', ?5, ?6, ?7, '中国', ?8, ?9, ?10, ?11, ?12, "
      "'CNY', ?13, ?14, ?15, datetime('now'))");
  if (!ins) return std::unexpected(ins.error());
  auto clusters = detail::cluster_of_tickets(conn);
  if (!clusters) return std::unexpected(clusters.error());
  util::UuidV4Source row_ids;

  // A municipality is its own province, so "上海" gives "上海". An empty or unmapped city gives empty
  // text, not the country name that province_of returns.
  auto province_for = [](const std::string& city) {
    if (city.empty()) return std::string();
    if (city_mapping::is_municipality(city)) return city;
    auto p = city_mapping::get_province_by_city(city);
    return p ? std::string(*p) : std::string();
  };
  auto first_non_empty = [](std::initializer_list<const std::string*> xs) {
    for (const auto* x : xs)
      if (!x->empty()) return *x;
    return std::string();
  };
  auto read_number = [](const std::string& s) { return util::parse_decimal(util::text::trim(s)); };
  auto erase_all = [](std::string& s, std::string_view w) {
    for (std::size_t p = s.find(w); p != std::string::npos; p = s.find(w, p)) s.erase(p, w.size());
  };

  std::int64_t count = 0;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
    const std::string itinerary_id = st->column_text_or_empty(0);
    const std::string ticket_id = st->column_text_or_empty(1);
    const Opt trips_json = st->column_text(2);
    const auto found = clusters->find(ticket_id);
    const Opt cluster = found == clusters->end() ? Opt() : Opt(found->second);
    if (!trips_json || trips_json->empty()) continue;
    nlohmann::json trips;
    std::string parse_error;
    try {
      trips = nlohmann::json::parse(*trips_json);
      // Valid JSON that is not an array takes the same path as a syntax error. Looping over a JSON
      // object would visit its member values, and these would otherwise be taken for rides.
      if (!trips.is_array()) parse_error = "invalid type: not a sequence, expected a sequence";
    } catch (const nlohmann::json::exception& e) {
      parse_error = e.what();
    }
    // One unreadable itinerary is logged and skipped, and the remaining ones are still loaded. A
    // failed insert, by contrast, ends the loader.
    if (!parse_error.empty()) {
      info(fmt::format("[统计ETL] 网约车 trips_json 解析失败: itinerary_id={}, error={}", itinerary_id, parse_error));
      continue;
    }
    const std::string ids = one_id_array(ticket_id);
    std::int64_t index = 0;
    for (const auto& trip : trips) {
      // Counts from 1 and rises for every array element, so it is the ride's position in the
      // itinerary. It makes the source_id unique within it: the third ride of itinerary A is
      // stored as "A_trip_3".
      ++index;
      // Only JSON strings are accepted. A distance written as the number 12.5 counts as absent,
      // and the distance is then computed from the cities.
      auto key = [&](const char* name) -> Opt {
        if (!trip.is_object()) return std::nullopt;
        auto it = trip.find(name);
        if (it == trip.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      const Opt departure = key("departure"), destination = key("destination"), when = key("departure_time"),
                distance = key("distance"), amount_text = key("amount"), city_value = key("city");
      Opt day, time;
      // Splits at blanks: "2024-05-06 0830 x" gives the day text "2024-05-06" and the time text
      // "0830", and whatever follows a second blank is dropped.
      if (when) {
        const std::size_t b1 = when->find(' ');
        day = normalize_etl_date(when->substr(0, b1));
        std::string t;
        if (b1 == std::string::npos) {
          t = *when;
        } else {
          const std::size_t b2 = when->find(' ', b1 + 1);
          t = when->substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
        }
        // Puts the colon into a bare four-digit time, "0830" becoming "08:30". Other forms are
        // stored as they are written.
        if (t.size() == 4 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
          t = t.substr(0, 2) + ":" + t.substr(2, 2);
        time = t;
      }
      // Each end's own city, else the other end's, else the itinerary's; a
      // text that names no city (a street such as 北京西路, a mall) is none.
      const auto cities = city_mapping::ride_cities(departure, destination, city_value);
      const std::string& start_city = cities.start;
      const std::string& end_city = cities.end;
      const std::string from_rest = departure ? cities.from.remainder : std::string();
      const std::string to_rest = destination ? cities.to.remainder : std::string();
      // Order of choice for a location: the end's own remainder beside the city, then the other
      // end's remainder, and last the end's whole text as given.
      std::string start_location = first_non_empty({&from_rest, &to_rest});
      if (start_location.empty() && departure) start_location = *departure;
      std::string end_location = first_non_empty({&to_rest, &from_rest});
      if (end_location.empty() && destination) end_location = *destination;

      std::optional<double> km;
      // A distance given by the itinerary wins over the computed one: "12.5公里" loses its unit and
      // reads as 12.5. Coordinates are used only when the key is absent; a text that is present
      // but unreadable leaves the distance null.
      if (distance) {
        std::string d = *distance;
        erase_all(d, "公里");
        erase_all(d, "km");
        if (auto n = read_number(d)) km = round2(*n);
      } else {
        km = haversine_km(start_city, end_city);
      }
      std::optional<double> amount;
      // Currency signs and thousands commas must go before parsing: "¥1,234.50" becomes "1234.50".
      // A text that still does not parse leaves the amount null and the ride is kept.
      if (amount_text) {
        std::string a = *amount_text;
        erase_all(a, "¥");
        erase_all(a, "$");
        erase_all(a, ",");
        amount = read_number(a);
      }
      auto r = detail::run_insert(*ins, row_ids.next(), cluster, day, time, province_for(start_city), start_city,
                                  start_location, province_for(end_city), end_city, end_location, km, amount, ids,
                                  "ride_hailing_itineraries", fmt::format("{}_trip_{}", itinerary_id, index));
      if (!r) return std::unexpected(r.error());
      ++count;
    }
  }

  // A ride invoice billing one ride whose two ends read as cities, with no
  // itinerary of that ride, is that ride: without it a way back by ride
  // never closes its trip. An itinerary's ride stays the itinerary's, and
  // an invoice of several rides stays linked to them.
  auto billed = conn.prepare(
      "SELECT ri.invoice_id, ri.ticket_record_id, t.trip_start_date, t.departure, t.destination, ri.total_amount "
      "FROM ride_hailing_invoices ri CROSS JOIN archive_tickets at ON ri.ticket_record_id = at.ticket_record_id "
      "CROSS JOIN trip_invoice_links l ON l.invoice_id = ri.invoice_id "
      "CROSS JOIN ride_hailing_trips t ON t.trip_id = l.trip_id "
      "WHERE ri.deleted_at IS NULL AND at.deleted_at IS NULL AND t.deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM trip_invoice_links o JOIN ride_hailing_trips ot ON ot.trip_id = o.trip_id "
      "WHERE o.invoice_id = ri.invoice_id AND o.trip_id != l.trip_id AND ot.deleted_at IS NULL) "
      "AND NOT EXISTS (SELECT 1 FROM trip_itinerary_links tl JOIN ride_hailing_itineraries it ON it.itinerary_id = "
      "tl.itinerary_id JOIN archive_tickets iat ON iat.ticket_record_id = it.ticket_record_id WHERE tl.trip_id = "
      "t.trip_id AND it.deleted_at IS NULL AND iat.deleted_at IS NULL AND it.trips_json IS NOT NULL AND "
      "it.trips_json != '') ORDER BY at.created_at, at.rowid");
  if (!billed) return std::unexpected(billed.error());
  for (;;) {
    auto has = billed->step();
    // In this pass a failing step is returned as an error, so the count is not reported for a
    // partly read set of invoices.
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    if (billed->column_type(0) != SQLITE_TEXT || billed->column_type(1) != SQLITE_TEXT) continue;
    const std::string invoice_id = billed->column_text_or_empty(0);
    const std::string ticket_id = billed->column_text_or_empty(1);
    const Opt when = billed->column_text(2), departure = billed->column_text(3),
              destination = billed->column_text(4), total = billed->column_text(5);
    // Blank text is treated like null. The check also covers the dereferences of `when`,
    // `departure` and `destination` further down.
    auto text = [](const Opt& v) { return v && !util::text::trim(*v).empty(); };
    if (!text(when) || !text(departure) || !text(destination)) continue;
    // No itinerary stands behind such a ride, so there is no third city to fall back on, and a
    // ride without a city at either end is skipped.
    const auto cities = city_mapping::ride_cities(departure, destination, std::nullopt);
    if (cities.start.empty() || cities.end.empty()) continue;
    // The row's day, and its time when it gives one after the day.
    const std::string_view w = util::text::trim(*when);
    // The text is trimmed first so that a leading blank is not taken for the separator. "
    // 2024-05-06 08:30" splits at index 10 into the day and " 08:30", whose blank the second trim
    // removes.
    const std::size_t blank = w.find(' ');
    const Opt day = normalize_etl_date(std::string(w.substr(0, blank)));
    // A ride from an invoice needs a readable day, while an itinerary's ride is inserted even
    // without one.
    if (!day) continue;
    const Opt time = blank == std::string_view::npos ? Opt() : normalize_time_text(std::string(util::text::trim(w.substr(blank))));
    const auto found = clusters->find(ticket_id);
    const Opt cluster = found == clusters->end() ? Opt() : Opt(found->second);
    // Each end uses its own remainder or else its own full text; unlike the itinerary pass, it
    // does not borrow from the other end.
    const std::string from_rest = cities.from.remainder, to_rest = cities.to.remainder;
    const std::string start_location = from_rest.empty() ? *departure : from_rest;
    const std::string end_location = to_rest.empty() ? *destination : to_rest;
    // The distance here comes only from the city coordinates. The source_id is the plain invoice
    // id with no position suffix, since the query admits only invoices with a single live ride.
    auto r = detail::run_insert(*ins, row_ids.next(), cluster, day, time, province_for(cities.start), cities.start,
                                start_location, province_for(cities.end), cities.end, end_location,
                                haversine_km(cities.start, cities.end), amount_of(total), one_id_array(ticket_id),
                                "ride_hailing_invoices", invoice_id);
    if (!r) return std::unexpected(r.error());
    ++count;
  }
  return count;
}

}  // namespace kvr::db::etl
