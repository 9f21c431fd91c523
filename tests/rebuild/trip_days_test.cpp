// The rides and hotel documents of a trip's first and last day as the tool
// and the page's re-cluster command store them: the refresh writes flights
// before rides, and a ride at home that comes first in time must neither end
// the trip nor become a trip of its own; a hotel invoice dated on the day of
// check-out belongs to its stay's trip.
#include "ai/trip_cluster/reclustering.h"
#include "archive_record_service/store_operation.h"
#include "db/connection.h"
#include "rebuild/rebuild_fixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <tuple>

namespace kvr::rebuild::test {
namespace {

namespace seed = kvr::test::etl_seed;

// A flight ticket whose row gives the departure time (nullptr: none).
void add_timed_flight(util::sqlite::Connection& c, const std::string& id, const char* date, const char* time,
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
// its row's own columns filled from that ride as the itinerary store fills them.
void add_one_ride(util::sqlite::Connection& c, const std::string& id, const char* when, const char* from,
                  const char* to) {
  ASSERT_TRUE(seed::add_ticket(c, id, "网约车行程单"));
  const nlohmann::json trip{{"departure", from}, {"destination", to}, {"departure_time", when}, {"amount", "58.00"}};
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_itineraries",
                               {{"itinerary_id", "iti-" + id},
                                {"ticket_record_id", id},
                                {"departure", from},
                                {"destination", to},
                                {"departure_time", when},
                                {"total_amount", "58.00"},
                                {"trips_json", nlohmann::json::array({trip}).dump()}}));
}

// A stay with its folio of 900.00 and, with `invoice`, the hotel invoice
// ticket "in-<id>" that the stay lists (archived earlier by the caller).
void add_stay_in(util::sqlite::Connection& c, const std::string& id, const char* city, const char* in,
                 const char* out, bool invoice = false) {
  ASSERT_TRUE(seed::add_ticket(c, "fo-" + id, "酒店水单"));
  ASSERT_TRUE(seed::insert_row(c, "hotel_folios",
                               {{"folio_id", "folio-" + id},
                                {"ticket_record_id", "fo-" + id},
                                {"hotel_name", std::string(city) + "某酒店"},
                                {"check_in_date", in},
                                {"check_out_date", out},
                                {"total_amount", "900.00"}}));
  ASSERT_TRUE(seed::insert_row(c, "hotel_stays",
                               {{"stay_id", "stay-" + id},
                                {"city_name", city},
                                {"stay_start_date", in},
                                {"stay_end_date", out},
                                {"related_folio_ids", "folio-" + id},
                                {"related_invoice_ids", invoice ? seed::Value("inv-" + id) : seed::Value()}}));
}

// A hotel invoice ticket "in-<id>" of `amount`, dated as hotels date them: the
// day of check-out.
void add_hotel_invoice(util::sqlite::Connection& c, const std::string& id, const char* city, const char* out,
                       const char* amount) {
  ASSERT_TRUE(seed::add_ticket(c, "in-" + id, "酒店发票"));
  ASSERT_TRUE(seed::insert_row(c, "hotel_invoices",
                               {{"invoice_id", "inv-" + id},
                                {"ticket_record_id", "in-" + id},
                                {"invoice_date", out},
                                {"seller_name", std::string(city) + "某酒店有限公司"},
                                {"total_amount", amount}}));
}

constexpr const char* kHome = "上海市徐汇区漕溪北路88号";
constexpr const char* kHongqiao = "上海虹桥国际机场T2航站楼";

// A train ticket whose row gives the departure time.
void add_train(util::sqlite::Connection& c, const std::string& id, const char* date, const char* time,
               const char* from, const char* to) {
  ASSERT_TRUE(seed::add_ticket(c, id, "火车票"));
  ASSERT_TRUE(seed::insert_row(c, "train_tickets",
                               {{"ticket_id", "t-" + id},
                                {"ticket_record_id", id},
                                {"departure_date", date},
                                {"departure_time", time},
                                {"departure_station", from},
                                {"arrival_station", to},
                                {"total_amount", "73.00"}}));
}

// The January trip to 广州 that gives 上海 its history as home.
void add_january(util::sqlite::Connection& c, bool invoice) {
  add_timed_flight(c, "jan-out", "2025-01-06", "09:00", "上海虹桥", "广州白云");
  add_stay_in(c, "gz", "广州", "2025-01-06", "2025-01-08", invoice);
  add_timed_flight(c, "jan-back", "2025-01-08", "17:00", "广州白云", "上海虹桥");
}

// Home is 上海. The March trip: a 06:50 ride to the airport before the 08:30
// flight to 北京, a stay and a ride there, a 06:10 ride to the airport before
// the 08:30 flight back, a ride home after landing. Around it rides at home:
// the evening before, the evening of the return, and a commute on a day
// without travel. With `invoices` the stays list their hotel invoices.
void add_year(util::sqlite::Connection& c, bool invoices) {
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
    auto m = seed::open_seed_database(db);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    archive(*g);
    if (HasFatalFailure()) return;
    auto r = db::etl::run_full_statistics_etl(*g, nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  void seed_year(const fs::path& db) {
    seed_archive(db, [](util::sqlite::Connection& c) { add_year(c, false); });
  }

  // The page's re-cluster command on the database at `db`, which starts from
  // the archive tickets where the tool starts from the warehouse.
  static void run_command(const fs::path& db) {
    auto conn = db::open_connection(db);
    ASSERT_TRUE(conn) << conn.error();
    db::testing::replace_database_manager(db::DatabaseManager::adopt(std::move(*conn)));
    auto r = archive_record_service::run_store_operation(
        "聚类失败: ", [](util::sqlite::Connection& c) { return ai::trip_cluster::cluster_all_tickets(c); });
    db::testing::replace_database_manager(nullptr);
    ASSERT_TRUE(r) << r.error();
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

  // Name, dates and total of every live trip, oldest first.
  static Trips trips(const fs::path& db) {
    return rows(db, "SELECT cluster_name, start_date, end_date, total_amount FROM trip_clusters "
                    "WHERE deleted_at IS NULL ORDER BY start_date, cluster_name");
  }
  // The trip each archive ticket belongs to ("-": none).
  static std::map<std::string, std::string> trip_of(const fs::path& db) {
    std::map<std::string, std::string> out;
    for (const auto& row : rows(db, "SELECT at.ticket_record_id, COALESCE(MIN(tc.cluster_name), '-') "
                                    "FROM archive_tickets at LEFT JOIN cluster_tickets ct USING (ticket_record_id) "
                                    "LEFT JOIN trip_clusters tc ON tc.cluster_id = ct.cluster_id "
                                    "AND tc.deleted_at IS NULL GROUP BY at.ticket_record_id"))
      out[row[0]] = row[1];
    return out;
  }
  static void expect_trip_of(const fs::path& db, const TripOf& expected) {
    const auto found = trip_of(db);
    for (const auto& [ticket, trip] : expected) {
      auto it = found.find(ticket);
      EXPECT_EQ(it == found.end() ? "(no ticket)" : it->second, trip) << ticket;
    }
  }
};

TEST_F(TripDaysTest, RidesAtHomeJoinTheTripOfTheirDayOrStayOutsideTrips) {
  const fs::path db = cwd() / "kvr.db";
  seed_year(db);
  if (HasFatalFailure()) return;
  // The trip each ticket belongs to after the run ("-": none).
  const TripOf expected = {
      {"ride-eve", "-"},  // the evening before: not the day of departure
      {"ride-to-hongqiao", "3月北京出差"},
      {"mar-out", "3月北京出差"},
      {"fo-bj", "3月北京出差"},
      {"ride-in-beijing", "3月北京出差"},
      {"ride-to-capital", "3月北京出差"},
      {"mar-back", "3月北京出差"},
      {"ride-from-hongqiao", "3月北京出差"},
      {"ride-night", "-"},  // a later ride at home that day: not the ride home
      {"ride-commute", "-"},
      {"jan-out", "1月广州出差"},
      {"fo-gz", "1月广州出差"},
      {"jan-back", "1月广州出差"},
  };
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(fmt::format("run {}", run_no));
    const RunResult r = run(db.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date FROM trip_clusters WHERE deleted_at IS NULL "
                       "ORDER BY start_date"),
              (std::vector<std::vector<std::string>>{{"1月广州出差", "2025-01-06", "2025-01-08"},
                                                     {"3月北京出差", "2025-03-10", "2025-03-12"}}));
    expect_trip_of(db, expected);
    // Every activity of the March trip's days carries the trip back.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity a JOIN trip_clusters tc USING (cluster_id) "
                         "WHERE tc.cluster_name = '3月北京出差' AND tc.deleted_at IS NULL"),
              "8");
  }
}

