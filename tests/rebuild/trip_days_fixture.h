// The trips fixture: tickets as the archive writes them, a database per
// version refreshed once, and both paths (the tool and the page's re-cluster
// command) compared on every version.
#pragma once

#include "ai/trip_cluster/reclustering.h"
#include "archive_record_service/store_operation.h"
#include "city_mapping/activity_city.h"
#include "city_mapping/county_cities.h"
#include "db/connection.h"
#include "db/etl/etl_values.h"
#include "util/text.h"
#include "rebuild/rebuild_fixture.h"

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <span>
#include <tuple>

namespace kvr::rebuild::test {

namespace seed = kvr::test::etl_seed;

// A flight ticket whose row gives the departure time (nullptr: none).
inline void add_timed_flight(util::sqlite::Connection& c, const std::string& id, const char* date, const char* time,
                             const char* from, const char* to) {
  ASSERT_TRUE(seed::add_ticket(c, id, "机票"));
  ASSERT_TRUE(seed::insert_row(c, "flight_tickets",
                               {{"ticket_id", "t-" + id},
                                {"ticket_record_id", id},
                                {"departure_date", date},
                                {"departure_time", time ? seed::Value(time) : seed::Value()},
                                {"origin", from},
                                {"destination", to},
                                {"total_amount", "1280.00"}}));
}

// An itinerary ticket of one ride starting at `when` ("YYYY-MM-DD HH:MM"),
// its row's own columns filled from that ride as the itinerary store fills
// them; `city` is the city the itinerary gives for the ride (nullptr: none).
inline void add_one_ride(util::sqlite::Connection& c, const std::string& id, const char* when, const char* from,
                         const char* to, const char* city = nullptr) {
  ASSERT_TRUE(seed::add_ticket(c, id, "网约车行程单"));
  nlohmann::json trip{{"departure", from}, {"destination", to}, {"departure_time", when}, {"amount", "58.00"}};
  if (city) trip["city"] = city;
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_itineraries",
                               {{"itinerary_id", "iti-" + id},
                                {"ticket_record_id", id},
                                {"departure", from},
                                {"destination", to},
                                {"departure_time", when},
                                {"total_amount", "58.00"},
                                {"trips_json", nlohmann::json::array({trip}).dump()}}));
}

// A ride as the platform bills it: the ride "rt-<id>" of an itinerary and the
// ride invoice "ri-<id>" of `amount`, linked through the platform's trip.
inline void add_billed_ride(util::sqlite::Connection& c, const std::string& id, const char* when, const char* from,
                            const char* to, const char* amount) {
  const std::string day = std::string(when).substr(0, 10);
  const nlohmann::json trip{{"departure", from}, {"destination", to}, {"departure_time", when}, {"amount", amount}};
  ASSERT_TRUE(seed::add_ticket(c, "rt-" + id, "网约车行程单"));
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_itineraries",
                               {{"itinerary_id", "iti-" + id},
                                {"ticket_record_id", "rt-" + id},
                                {"departure", from},
                                {"destination", to},
                                {"departure_time", when},
                                {"total_amount", amount},
                                {"trips_json", nlohmann::json::array({trip}).dump()}}));
  ASSERT_TRUE(seed::add_ticket(c, "ri-" + id, "网约车发票"));
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_invoices",
                               {{"invoice_id", "rinv-" + id},
                                {"ticket_record_id", "ri-" + id},
                                {"invoice_date", day},
                                {"total_amount", amount}}));
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_trips",
                               {{"trip_id", "rtrip-" + id},
                                {"trip_start_date", day},
                                {"trip_end_date", day},
                                {"total_amount", amount},
                                {"related_invoice_ids", "rinv-" + id}}));
  ASSERT_TRUE(seed::insert_row(c, "trip_invoice_links", {{"trip_id", "rtrip-" + id}, {"invoice_id", "rinv-" + id}}));
  ASSERT_TRUE(seed::insert_row(c, "trip_itinerary_links", {{"trip_id", "rtrip-" + id}, {"itinerary_id", "iti-" + id}}));
}

