// Trips of a small archive as the tool re-clusters them, run after run: the
// cities the refresh writes for flights between airports, rides with district
// addresses and hotel stays decide the home city and every trip's ends.
#include "rebuild/rebuild_fixture.h"

#include <nlohmann/json.hpp>

#include <set>

namespace kvr::rebuild::test {
namespace {

namespace seed = kvr::test::etl_seed;

// One ride of an itinerary ticket.
struct Ride {
  const char* ticket;
  const char* when;  // "YYYY-MM-DD HH:MM"
  const char* from;
  const char* to;
  const char* city;  // the itinerary's own city, or nullptr
};

void add_ride(util::sqlite::Connection& c, const Ride& r) {
  ASSERT_TRUE(seed::add_ticket(c, r.ticket, "网约车行程单"));
  nlohmann::json trip{{"departure", r.from}, {"destination", r.to}, {"departure_time", r.when}, {"amount", "36.00"}};
  if (r.city) trip["city"] = r.city;
  ASSERT_TRUE(seed::insert_row(c, "ride_hailing_itineraries",
                               {{"itinerary_id", std::string("iti-") + r.ticket},
                                {"ticket_record_id", r.ticket},
                                {"trips_json", nlohmann::json::array({trip}).dump()}}));
}

// A stay with its one folio ticket; `city` may be nullptr (a stay whose
// hotel named no city).
void add_stay(util::sqlite::Connection& c, const char* id, const char* city, const char* in, const char* out) {
  const std::string ticket = std::string("fo-") + id;
  ASSERT_TRUE(seed::add_ticket(c, ticket, "酒店水单"));
  ASSERT_TRUE(seed::insert_row(c, "hotel_folios",
                               {{"folio_id", std::string("folio-") + id},
                                {"ticket_record_id", ticket},
                                {"hotel_name", "某酒店"},
                                {"check_in_date", in},
                                {"check_out_date", out},
                                {"total_amount", "800.00"}}));
  ASSERT_TRUE(seed::insert_row(c, "hotel_stays",
                               {{"stay_id", std::string("stay-") + id},
                                {"city_name", city ? seed::Value(city) : seed::Value()},
                                {"hotel_name_cn", "某酒店"},
                                {"stay_start_date", in},
                                {"stay_end_date", out},
                                {"related_folio_ids", std::string("folio-") + id}}));
}

class TripCitiesTest : public RebuildTest {
 protected:
  // Home is 北京. A trip flies to 上海虹桥, rides from a 闵行 address, flies
  // on 上海虹桥 -> 深圳宝安, where the stay and a ride say 深圳, and flies back
  // to 北京大兴. Later a stay that named no city with a ride in 杭州 whose
  // addresses name only a district: by car, so it ends on the check-out day.
  // `minhang_rides` more rides inside 闵行 make that district the place most
  // often named.
  void seed_archive(const fs::path& db, int minhang_rides) {
    auto m = seed::open_seed_database(db);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto& c = *g;
    ASSERT_TRUE(seed::add_flight(c, "fl-sh", "2024-03-01", "北京首都", "上海虹桥", "1180.00"));
    add_stay(c, "sh", "上海", "2024-03-01", "2024-03-03");
    add_ride(c, {"ri-sh", "2024-03-02 09:30", "闵行区申长路988号", "上海虹桥站", "上海市"});
    for (int i = 0; i < minhang_rides; ++i) {
      const std::string ticket = fmt::format("ri-mh{}", i);
      const std::string when = fmt::format("2024-03-02 1{}:00", i);
      add_ride(c, {ticket.c_str(), when.c_str(), "闵行区申长路988号", "闵行区七莘路100号", nullptr});
    }
    ASSERT_TRUE(seed::add_flight(c, "fl-sz", "2024-03-03", "上海虹桥", "深圳宝安", "1560.00"));
    add_stay(c, "sz", "深圳", "2024-03-03", "2024-03-05");
    add_ride(c, {"ri-sz", "2024-03-04 10:00", "深圳市南山区科技园", "深圳市福田区会展中心", "深圳市"});
    ASSERT_TRUE(seed::add_flight(c, "fl-bj", "2024-03-05", "深圳宝安", "北京大兴", "1490.00"));

    add_stay(c, "hz", nullptr, "2024-06-10", "2024-06-12");
    add_ride(c, {"ri-hz", "2024-06-11 08:40", "西湖区文三路1号", "西湖区龙井路2号", "杭州市"});

    auto r = db::etl::run_full_statistics_etl(c, nullptr);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(TripCitiesTest, EveryActivityCityIsACityAndEveryTripSurvivesTwoRuns) {
  struct Case {
    const char* name;
    int minhang_rides;
    const char* march_tickets;
  };
  const std::vector<Case> cases = {
      {"one ride from 闵行", 0, "9"},
      // 闵行 named more often than 北京: it was taken for the home city.
      {"闵行 named most often", 1, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = cwd() / fmt::format("{}.db", c.minhang_rides);
    seed_archive(db, c.minhang_rides);
    if (HasFatalFailure()) return;
    for (int run_no = 1; run_no <= 2; ++run_no) {
      SCOPED_TRACE(fmt::format("run {}", run_no));
      const RunResult r = run(db.string());
      ASSERT_EQ(r.status, 0) << r.err;

      std::set<std::string> cities;
      for (const auto& row : rows(db, "SELECT start_city FROM dwd_trip_activity UNION "
                                      "SELECT end_city FROM dwd_trip_activity"))
        cities.insert(row[0]);
      // "": the stay that named no city.
      EXPECT_EQ(cities, (std::set<std::string>{"", "上海", "北京", "深圳", "杭州"}));
      EXPECT_EQ(rows(db, "SELECT DISTINCT start_city, start_province FROM dwd_trip_activity "
                         "WHERE start_city != '' ORDER BY 1"),
                (std::vector<std::vector<std::string>>{
                    {"上海", "上海"}, {"北京", "北京"}, {"杭州", "浙江"}, {"深圳", "广东"}}));
      EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date, city_name, total_tickets FROM trip_clusters "
                         "WHERE deleted_at IS NULL ORDER BY start_date"),
                (std::vector<std::vector<std::string>>{
                    {"3月上海、深圳出差", "2024-03-01", "2024-03-05", "上海、深圳", c.march_tickets},
                    {"6月杭州出差", "2024-06-10", "2024-06-12", "杭州", "3"}}));
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity WHERE cluster_id IS NULL"), "0");
    }
  }
}

// A flight as a travel agency's invoice leaves it: airport codes for places
// and the day and month alone, the year only in the invoice's own date.
void add_agency_flight(util::sqlite::Connection& c, const char* id, const char* day_month, const char* from,
                       const char* to, const char* invoice_date) {
  ASSERT_TRUE(seed::add_ticket(c, id, "机票"));
  ASSERT_TRUE(seed::insert_row(c, "flight_tickets",
                               {{"ticket_id", std::string("t-") + id},
                                {"ticket_record_id", id},
                                {"invoice_date", invoice_date},
                                {"departure_date", day_month},
                                {"departure_time", "0800"},
                                {"origin", from},
                                {"destination", to},
                                {"total_amount", "1,280.00"}}));
}

// Home is 上海 (no stay there). 北京 in March by agency invoices (PVG -> PEK,
// PKX -> SHA) with rides from 朝阳区 and 海淀区 addresses and to an address
// that names no district; 广州 in April by agency invoices whose dates carry
// no year; 大连 in May with rides from 中山区.
TEST_F(TripCitiesTest, DistrictsAndAirportCodesGiveTheirCitiesAndAgencyDatesTheInvoiceYear) {
  const fs::path db = cwd() / "districts.db";
  {
    auto m = seed::open_seed_database(db);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto& c = *g;
    add_agency_flight(c, "fl-bj1", "10MAR", "PVG", "PEK", "2024/03/08");
    add_stay(c, "bj", "北京", "2024-03-10", "2024-03-12");
    add_ride(c, {"ri-bj1", "2024-03-11 09:00", "朝阳区建国路88号", "望京街10号", "北京市"});
    add_ride(c, {"ri-bj2", "2024-03-11 18:30", "海淀区中关村大街1号", "朝阳区建国路88号", nullptr});
    add_agency_flight(c, "fl-bj2", "12MAR", "PKX", "SHA", "2024/03/08");

    add_agency_flight(c, "fl-gz1", "15APR", "SHA", "CAN", "2024/04/10");
    add_stay(c, "gz", "广州", "2024-04-15", "2024-04-17");
    add_agency_flight(c, "fl-gz2", "17APR", "CAN", "PVG", "2024/04/10");

    ASSERT_TRUE(seed::add_flight(c, "fl-dl1", "2024-05-20", "上海浦东", "大连周水子", "980.00"));
    add_stay(c, "dl", "大连", "2024-05-20", "2024-05-22");
    add_ride(c, {"ri-dl1", "2024-05-21 09:00", "中山区人民路1号", "星海广场", "大连市"});
    add_ride(c, {"ri-dl2", "2024-05-21 19:00", "中山区人民路1号", "大连市沙河口区星海广场", nullptr});
    ASSERT_TRUE(seed::add_flight(c, "fl-dl2", "2024-05-22", "大连周水子", "上海虹桥", "980.00"));

    auto r = db::etl::run_full_statistics_etl(c, nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(fmt::format("run {}", run_no));
    const RunResult r = run(db.string());
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(rows(db, "SELECT city, province FROM (SELECT start_city AS city, start_province AS province "
                       "FROM dwd_trip_activity UNION SELECT end_city, end_province FROM dwd_trip_activity) "
                       "ORDER BY 1"),
              (std::vector<std::vector<std::string>>{
                  {"上海", "上海"}, {"北京", "北京"}, {"大连", "辽宁"}, {"广州", "广东"}}));
    EXPECT_EQ(rows(db, "SELECT source_id, activity_date FROM dwd_trip_activity WHERE activity_type = 'flight' "
                       "ORDER BY activity_date"),
              (std::vector<std::vector<std::string>>{{"t-fl-bj1", "2024-03-10"},
                                                     {"t-fl-bj2", "2024-03-12"},
                                                     {"t-fl-gz1", "2024-04-15"},
                                                     {"t-fl-gz2", "2024-04-17"},
                                                     {"t-fl-dl1", "2024-05-20"},
                                                     {"t-fl-dl2", "2024-05-22"}}));
    // The warehouse's flight lines give each flight the day and cities of its activity.
    EXPECT_EQ(rows(db, "SELECT source_id, biz_start_date, origin_city, dest_city FROM dwd_ticket_fact "
                       "WHERE line_type = 'flight' ORDER BY source_id"),
              rows(db, "SELECT source_id, activity_date, start_city, end_city FROM dwd_trip_activity "
                       "WHERE activity_type = 'flight' ORDER BY source_id"));
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date, city_name, total_tickets FROM trip_clusters "
                       "WHERE deleted_at IS NULL ORDER BY start_date"),
              (std::vector<std::vector<std::string>>{
                  {"3月北京出差", "2024-03-10", "2024-03-12", "北京", "6"},
                  {"4月广州出差", "2024-04-15", "2024-04-17", "广州", "4"},
                  {"5月大连出差", "2024-05-20", "2024-05-22", "大连", "6"}}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity WHERE cluster_id IS NULL"), "0");
  }
}

// Home is 上海. Rides on streets named after cities: a commute on 北京西路
// in April and rides to 重庆南路 before and after a September trip to 青岛,
// where a ride also goes to that city's 重庆南路; in May rides in 长春's 朝阳区, one with
// the itinerary's city and one whose other address names 长春. (A stay
// counts once a night in a trip's activities.)
TEST_F(TripCitiesTest, StreetsAndSharedDistrictNamesMakeNoTripsOfTheirOwn) {
  const fs::path db = cwd() / "streets.db";
  constexpr const char* kHome = "上海市徐汇区漕溪北路88号";
  {
    auto m = seed::open_seed_database(db);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto& c = *g;
    ASSERT_TRUE(seed::add_flight(c, "fl-gz1", "2025-01-06", "上海虹桥", "广州白云", "900.00"));
    add_stay(c, "gz", "广州", "2025-01-06", "2025-01-08");
    ASSERT_TRUE(seed::add_flight(c, "fl-gz2", "2025-01-08", "广州白云", "上海虹桥", "900.00"));

    add_ride(c, {"ri-work", "2025-04-15 09:00", kHome, "北京西路1号", "上海市"});
    add_ride(c, {"ri-home", "2025-04-15 18:30", "北京西路1号", kHome, nullptr});

    ASSERT_TRUE(seed::add_flight(c, "fl-cc1", "2025-05-20", "上海浦东", "长春龙嘉", "1100.00"));
    add_stay(c, "cc", "长春", "2025-05-20", "2025-05-22");
    add_ride(c, {"ri-cc1", "2025-05-21 09:00", "朝阳区红旗街1号", "朝阳区人民大街2号", "长春市"});
    add_ride(c, {"ri-cc2", "2025-05-21 19:00", "长春市南关区人民大街3号", "朝阳区人民大街2号", nullptr});
    ASSERT_TRUE(seed::add_flight(c, "fl-cc2", "2025-05-22", "长春龙嘉", "上海浦东", "1100.00"));

    add_ride(c, {"ri-sh0", "2025-08-25 09:00", kHome, "重庆南路200号", "上海市"});
    ASSERT_TRUE(seed::add_flight(c, "fl-qd1", "2025-09-10", "上海虹桥", "青岛胶东", "800.00"));
    add_stay(c, "qd", "青岛", "2025-09-10", "2025-09-13");
    add_ride(c, {"ri-qd", "2025-09-11 10:00", "青岛市市南区香港中路10号", "重庆南路200号", "青岛市"});
    ASSERT_TRUE(seed::add_flight(c, "fl-qd2", "2025-09-13", "青岛胶东", "上海虹桥", "800.00"));
    add_ride(c, {"ri-sh", "2025-09-30 09:00", kHome, "重庆南路200号", "上海市"});

    auto r = db::etl::run_full_statistics_etl(c, nullptr);
    ASSERT_TRUE(r) << r.error();
  }
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(fmt::format("run {}", run_no));
    const RunResult r = run(db.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date, city_name, total_tickets FROM trip_clusters "
                       "WHERE deleted_at IS NULL ORDER BY start_date"),
              (std::vector<std::vector<std::string>>{{"1月广州出差", "2025-01-06", "2025-01-08", "广州", "4"},
                                                     {"5月长春出差", "2025-05-20", "2025-05-22", "长春", "6"},
                                                     {"9月青岛出差", "2025-09-10", "2025-09-13", "青岛", "6"}}));
    // The rides at home belong to no trip.
    EXPECT_EQ(rows(db, "SELECT ticket_record_id FROM cluster_tickets ct JOIN trip_clusters tc USING (cluster_id) "
                       "WHERE tc.deleted_at IS NULL AND ticket_record_id IN ('ri-work', 'ri-home', 'ri-sh0', 'ri-sh')"),
              (std::vector<std::vector<std::string>>{}));
  }
}

}  // namespace
}  // namespace kvr::rebuild::test