// The page's command starts from the archive tickets, the tool from the
// warehouse: on the same tickets both store the same trips. Hotels date their
// invoices on the day of check-out; one invoice was archived before every
// other ticket, two after them; a stay in 杭州 has an invoice and no folio.
TEST_F(TripDaysTest, TheCommandStoresTheTripsTheToolStores) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_hotel_invoice(c, "gz", "广州", "2025-01-08", "900.00");
    add_year(c, true);
    add_train(c, "may-out", "2025-05-20", "08:00", "上海虹桥站", "杭州东站");
    ASSERT_TRUE(seed::insert_row(c, "hotel_stays",
                                 {{"stay_id", "stay-hz"},
                                  {"city_name", "杭州"},
                                  {"stay_start_date", "2025-05-20"},
                                  {"stay_end_date", "2025-05-21"},
                                  {"related_invoice_ids", "inv-hz"}}));
    add_train(c, "may-back", "2025-05-21", "17:00", "杭州东站", "上海虹桥站");
    add_hotel_invoice(c, "bj", "北京", "2025-03-12", "900.00");
    add_hotel_invoice(c, "hz", "杭州", "2025-05-21", "450.00");
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;

  // By hand: the two flights or trains, each stay once (by its folio, the
  // 杭州 stay without one by its invoice); the rides have no invoices.
  const Trips by_tool = trips(tool_db);
  EXPECT_EQ(by_tool, (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                            {"3月北京出差", "2025-03-10", "2025-03-12", "3460.00"},
                            {"5月杭州出差", "2025-05-20", "2025-05-21", "596.00"}}));
  EXPECT_EQ(trips(command_db), by_tool);
  EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    expect_trip_of(db, {{"in-gz", "1月广州出差"}, {"fo-gz", "1月广州出差"}, {"in-bj", "3月北京出差"},
                        {"fo-bj", "3月北京出差"}, {"in-hz", "5月杭州出差"}, {"may-back", "5月杭州出差"}});
  }
}

