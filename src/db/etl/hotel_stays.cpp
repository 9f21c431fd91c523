// The two stages that read hotel stays with their folios: the
// "dwd_stay" stage (one dwd_accommodation_stay row per live stay) and the
// hotel-night activities of the trip activity load.
#include "city_mapping/activity_city.h"
#include "city_mapping/hotel_name.h"
#include "city_mapping/province.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace kvr::db::etl {

namespace {

using Opt = std::optional<std::string>;
using util::sqlite::Statement;

// Folio lookups prepared once per stage; a statement that cannot be prepared
// counts as a lookup that finds nothing.
struct FolioLookups {
  explicit FolioLookups(Connection& conn) {
    auto prep = [&](std::string_view sql) {
      auto st = conn.prepare(sql);
      return st ? std::optional<Statement>(std::move(*st)) : std::optional<Statement>();
    };
    name = prep("SELECT hotel_name FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL");
    // The cluster of a folio goes by its ticket whether or not the folio row
    // is deleted.
    any_ticket = prep("SELECT ticket_record_id FROM hotel_folios WHERE folio_id = ?1");
    ticket = prep("SELECT ticket_record_id FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL");
    // Commas go before the CAST because SQLite stops converting at the first character that is no
    // part of a number: '1,234.50' would become 1.0. A NULL amount stays NULL.
    amount = prep(
        "SELECT CAST(REPLACE(total_amount, ',', '') AS REAL), ticket_record_id FROM hotel_folios "
        "WHERE folio_id = ?1 AND deleted_at IS NULL");
  }
  // Runs `st` for `id` and hands its first row to `read`; false when there is
  // no row or the statement fails.
  template <class Read>
  static bool first_row(std::optional<Statement>& st, const std::string& id, Read&& read) {
    if (!st) return false;
    // One statement serves many ids, and SQLite refuses a new binding on a statement that has been
    // stepped and not reset.
    st->reset();
    if (!st->bind(1, id)) return false;
    auto has = st->step();
    if (!has || !*has) return false;
    // The result is the reader's own answer, so a caller can also turn down a row that exists.
    return read(*st);
  }
  // normalize_hotel_name of a folio name; the same few hotels recur.
  const std::string& normalized(std::string_view name) {
    // The returned reference stays valid while later names are added, since an unordered_map does
    // not move its elements when it grows.
    auto it = names.find(std::string(name));
    if (it == names.end()) it = names.emplace(std::string(name), city_mapping::normalize_hotel_name(name)).first;
    return it->second;
  }
  std::optional<Statement> name, any_ticket, ticket, amount;
  std::unordered_map<std::string, std::string> names;
};

// Takes the first listed live folio with a non-blank name, so the order of the ids matters. If
// normalizing leaves nothing of that name, its trimmed text is used instead of going on to the
// next folio.
Opt resolve_name(FolioLookups& lookups, const Opt& folio_ids, const Opt& stay_hotel_name) {
  if (folio_ids) {
    for (const auto& id : detail::split_ids(folio_ids)) {
      Opt found;
      FolioLookups::first_row(lookups.name, id, [&](const Statement& st) {
        found = st.column_text(0);
        return true;
      });
      if (!found) continue;
      const std::string_view trimmed = util::text::trim(*found);
      if (trimmed.empty()) continue;
      const std::string& normalized = lookups.normalized(trimmed);
      if (!util::text::trim(normalized).empty()) return normalized;
      return std::string(trimmed);
    }
  }
  // The stay's name is passed as the seller too, so that a name not usable as it stands still gets
  // a try through normalize_hotel_name.
  return choose_fact_hotel_name(stay_hotel_name, stay_hotel_name);
}

std::string province_or_country(const std::string& city) {
  auto p = city_mapping::get_province_by_city(city);
  // With no province known for the city, the province columns receive the country, 中国.
  return p ? std::string(*p) : std::string("中国");
}

}  // namespace

std::optional<std::string> resolve_stay_hotel_name(Connection& conn, const std::optional<std::string>& folio_ids,
                                                   const std::optional<std::string>& stay_hotel_name) {
  // Prepares the lookups and an empty name cache for a single answer; a loop over many stays
  // should keep one FolioLookups, as the two stages below do.
  FolioLookups lookups(conn);
  return resolve_name(lookups, folio_ids, stay_hotel_name);
}