// A stay at `hotel` in `city` with its folio of `amount` and, with
// `invoice`, the hotel invoice ticket "in-<id>" that the stay lists (archived
// earlier by the caller).
inline void add_hotel_stay(util::sqlite::Connection& c, const std::string& id, const char* city,
                           const std::string& hotel, const char* in, const char* out, const char* amount,
                           bool invoice = false) {
  ASSERT_TRUE(seed::add_ticket(c, "fo-" + id, "酒店水单"));
  ASSERT_TRUE(seed::insert_row(c, "hotel_folios",
                               {{"folio_id", "folio-" + id},
                                {"ticket_record_id", "fo-" + id},
                                {"hotel_name", hotel},
                                {"check_in_date", in},
                                {"check_out_date", out},
                                {"total_amount", amount}}));
  ASSERT_TRUE(seed::insert_row(c, "hotel_stays",
                               {{"stay_id", "stay-" + id},
                                {"city_name", city},
                                {"stay_start_date", in},
                                {"stay_end_date", out},
                                {"related_folio_ids", "folio-" + id},
                                {"related_invoice_ids", invoice ? seed::Value("inv-" + id) : seed::Value()}}));
}

// A stay with its folio of 900.00 at a hotel of `city`.
inline void add_stay_in(util::sqlite::Connection& c, const std::string& id, const char* city, const char* in,
                        const char* out, bool invoice = false) {
  add_hotel_stay(c, id, city, std::string(city) + "某酒店", in, out, "900.00", invoice);
}

// A hotel invoice ticket "in-<id>" of `amount`, dated as hotels date them: the
// day of check-out.
inline void add_seller_hotel_invoice(util::sqlite::Connection& c, const std::string& id, const std::string& seller,
                                     const char* out, const char* amount) {
  ASSERT_TRUE(seed::add_ticket(c, "in-" + id, "酒店发票"));
  ASSERT_TRUE(seed::insert_row(c, "hotel_invoices",
                               {{"invoice_id", "inv-" + id},
                                {"ticket_record_id", "in-" + id},
                                {"invoice_date", out},
                                {"seller_name", seller},
                                {"total_amount", amount}}));
}
inline void add_hotel_invoice(util::sqlite::Connection& c, const std::string& id, const char* city, const char* out,
                              const char* amount) {
  add_seller_hotel_invoice(c, id, std::string(city) + "某酒店有限公司", out, amount);
}

// A ride-hailing invoice "<id>" of `amount` for one ride on `day` (its ride
// row linked to it), with the invoice text the command reads.
inline void add_ride_invoice(util::sqlite::Connection& c, const std::string& id, const char* day, const char* from,
                             const char* to, const char* amount) {
  const std::string d(day);
  ASSERT_TRUE(seed::add_ticket(c, id, "网约车发票",
                               fmt::format("电子发票（普通发票）\n开票日期: {}年{}月{}日\n价税合计(小写): ¥{}\n"
                                           "销售方名称: 滴滴出行科技有限公司\n",
                                           d.substr(0, 4), d.substr(5, 2), d.substr(8, 2), amount)));
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_invoices",
                               {{"invoice_id", "inv-" + id},
                                {"ticket_record_id", id},
                                {"invoice_date", day},
                                {"seller_name", "滴滴出行科技有限公司"},
                                {"total_amount", amount}}));
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_trips",
                               {{"trip_id", "ride-" + id},
                                {"platform", "滴滴"},
                                {"departure", from},
                                {"destination", to},
                                {"trip_start_date", day},
                                {"trip_end_date", day}}));
  ASSERT_TRUE(seed::insert_row(c, "trip_invoice_links", {{"trip_id", "ride-" + id}, {"invoice_id", "inv-" + id}}));
}

// A dining invoice ticket "<id>" of `amount` from `seller`, dated `day`.
inline void add_meal(util::sqlite::Connection& c, const std::string& id, const char* day, const char* seller,
                     const char* amount) {
  ASSERT_TRUE(seed::add_ticket(c, id, "餐饮发票"));
  ASSERT_TRUE(seed::insert_row(c, "dining_invoices",
                               {{"invoice_id", "inv-" + id},
                                {"ticket_record_id", id},
                                {"invoice_date", day},
                                {"seller_name", seller},
                                {"total_amount", amount}}));
}