// Hotel invoices that no stay lists, as when linking them to their stays
// failed: each counts once, in the trip whose days hold it when its hotel is
// in a city of that trip, or as the invoice of its stay when it is one (same
// hotel, the folio's amount, dated in the stay or soon after check-out, the
// nearest stay at that hotel); it never makes a trip of its own.
TEST_F(TripDaysTest, AHotelInvoiceNoStayListsCountsOnceInTheTripItBelongsTo) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_year(c, true);
    add_hotel_invoice(c, "gz", "广州", "2025-01-08", "900.00");
    add_hotel_invoice(c, "bj", "北京", "2025-03-12", "900.00");
    // In the 广州 trip's days, of a 广州 hotel: the trip's.
    add_hotel_invoice(c, "gz-lost", "广州白云宾馆", "2025-01-07", "480.00");
    // A 广州 hotel's invoice dated during the 北京 trip: not the trip's.
    add_hotel_invoice(c, "gz-in-bj", "广州花园", "2025-03-11", "350.00");
    // 长沙: a stay with its folio and invoice, and another hotel's invoice.
    add_train(c, "cs-out", "2025-06-02", "08:00", "上海虹桥站", "长沙南站");
    add_stay_in(c, "cs", "长沙", "2025-06-02", "2025-06-04", true);
    add_hotel_invoice(c, "cs", "长沙", "2025-06-04", "900.00");
    add_hotel_invoice(c, "cs-other", "长沙乙", "2025-06-03", "300.00");
    add_train(c, "cs-back", "2025-06-04", "17:00", "长沙南站", "上海虹桥站");
    // 南京, two weekly stays at one hotel, each with its folio and no
    // invoice; the invoice of the second arrives unlisted on check-out.
    for (const auto& [week, in, out] : {std::tuple{"1", "2025-08-04", "2025-08-06"}, {"2", "2025-08-11", "2025-08-13"}}) {
      add_train(c, std::string("nj-out-") + week, in, "08:00", "上海虹桥站", "南京南站");
      add_stay_in(c, std::string("nj") + week, "南京", in, out);
      add_train(c, std::string("nj-back-") + week, out, "17:00", "南京南站", "上海虹桥站");
    }
    add_hotel_invoice(c, "nj-lost", "南京", "2025-08-13", "900.00");
    // 武汉: the stay's invoice issued two weeks after check-out.
    add_train(c, "wh-out", "2025-09-01", "08:00", "上海虹桥站", "武汉站");
    add_stay_in(c, "wh", "武汉", "2025-09-01", "2025-09-03");
    add_train(c, "wh-back", "2025-09-03", "17:00", "武汉站", "上海虹桥站");
    add_hotel_invoice(c, "wh-late", "武汉", "2025-09-17", "900.00");
  });
  if (HasFatalFailure()) return;
  fs::create_directories(command_db.parent_path());
  fs::copy_file(tool_db, command_db);
  for (int run_no = 1; run_no <= 2; ++run_no) {
    const RunResult r = run(tool_db.string());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  run_command(command_db);
  if (HasFatalFailure()) return;

  // By hand: flights 1,280 and trains 73 each way; each stay by its 900
  // folio (which stands for its invoice, listed or taken); 480 and 300 by
  // their own amounts.
  const Trips expected = {{"1月广州出差", "2025-01-06", "2025-01-08", "3940.00"},
                          {"3月北京出差", "2025-03-10", "2025-03-12", "3460.00"},
                          {"6月长沙出差", "2025-06-02", "2025-06-04", "1346.00"},
                          {"8月南京出差", "2025-08-04", "2025-08-06", "1046.00"},
                          {"8月南京出差", "2025-08-11", "2025-08-13", "1046.00"},
                          {"9月武汉出差", "2025-09-01", "2025-09-03", "1046.00"}};
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), expected);
    expect_trip_of(db, {{"in-gz-lost", "1月广州出差"},
                        {"in-gz-in-bj", "-"},
                        {"in-cs-other", "6月长沙出差"},
                        {"in-cs", "6月长沙出差"},
                        {"in-nj-lost", "8月南京出差"},
                        {"in-wh-late", "9月武汉出差"}});
    // The unlisted 南京 invoice is the second week's.
    EXPECT_EQ(scalar(db, "SELECT tc.start_date FROM cluster_tickets ct JOIN trip_clusters tc USING (cluster_id) "
                         "WHERE ct.ticket_record_id = 'in-nj-lost' AND tc.deleted_at IS NULL"),
              "2025-08-11");
  }
  EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
}