StageResult<> load_dwd_accommodation_stay(Connection& conn) {
  logger::info("[统计ETL] 开始加载 dwd_accommodation_stay，使用 related_folio_ids 字段关联水单...");
  auto st = conn.prepare(
      "SELECT stay_id, stay_start_date, stay_end_date, city_name, hotel_name_cn, nights, related_folio_ids, "
      "related_invoice_ids FROM hotel_stays hs WHERE hs.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  auto ins = conn.prepare(
      "INSERT INTO dwd_accommodation_stay (stay_row_id, stay_id, check_in_date, check_out_date, city, hotel_name, "
      "stay_nights, folio_amount, folio_ids_json, related_invoice_ticket_ids, related_folio_ticket_ids, "
      "etl_loaded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now'))");
  if (!ins) return std::unexpected(ins.error());
  FolioLookups lookups(conn);
  // A lookup that cannot be prepared finds no seller.
  auto seller_st = conn.prepare("SELECT seller_name FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL");
  std::optional<Statement> seller_of;
  if (seller_st) seller_of = std::move(*seller_st);
  detail::HotelRowCities cities;
  util::UuidV4Source ids;
  std::int64_t loaded = 0, with_amount = 0;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    const int nights_type = st->column_type(5);
    // SQLite columns can hold values of any type, so a row with nights stored as text or real is
    // passed over, as is one without an id. NULL nights are accepted and stay NULL.
    if (st->is_null(0) || (nights_type != SQLITE_NULL && nights_type != SQLITE_INTEGER)) continue;
    const std::string stay_id = st->column_text_or_empty(0);
    const Opt check_in = st->column_text(1), check_out = st->column_text(2), city = st->column_text(3),
              hotel_cn = st->column_text(4), folio_list = st->column_text(6), invoice_list = st->column_text(7);
    const auto nights = st->column_int64(5);

    double sum = 0.0;
    std::vector<std::string> found, tickets;
    for (const auto& id : detail::split_ids(folio_list)) {
      FolioLookups::first_row(lookups.amount, id, [&](const Statement& row) {
        // A folio without an amount is left out of the sum, of folio_ids_json and of the ticket
        // list alike. One whose text converts to 0 stays in the lists.
        if (row.is_null(0)) return false;
        sum += row.column_double(0).value_or(0.0);
        found.push_back(id);
        // Several folios may share a ticket; it is listed once, in the order first met.
        if (auto t = row.column_text(1); t && std::find(tickets.begin(), tickets.end(), *t) == tickets.end())
          tickets.push_back(*t);
        return true;
      });
    }
    if (sum > 0) ++with_amount;
    Opt hotel = resolve_name(lookups, folio_list, hotel_cn);
    if (!hotel) hotel = hotel_cn;
    // Its field, else its invoices' sellers, else its hotel's name: the
    // places its invoice lines and the answers' hotel reads give it.
    Opt stay_city = detail::stay_city_column(city, hotel_cn);
    for (const auto& id : detail::split_ids(invoice_list)) {
      // The first invoice whose seller gives a city settles it, so the order of the list matters,
      // and a city from the stay's own columns skips the invoices altogether.
      if (stay_city) break;
      FolioLookups::first_row(seller_of, id, [&](const Statement& row) {
        stay_city = cities.of_seller(row.column_text(0));
        return true;
      });
    }
    // Uses the resolved hotel, so a folio's name can supply the city where hotel_name_cn could
    // not.
    if (!stay_city) stay_city = cities.of_hotel(hotel);
    // Values go in the order of ?1 to ?11. A sum of 0 or less is stored as NULL, which keeps "no
    // amount" apart from a price. Invoice ids are written as listed, whereas folio ids are those
    // that gave an amount.
    auto r = detail::run_insert(*ins, ids.next(), stay_id, check_in, check_out, stay_city, hotel,
                                nights,
                                sum > 0 ? std::optional<double>(sum) : std::nullopt, detail::json_string_array(found),
                                detail::json_string_array(detail::split_ids(invoice_list)),
                                detail::json_string_array(tickets));
    if (!r) return r;
    ++loaded;
  }
  logger::info(fmt::format("[统计ETL] dwd_accommodation_stay 加载完成: {} 条住宿记录，其中 {} 条有水单金额", loaded,
                           with_amount));
  return {};
}