inline seed::Value text_or_null(const char* text) { return text ? seed::Value(text) : seed::Value(); }

// A flight ticket of `amount` whose day is written `day` (any written form),
// invoiced on `invoice_date`, with its flight's number and arrival where given.
inline void add_invoiced_flight(util::sqlite::Connection& c, const std::string& id, const char* day, const char* time,
                                const char* from, const char* to, const char* invoice_date,
                                const char* amount = "1280.00", const char* number = nullptr,
                                const char* arrives = nullptr) {
  ASSERT_TRUE(seed::add_ticket(c, id, "机票"));
  ASSERT_TRUE(seed::insert_row(c, "flight_tickets",
                               {{"ticket_id", "t-" + id},
                                {"ticket_record_id", id},
                                {"invoice_date", text_or_null(invoice_date)},
                                {"flight_number", text_or_null(number)},
                                {"departure_date", day},
                                {"arrival_date", day},
                                {"departure_time", text_or_null(time)},
                                {"arrival_time", text_or_null(arrives)},
                                {"origin", from},
                                {"destination", to},
                                {"total_amount", amount}}));
}

constexpr const char* kHome = "上海市徐汇区漕溪北路88号";
constexpr const char* kHongqiao = "上海虹桥国际机场T2航站楼";

// A train ticket of `amount` whose row gives the departure time (nullptr: none)
// and the refund flag as the train path writes it (nullptr: no mark read),
// with its train's number and arrival where given.
inline void add_priced_train(util::sqlite::Connection& c, const std::string& id, const char* date, const char* time,
                             const char* from, const char* to, const char* amount,
                             const char* refund_flag = nullptr, const char* number = nullptr,
                             const char* arrives = nullptr) {
  ASSERT_TRUE(seed::add_ticket(c, id, "火车票"));
  ASSERT_TRUE(seed::insert_row(c, "train_tickets",
                               {{"ticket_id", "t-" + id},
                                {"ticket_record_id", id},
                                {"train_number", text_or_null(number)},
                                {"departure_date", date},
                                {"departure_time", text_or_null(time)},
                                {"arrival_time", text_or_null(arrives)},
                                {"departure_station", from},
                                {"arrival_station", to},
                                {"total_amount", amount},
                                {"refund_flag", text_or_null(refund_flag)}}));
}
// The same of 73.00.
inline void add_train(util::sqlite::Connection& c, const std::string& id, const char* date, const char* time,
                      const char* from, const char* to) {
  add_priced_train(c, id, date, time, from, to, "73.00");
}

// The January trip to 广州 that gives 上海 its history as home.
inline void add_january(util::sqlite::Connection& c, bool invoice) {
  add_timed_flight(c, "jan-out", "2025-01-06", "09:00", "上海虹桥", "广州白云");
  add_stay_in(c, "gz", "广州", "2025-01-06", "2025-01-08", invoice);
  add_timed_flight(c, "jan-back", "2025-01-08", "17:00", "广州白云", "上海虹桥");
}

// Home is 上海. The March trip: a 06:50 ride to the airport before the 08:30
// flight to 北京, a stay and a ride there, a 06:10 ride to the airport before
// the 08:30 flight back, a ride home after landing. Around it rides at home:
// the evening before, the evening of the return, and a commute on a day
// without travel. With `invoices` the stays list their hotel invoices.
inline void add_year(util::sqlite::Connection& c, bool invoices) {
  add_january(c, invoices);
  add_one_ride(c, "ride-eve", "2025-03-09 20:00", kHome, "上海市浦东新区世纪大道100号");
  add_timed_flight(c, "mar-out", "2025-03-10", "08:30", "上海虹桥", "北京首都");
  add_one_ride(c, "ride-to-hongqiao", "2025-03-10 06:50", kHome, kHongqiao);
  add_stay_in(c, "bj", "北京", "2025-03-10", "2025-03-12", invoices);
  add_one_ride(c, "ride-in-beijing", "2025-03-11 14:00", "北京市东城区王府井大街1号", "北京市海淀区中关村大街27号");
  add_timed_flight(c, "mar-back", "2025-03-12", "08:30", "北京首都", "上海虹桥");
  add_one_ride(c, "ride-to-capital", "2025-03-12 06:10", "北京市东城区王府井大街1号", "北京首都国际机场T3航站楼");
  add_one_ride(c, "ride-from-hongqiao", "2025-03-12 11:20", kHongqiao, kHome);
  add_one_ride(c, "ride-night", "2025-03-12 19:00", kHome, "上海市静安区南京西路1000号");
  add_one_ride(c, "ride-commute", "2025-04-15 09:00", kHome, "上海市浦东新区世纪大道100号");
}

