// Which city is home when hotel stays and mentions pull different ways: the
// nights the traveller spends out of a hotel decide, so a night or two in a
// hotel at home never hands the home to a day trip's end, and a city whose
// mentions all fall inside its own stays, or on the nights beside them, gets
// no night.
#include "ai/trip_cluster/home_city.h"
#include "db/etl/etl_values.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace kvr::ai::trip_cluster {
namespace {

namespace fs = std::filesystem;
namespace seed = kvr::test::etl_seed;

struct Rides {
  const char* city;
  const char* first_day;
  int days;         // one day after another from first_day
  int rides_a_day;  // each inside the city: two mentions
};
struct Stay {
  const char* city;
  const char* in;
  const char* out;  // nullptr: no check-out written
};
struct Leg {
  const char* day;
  const char* from;
  const char* to;
};
struct Case {
  const char* name;
  std::vector<Leg> legs;
  std::vector<Rides> rides;
  std::vector<Stay> stays;
  const char* home;
  int commuter_weeks = 0;  // weeks from Monday 2025-03-03: flown to 北京, in a hotel there to Thursday
};

class HomeCityStays : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("kvr-home-stays-{}-{}", ::getpid(), rd());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;  // a closing database may still be letting go of its log
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(HomeCityStays, AFewNightsAtHomeNeverMoveItAndAVisitedCitysStaysAllCount) {
  const Case cases[] = {
      // 北京 with 6 mentions and 2 stays loses to 上海 with 2 and none.
      {"more mentions lose to fewer stays",
       {{"2025-03-01", "上海", "北京"}, {"2025-03-03", "北京", "上海"}},
       {{"北京", "2025-03-01", 2, 1}},
       {{"北京", "2025-03-01", "2025-03-02"}, {"北京", "2025-03-02", "2025-03-03"}},
       "上海"},
      // The day trip's end, never slept in, does not take the home however
      // few the mentions at home; the night at home lies after the last
      // ride and flight.
      {"one night at home, twenty mentions",
       {{"2025-05-06", "深圳", "惠州"}, {"2025-05-06", "惠州", "深圳"}},
       {{"深圳", "2025-01-06", 9, 1}},
       {{"深圳", "2025-06-18", "2025-06-19"}},
       "深圳"},
      {"one night at home, eighteen mentions",
       {{"2025-05-06", "深圳", "惠州"}, {"2025-05-06", "惠州", "深圳"}},
       {{"深圳", "2025-01-06", 8, 1}},
       {{"深圳", "2025-06-18", "2025-06-19"}},
       "深圳"},
      {"two nights at home, forty mentions",
       {{"2025-03-10", "天津", "北京"}, {"2025-03-12", "北京", "天津"}},
       {{"天津", "2025-01-06", 19, 1}},
       {{"天津", "2025-04-08", "2025-04-09"}, {"天津", "2025-04-09", "2025-04-10"}},
       "天津"},
      // The night at home, a ride on its day, counts for no city; every
      // night before it is 深圳's.
      {"the mentions on the home night's own days",
       {{"2025-05-06", "深圳", "惠州"}, {"2025-05-06", "惠州", "深圳"}},
       {{"深圳", "2025-01-06", 8, 1}, {"深圳", "2025-06-18", 1, 1}},
       {{"深圳", "2025-06-18", "2025-06-19"}},
       "深圳"},
      // A stay with no check-out holds its check-in night.
      {"a night at home with no check-out",
       {{"2025-05-06", "深圳", "惠州"}, {"2025-05-06", "惠州", "深圳"}},
       {{"深圳", "2025-01-06", 8, 1}, {"深圳", "2025-06-18", 1, 1}},
       {{"深圳", "2025-06-18", nullptr}},
       "深圳"},
      // A short stay inside a long one: the days after the short one are
      // still inside the long one, so 北京's forty-eight mentions there
      // forgive none of its two stays.
      {"a stay inside a longer one",
       {{"2025-03-03", "上海", "北京"}, {"2025-03-14", "北京", "上海"}},
       {{"北京", "2025-03-06", 8, 3}},
       {{"北京", "2025-03-03", "2025-03-14"}, {"北京", "2025-03-04", "2025-03-05"}},
       "上海"},
      // One trip on file, its hotel known from an invoice alone (dated, as
      // the stay builder writes it, to the night before the invoice's day):
      // the night after it, still in 上海 before the train home, lies beside
      // the stay and is no city's, so no night decides and 北京 has no stay.
      {"one trip, its stay from an invoice alone",
       {{"2024-03-01", "北京", "上海"}, {"2024-03-03", "上海", "北京"}},
       {},
       {{"上海", "2024-03-01", "2024-03-02"}},
       "北京"},
      // A hotel night at home costs the home the two nights beside it and no
      // more: 深圳 keeps three nights to 惠州's two, though 惠州's rides give
      // it more mentions (20 to 14).
      {"a hotel night at home between nights at home",
       {{"2025-03-06", "深圳", "惠州"}, {"2025-03-08", "惠州", "深圳"}},
       {{"深圳", "2025-03-01", 5, 1}, {"惠州", "2025-03-06", 3, 3}, {"深圳", "2025-03-09", 1, 1}},
       {{"深圳", "2025-03-03", "2025-03-04"}},
       "深圳"},
      // A weekly commuter to 北京, three rides a day there from Monday to
      // Thursday in one stay: hundreds of mentions, all inside the stays.
      {"a weekly commuter in a hotel in 北京",
       {},
       {},
       {},
       "上海",
       20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path db = dir_ / fmt::format("{}.db", &k - cases);
    auto m = seed::open_seed_database(db);
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    auto& c = *g;
    int n = 0;
    auto activity = [&](const char* type, const std::string& day, const std::string& from, const std::string& to) {
      ASSERT_TRUE(seed::insert_row(c, "dwd_trip_activity",
                                   {{"activity_row_id", fmt::format("a{}", ++n)},
                                    {"activity_type", type},
                                    {"activity_date", day},
                                    {"start_city", from},
                                    {"end_city", to}}));
    };
    auto stay = [&](const std::string& city, const std::string& in, const seed::Value& out) {
      ASSERT_TRUE(seed::insert_row(c, "hotel_stays", {{"stay_id", fmt::format("s{}", ++n)},
                                                      {"city_name", city},
                                                      {"stay_start_date", in},
                                                      {"stay_end_date", out}}));
    };
    for (const Leg& l : k.legs) activity("flight", l.day, l.from, l.to);
    for (const Rides& r : k.rides) {
      const long first = db::etl::parse_iso_day(r.first_day).value_or(0);
      for (long d = first; d < first + r.days; ++d)
        for (int i = 0; i < r.rides_a_day; ++i) activity("ride_hailing", db::etl::format_iso_day(d), r.city, r.city);
    }
    for (const Stay& s : k.stays) stay(s.city, s.in, s.out ? seed::Value(s.out) : seed::Value());
    const long monday = db::etl::parse_iso_day("2025-03-03").value_or(0);
    for (long w = 0; w < k.commuter_weeks; ++w) {
      const long mon = monday + 7 * w, thu = mon + 3;
      activity("flight", db::etl::format_iso_day(mon), "上海", "北京");
      for (long d = mon; d <= thu; ++d)
        for (int i = 0; i < 3; ++i) activity("ride_hailing", db::etl::format_iso_day(d), "北京", "北京");
      activity("flight", db::etl::format_iso_day(thu), "北京", "上海");
      stay("北京", db::etl::format_iso_day(mon), db::etl::format_iso_day(thu));
    }
    if (HasFatalFailure()) return;
    auto home = identify_home_city(c);
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, std::optional<std::string>(k.home));
  }
}

// Nights that say nothing of home: one on a sleeper that arrives after
// midnight, one of a day with rides in two cities alike, and those after a
// leg away with no way back on file. Each counted for the city the day
// ended in would hand the home to the other city.
TEST_F(HomeCityStays, NightsOnASleeperOrAfterALostWayBackCountForNoCity) {
  struct Row {
    const char* type;
    const char* day;
    const char* departs;  // nullptr: none
    const char* arrives;
    const char* from;
    const char* to;
  };
  struct NightCase {
    const char* name;
    std::vector<Row> rows;
    const char* home;
  };
  const NightCase cases[] = {
      // 上海 two nights, 北京 one: counted, the sleeper's night would tie them
      // and 北京's rides would win on mentions.
      {"a sleeper out",
       {{"ride_hailing", "2025-03-01", nullptr, nullptr, "上海", "上海"},
        {"ride_hailing", "2025-03-02", nullptr, nullptr, "上海", "上海"},
        {"train", "2025-03-03", "22:00", "07:30", "上海", "北京"},
        {"ride_hailing", "2025-03-04", nullptr, nullptr, "北京", "北京"},
        {"ride_hailing", "2025-03-04", nullptr, nullptr, "北京", "北京"},
        {"ride_hailing", "2025-03-04", nullptr, nullptr, "北京", "北京"},
        {"flight", "2025-03-05", "09:00", "11:10", "北京", "上海"}},
       "上海"},
      // 苏州's second night waits on the day of one ride in each city: not
      // known, so each city has one night and the name decides.
      {"a day of rides in two cities alike",
       {{"ride_hailing", "2025-03-01", nullptr, nullptr, "苏州", "苏州"},
        {"ride_hailing", "2025-03-02", nullptr, nullptr, "苏州", "苏州"},
        {"ride_hailing", "2025-03-03", nullptr, nullptr, "苏州", "苏州"},
        {"ride_hailing", "2025-03-03", nullptr, nullptr, "上海", "上海"},
        {"ride_hailing", "2025-03-04", nullptr, nullptr, "上海", "上海"},
        {"ride_hailing", "2025-03-05", nullptr, nullptr, "上海", "上海"}},
       "上海"},
      // Out to 深圳 by train, the way back not on file: the week after it is
      // no one's, and the rides at home keep 广州.
      {"a way back not on file",
       {{"ride_hailing", "2025-03-01", nullptr, nullptr, "广州", "广州"},
        {"train", "2025-03-02", "08:00", "08:40", "广州", "深圳"},
        {"ride_hailing", "2025-03-10", nullptr, nullptr, "广州", "广州"},
        {"ride_hailing", "2025-03-11", nullptr, nullptr, "广州", "广州"}},
       "广州"},
  };
  for (const NightCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto m = seed::open_seed_database(dir_ / fmt::format("night-{}.db", &k - cases));
    ASSERT_TRUE(m) << m.error();
    auto g = (*m)->connection().lock();
    int n = 0;
    auto text = [](const char* v) { return v ? seed::Value(v) : seed::Value(); };
    for (const Row& r : k.rows)
      ASSERT_TRUE(seed::insert_row(*g, "dwd_trip_activity",
                                   {{"activity_row_id", fmt::format("a{}", ++n)},
                                    {"activity_type", r.type},
                                    {"activity_date", r.day},
                                    {"activity_start_time", text(r.departs)},
                                    {"activity_end_time", text(r.arrives)},
                                    {"start_city", r.from},
                                    {"end_city", r.to}}));
    auto home = identify_home_city(*g);
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, std::optional<std::string>(k.home));
  }
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