StageResult<std::int64_t> load_hotel_stay_activities(Connection& conn) {
  auto st = conn.prepare(
      "SELECT hs.stay_id, hs.stay_start_date, hs.stay_end_date, hs.city_name, hs.hotel_name_cn, hs.nights, "
      "hs.related_folio_ids FROM hotel_stays hs WHERE hs.deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  // A night begins and ends in the same place, so the insert below passes province, city and
  // location twice.
  auto ins = conn.prepare(
      "INSERT INTO dwd_trip_activity (activity_row_id, cluster_id, activity_type, activity_date, start_country, "
      "start_province, start_city, start_location, end_country, end_province, end_city, end_location, amount, "
      "currency, ticket_record_ids, source_table, source_id, etl_loaded_at) "
      "VALUES (?1, ?2, 'hotel_stay', ?3, '中国', ?4, ?5, ?6, '中国', ?7, ?8, ?9, ?10, 'CNY', ?11, 'hotel_stays', ?12, "
      "datetime('now'))");
  if (!ins) return std::unexpected(ins.error());
  FolioLookups lookups(conn);
  // Read once for the whole stage. Unlike a folio lookup that cannot be prepared, a failure here
  // stops the load, since every activity would otherwise lose its cluster.
  auto clusters = detail::cluster_of_tickets(conn);
  if (!clusters) return std::unexpected(clusters.error());
  util::UuidV4Source ids;
  std::int64_t count = 0;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    const int nights_type = st->column_type(5);
    if (st->is_null(0) || (nights_type != SQLITE_NULL && nights_type != SQLITE_INTEGER)) continue;
    const std::string stay_id = st->column_text_or_empty(0);
    const Opt start = st->column_text(1), end = st->column_text(2), city_name = st->column_text(3),
              hotel_cn = st->column_text(4), folio_list = st->column_text(6);
    const auto stored_nights = st->column_int64(5);

    const std::optional<long> in_day = start ? parse_iso_day(*start) : std::nullopt;
    std::int32_t nights = 0;
    // A positive stored count wins over the dates. Zero, negative or missing counts fall through
    // to them: NULL nights from 2025-04-15 to 2025-04-18 give 3.
    if (stored_nights && static_cast<std::int32_t>(std::max<std::int64_t>(*stored_nights, 0)) > 0) {
      nights = static_cast<std::int32_t>(std::max<std::int64_t>(*stored_nights, 0));
    } else if (in_day && end) {
      if (auto out_day = parse_iso_day(*end)) nights = static_cast<std::int32_t>(std::max<long>(*out_day - *in_day, 0));
    }
    // Stays with no countable night, such as check-out on the check-in day or unreadable dates
    // with no stored count, write no activity. This also keeps the division by nights below from
    // meeting zero.
    if (nights <= 0) continue;

    Opt hotel = resolve_name(lookups, folio_list, hotel_cn);
    const std::string location = hotel ? *hotel : hotel_cn.value_or(std::string());
    const std::string stay_city = city_name.value_or(std::string());
    // Only city_name is consulted here; the seller and hotel-name fallbacks of
    // load_dwd_accommodation_stay do not apply, and an unread city is stored as empty text.
    const std::string city = city_mapping::stay_activity_city(stay_city).value_or(std::string());
    const std::string province = province_or_country(city);

    Opt cluster;
    std::vector<std::string> tickets;
    std::optional<double> per_night;
    // Without a folio list the stay's own id stands in for the ticket, and both cluster and amount
    // stay NULL.
    if (!folio_list) {
      tickets.push_back(stay_id);
    } else {
      // Hides the outer UUID source of the same name inside this branch; the inserts further down
      // use the outer one again.
      const auto ids = detail::split_ids(folio_list);
      for (const auto& id : ids) {
        if (FolioLookups::first_row(lookups.any_ticket, id, [&](const Statement& row) {
              auto t = row.column_text(0);
              auto it = t ? clusters->find(*t) : clusters->end();
              if (it != clusters->end()) cluster = it->second;
              // Answering true ends the loop at the first folio whose ticket has a cluster; a
              // folio with an unclustered ticket lets the search go on.
              return cluster.has_value();
            }))
          break;
      }
      for (const auto& id : ids) {
        // This lookup skips deleted folios, so a deleted folio can supply the cluster above
        // without its ticket being listed.
        FolioLookups::first_row(lookups.ticket, id, [&](const Statement& row) {
          auto t = row.column_text(0);
          if (t && std::find(tickets.begin(), tickets.end(), *t) == tickets.end()) tickets.push_back(*t);
          return true;
        });
      }
      if (tickets.empty()) tickets.push_back(stay_id);
      double sum = 0.0;
      std::unordered_set<std::string> seen;
      for (const auto& id : ids) {
        // An id listed twice is charged once: two entries of a 300 folio add 300, not 600.
        if (!seen.insert(id).second) continue;
        FolioLookups::first_row(lookups.amount, id, [&](const Statement& row) {
          sum += row.column_double(0).value_or(0.0);
          return true;
        });
      }
      // Each night carries an equal rounded share, so the nights may not add up to the folio
      // total: 1000 over 3 nights is 333.33 each, 999.99 together. A folio list that yields no
      // amount gives 0 here, not NULL.
      per_night = round2(sum / nights);
    }
    const std::string ticket_ids = detail::json_string_array(tickets);
    // One row per night, dated from check-in with none on the check-out day. Three nights from
    // 2025-04-15 give the 15th, 16th and 17th, with source ids ending in _night_1 to _night_3.
    for (std::int32_t i = 0; i < nights; ++i) {
      // A stored count with an unreadable start date still writes its nights, each with a NULL
      // date.
      const Opt day = in_day ? Opt(format_iso_day(*in_day + i)) : Opt();
      auto r = detail::run_insert(*ins, ids.next(), cluster, day, province, city, location, province, city,
                                  location, per_night, ticket_ids, fmt::format("{}_night_{}", stay_id, i + 1));
      // Rows inserted before the failure are not removed here; undoing them is left to the
      // caller's transaction.
      if (!r) return std::unexpected(r.error());
      ++count;
    }
  }
  // Counts nights written, not stays.
  return count;
}

}  // namespace kvr::db::etl