using Trips = std::vector<std::vector<std::string>>;
using TripOf = std::vector<std::pair<std::string, std::string>>;

class TripDaysTest : public RebuildTest {
 protected:
  // A database at `db` holding what `archive` writes, refreshed.
  template <class Archive>
  void seed_archive(const fs::path& db, Archive&& archive) {
    {
      auto m = seed::open_seed_database(db);
      ASSERT_TRUE(m) << m.error();
      auto g = (*m)->connection().lock();
      archive(*g);
      if (HasFatalFailure()) return;
      auto r = db::etl::run_full_statistics_etl(*g, nullptr);
      ASSERT_TRUE(r) << r.error();
    }
    settle_database_files();
  }
  void seed_year(const fs::path& db) {
    seed_archive(db, [](util::sqlite::Connection& c) { add_year(c, false); });
  }

  // The page's re-cluster command on the database at `db`, which starts from
  // the archive tickets where the tool starts from the warehouse; its counts
  // in `summary` when given.
  static void run_command(const fs::path& db, ai::trip_cluster::ClusteringSummary* summary = nullptr) {
    auto conn = db::open_connection(db);
    ASSERT_TRUE(conn) << conn.error();
    db::testing::replace_database_manager(db::DatabaseManager::adopt(std::move(*conn)));
    auto r = archive_record_service::run_store_operation(
        "聚类失败: ", [](util::sqlite::Connection& c) { return ai::trip_cluster::cluster_all_tickets(c); });
    db::testing::replace_database_manager(nullptr);
    ASSERT_TRUE(r) << r.error();
    if (summary) *summary = *r;
  }
  // The tool on `tool_db` and the command on a copy of it at `command_db`,
  // both from the same refreshed tickets.
  void run_tool_and_command(const fs::path& tool_db, const fs::path& command_db) {
    fs::create_directories(command_db.parent_path());
    fs::copy_file(tool_db, command_db);
    const RunResult r = run(tool_db.string());
    ASSERT_EQ(r.status, 0) << r.err;
    run_command(command_db);
  }

  // The two databases of one version of a table of cases, in its own folder.
  struct VersionDbs {
    fs::path tool, command;
  };
  VersionDbs version_dbs(const std::string& name) const {
    VersionDbs dbs{dir_ / name / "kvr.db", dir_ / name / "command" / "kvr.db"};
    fs::create_directories(dbs.tool.parent_path());
    return dbs;
  }
  // What `archive` writes, refreshed; then the tool twice, and the command on
  // a copy taken after the tool's first run.
  template <class Archive>
  void run_version(const VersionDbs& dbs, Archive&& archive) {
    seed_archive(dbs.tool, std::forward<Archive>(archive));
    if (HasFatalFailure()) return;
    run_tool_and_command(dbs.tool, dbs.command);
    if (HasFatalFailure()) return;
    const RunResult again = run(dbs.tool.string());
    ASSERT_EQ(again.status, 0) << again.err;
  }

