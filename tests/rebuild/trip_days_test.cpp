// The rides of a trip's first and last day as the tool re-clusters them: the
// refresh writes flights before rides, and a ride at home that comes first
// in time must neither end the trip nor become a trip of its own.
#include "rebuild/rebuild_fixture.h"

#include <nlohmann/json.hpp>

#include <map>

namespace kvr::rebuild::test {
namespace {

namespace seed = kvr::test::etl_seed;

// A flight ticket whose row gives the departure time.
void add_timed_flight(util::sqlite::Connection& c, const std::string& id, const char* date, const char* time,
                      const char* from, const char* to) {
  ASSERT_TRUE(seed::add_ticket(c, id, "机票"));
  ASSERT_TRUE(seed::insert_row(c, "flight_tickets",
                               {{"ticket_id", "t-" + id},
                                {"ticket_record_id", id},
                                {"departure_date", date},
                                {"departure_time", time},
                                {"origin", from},
                                {"destination", to},
                                {"total_amount", "1280.00"}}));
}

// An itinerary ticket of one ride starting at `when` ("YYYY-MM-DD HH:MM").
void add_one_ride(util::sqlite::Connection& c, const std::string& id, const char* when, const char* from,
                  const char* to) {
  ASSERT_TRUE(seed::add_ticket(c, id, "网约车行程单"));
  const nlohmann::json trip{{"departure", from}, {"destination", to}, {"departure_time", when}, {"amount", "58.00"}};
  ASSERT_TRUE(seed::insert_row(
      c, "ride_hailing_itineraries",
      {{"itinerary_id", "iti-" + id}, {"ticket_record_id", id}, {"trips_json", nlohmann::json::array({trip}).dump()}}));
}

void add_stay_in(util::sqlite::Connection& c, const std::string& id, const char* city, const char* in,
                 const char* out) {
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
                                {"related_folio_ids", "folio-" + id}}));
}

constexpr const char* kHome = "上海市徐汇区漕溪北路88号";
constexpr const char* kHongqiao = "上海虹桥国际机场T2航站楼";

class TripDaysTest : public RebuildTest {
 protected:
  // Home is 上海 (a January trip to 广州 gives it history). The March trip:
  // a 06:50 ride to the airport before the 08:30 flight to 北京, a stay and a
  // ride there, a 06:10 ride to the airport before the 08:30 flight back, a
  // ride home after landing. Around it rides at home: the evening before,
  // the evening of the return, and a commute on a day without travel.
  void seed_year(const fs::path& db) {
    auto m = seed::open_seed_database(db);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto& c = *g;
    add_timed_flight(c, "jan-out", "2025-01-06", "09:00", "上海虹桥", "广州白云");
    add_stay_in(c, "gz", "广州", "2025-01-06", "2025-01-08");
    add_timed_flight(c, "jan-back", "2025-01-08", "17:00", "广州白云", "上海虹桥");

    add_one_ride(c, "ride-eve", "2025-03-09 20:00", kHome, "上海市浦东新区世纪大道100号");
    add_timed_flight(c, "mar-out", "2025-03-10", "08:30", "上海虹桥", "北京首都");
    add_one_ride(c, "ride-to-hongqiao", "2025-03-10 06:50", kHome, kHongqiao);
    add_stay_in(c, "bj", "北京", "2025-03-10", "2025-03-12");
    add_one_ride(c, "ride-in-beijing", "2025-03-11 14:00", "北京市东城区王府井大街1号", "北京市海淀区中关村大街27号");
    add_timed_flight(c, "mar-back", "2025-03-12", "08:30", "北京首都", "上海虹桥");
    add_one_ride(c, "ride-to-capital", "2025-03-12 06:10", "北京市东城区王府井大街1号", "北京首都国际机场T3航站楼");
    add_one_ride(c, "ride-from-hongqiao", "2025-03-12 11:20", kHongqiao, kHome);
    add_one_ride(c, "ride-night", "2025-03-12 19:00", kHome, "上海市静安区南京西路1000号");
    add_one_ride(c, "ride-commute", "2025-04-15 09:00", kHome, "上海市浦东新区世纪大道100号");

    auto r = db::etl::run_full_statistics_etl(c, nullptr);
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(TripDaysTest, RidesAtHomeJoinTheTripOfTheirDayOrStayOutsideTrips) {
  const fs::path db = cwd() / "kvr.db";
  seed_year(db);
  if (HasFatalFailure()) return;
  // The trip each ticket belongs to after the run ("-": none).
  const std::vector<std::pair<std::string, std::string>> expected = {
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
    std::map<std::string, std::string> trip_of;
    for (const auto& row : rows(db, "SELECT at.ticket_record_id, COALESCE(MIN(tc.cluster_name), '-') "
                                    "FROM archive_tickets at LEFT JOIN cluster_tickets ct USING (ticket_record_id) "
                                    "LEFT JOIN trip_clusters tc ON tc.cluster_id = ct.cluster_id "
                                    "AND tc.deleted_at IS NULL GROUP BY at.ticket_record_id"))
      trip_of[row[0]] = row[1];
    for (const auto& [ticket, trip] : expected) EXPECT_EQ(trip_of[ticket], trip) << ticket;
    // Every activity of the March trip's days carries the trip back.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity a JOIN trip_clusters tc USING (cluster_id) "
                         "WHERE tc.cluster_name = '3月北京出差' AND tc.deleted_at IS NULL"),
              "8");
  }
}

}  // namespace
}  // namespace kvr::rebuild::test