// A flight out whose ticket gives no time of departure: the 07:00 ride to the
// airport that day still starts the trip, as it does before a timed flight;
// the ride home at 19:00 after the untimed flight back still ends it, and the
// ride of the evening before stays out.
TEST_F(TripDaysTest, TheRideToTheAirportBeforeAnUntimedFlightJoinsItsTrip) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_one_ride(c, "ride-eve", "2025-06-09 20:00", kHome, "上海市浦东新区世纪大道100号");
    add_timed_flight(c, "jun-out", "2025-06-10", nullptr, "上海虹桥", "西安咸阳");
    add_one_ride(c, "ride-to-hongqiao", "2025-06-10 07:00", kHome, kHongqiao);
    add_stay_in(c, "xa", "西安", "2025-06-10", "2025-06-12");
    add_one_ride(c, "ride-in-xian", "2025-06-11 10:00", "西安市雁塔区雁塔路1号", "西安市碑林区东大街1号");
    add_timed_flight(c, "jun-back", "2025-06-12", nullptr, "西安咸阳", "上海虹桥");
    add_one_ride(c, "ride-home", "2025-06-12 19:00", kHongqiao, kHome);
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;

  const TripOf expected = {{"ride-eve", "-"},
                           {"ride-to-hongqiao", "6月西安出差"},
                           {"jun-out", "6月西安出差"},
                           {"fo-xa", "6月西安出差"},
                           {"ride-in-xian", "6月西安出差"},
                           {"jun-back", "6月西安出差"},
                           {"ride-home", "6月西安出差"}};
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date FROM trip_clusters WHERE deleted_at IS NULL "
                       "AND start_date >= '2025-06-01'"),
              (Trips{{"6月西安出差", "2025-06-10", "2025-06-12"}}));
    expect_trip_of(db, expected);
  }
  // Every warehouse activity of the trip's days but the evening ride carries the trip.
  EXPECT_EQ(scalar(tool_db, "SELECT COUNT(*) FROM dwd_trip_activity a JOIN trip_clusters tc USING (cluster_id) "
                            "WHERE tc.cluster_name = '6月西安出差' AND tc.deleted_at IS NULL"),
            "7");
}

}  // namespace
}  // namespace kvr::rebuild::test