  // Name, dates and total of every live trip, oldest first.
  static Trips trips(const fs::path& db) {
    return rows(db,
                "SELECT cluster_name, start_date, end_date, total_amount FROM trip_clusters "
                "WHERE deleted_at IS NULL ORDER BY start_date, cluster_name");
  }
  // The trip each archive ticket belongs to ("-": none).
  static std::map<std::string, std::string> trip_of(const fs::path& db) {
    std::map<std::string, std::string> out;
    for (const auto& row : rows(db,
                                "SELECT at.ticket_record_id, COALESCE(MIN(tc.cluster_name), '-') "
                                "FROM archive_tickets at LEFT JOIN cluster_tickets ct USING (ticket_record_id) "
                                "LEFT JOIN trip_clusters tc ON tc.cluster_id = ct.cluster_id "
                                "AND tc.deleted_at IS NULL GROUP BY at.ticket_record_id"))
      out[row[0]] = row[1];
    return out;
  }
  // Every trip either path stores names only cities the tables know, as its
  // name's cities and its city list, or 未知城市 where it has none; the
  // dining and hotel nights the refresh writes carry a known city or none.
  // A city is known when activity_city reads it back as itself: alone, or
  // with its 市 for a county-level city that counts only so (三河, 东方).
  static std::optional<std::string> known_city(std::string_view city) {
    if (city_mapping::county_city_needs_shi(city)) return city_mapping::activity_city(std::string(city) + "市");
    return city_mapping::activity_city(city);
  }
  static void expect_only_known_cities(const fs::path& db) {
    SCOPED_TRACE(db.string());
    for (const auto& row : rows(db,
                                "SELECT cluster_name, COALESCE(city_name, ''), start_date FROM "
                                "trip_clusters WHERE deleted_at IS NULL")) {
      const std::string month = fmt::format("{}月", std::stoi(row[2].substr(5, 2)));
      if (row[1].empty()) {
        EXPECT_EQ(row[0], month + "未知城市出差");
        continue;
      }
      EXPECT_EQ(row[0], month + row[1] + "出差");
      for (std::string_view city : util::text::split(row[1], "、"))
        EXPECT_EQ(known_city(city), std::optional<std::string>(city)) << row[0];
    }
    for (const auto& row : rows(db,
                                "SELECT DISTINCT start_city FROM dwd_trip_activity WHERE "
                                "activity_type IN ('dining', 'hotel_stay') UNION SELECT DISTINCT "
                                "end_city FROM dwd_trip_activity WHERE activity_type IN "
                                "('dining', 'hotel_stay')"))
      if (!row[0].empty()) EXPECT_EQ(known_city(row[0]), std::optional<std::string>(row[0]));
  }
  // One version of a table of whole trips after January's: what it archives,
  // the trips it adds and the trip each named ticket is in.
  struct WholeTrips {
    const char* name;
    void (*archive)(util::sqlite::Connection&);
    Trips expected;  // after January's
    TripOf trip_of;
  };
  // Each version through the tool and the command: January's trip and the
  // version's, the named tickets' trips, and the same trip for every ticket.
  // Without `january` the version gives its home's history and trips itself.
  void expect_whole_trips(std::span<const WholeTrips> versions, bool january = true) {
    for (const WholeTrips& v : versions) {
      SCOPED_TRACE(v.name);
      const auto [tool_db, command_db] = version_dbs(v.name);
      run_version({tool_db, command_db}, [&](util::sqlite::Connection& c) {
        if (january) add_january(c, false);
        v.archive(c);
      });
      if (HasFatalFailure()) return;
      Trips expected;
      if (january) expected.push_back({"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"});
      expected.insert(expected.end(), v.expected.begin(), v.expected.end());
      for (const auto& db : {tool_db, command_db}) {
        SCOPED_TRACE(db.string());
        EXPECT_EQ(trips(db), expected);
        expect_trip_of(db, v.trip_of);
      }
      EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
    }
  }
  static void expect_trip_of(const fs::path& db, const TripOf& expected) {
    const auto found = trip_of(db);
    for (const auto& [ticket, trip] : expected) {
      auto it = found.find(ticket);
      EXPECT_EQ(it == found.end() ? "(no ticket)" : it->second, trip) << ticket;
    }
  }
};

// A January trip from the home airport to `away_city` and back, with its
// stay, that gives home its history.
inline void add_january_from(util::sqlite::Connection& c, const char* home_airport, const char* away_airport,
                             const char* away_city) {
  add_timed_flight(c, "jan-out", "2025-01-06", "09:00", home_airport, away_airport);
  add_stay_in(c, "jan", away_city, "2025-01-06", "2025-01-08");
  add_timed_flight(c, "jan-back", "2025-01-08", "17:00", away_airport, home_airport);
}

}  // namespace kvr::rebuild::test
