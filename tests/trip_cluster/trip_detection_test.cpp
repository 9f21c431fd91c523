// Home city, trip detection and the cluster rebuild on a worked set of
// activities in a migrated database.
#include "ai/statistics/trip_places.h"
#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/reclustering.h"
#include "ai/trip_cluster/trip_detection.h"
#include "support/command_db_fixture.h"
#include "support/trip_seed.h"

#include <gtest/gtest.h>

namespace kvr::ai::trip_cluster {
namespace {

using test::seed_activity;

TripActivity act(std::string id, std::string type, std::string date, OptText from = {}, OptText to = {},
                 OptText city = {}, OptText amount = {}, OptText start_time = {}) {
  return TripActivity{id, type, id, date, city, amount, from, to, start_time};
}

std::vector<std::string> ids(const std::vector<TripActivity>& g) {
  std::vector<std::string> out;
  for (const auto& a : g) out.push_back(a.ticket_record_id);
  return out;
}

class TripClusterTest : public test::CommandDbTest {
 protected:
  void SetUp() override {
    test::CommandDbTest::SetUp();
    capture_log();
    mail_ = test::seed_archive_mail();
  }
  // The locked shared connection for the body.
  template <class Body>
  void with_conn(Body&& body) {
    auto g = manager_->connection().lock();
    body(*g);
  }
  // The warehouse transport that makes 上海 the home city (北京 has a stay).
  void seed_shanghai_home(util::sqlite::Connection& c) {
    seed_activity(c, "w1", "flight", "2025-01-01", "上海", "北京", R"(["x1"])");
    seed_activity(c, "w2", "flight", "2025-01-03", "北京", "上海", R"(["x2"])");
    seed_activity(c, "w3", "ride_hailing", "2025-01-04", "上海", "上海", std::nullopt);
    test::seed_stay(c, "stay-bj", "北京", "2025-01-01");
  }
  std::string mail_;
};

TEST_F(TripClusterTest, HomeCityPrefersFewerStaysAndSkipsRefundedTrains) {
  with_conn([&](util::sqlite::Connection& c) {
    // No transport: no home city, even with stays.
    test::seed_stay(c, "s0", "上海", "2025-01-01");
    auto none = identify_home_city(c);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(home_city_context_line(c), "");

    // 北京: 6 mentions, 2 stays; 上海: 2 mentions, 0 stays (the s0 stay is removed).
    test::seed_exec(c, "DELETE FROM hotel_stays");
    for (int i = 0; i < 3; ++i)
      seed_activity(c, "bj" + std::to_string(i), "flight", "2025-01-0" + std::to_string(i + 1), "北京南站", "北京",
                    std::nullopt);
    seed_activity(c, "sh1", "train", "2025-02-01", "上海虹桥", "  ", R"(["t-ok"])");
    seed_activity(c, "sh2", "train", "2025-02-02", " 上海 ", std::nullopt, "not json");
    // A refunded first ticket drops the whole train activity.
    test::seed_archive_ticket(c, mail_, "t-ref", "火车票");
    test::seed_train(c, "t-ref", "上海", "杭州", "2025-02-03", std::string(" 退票 "));
    seed_activity(c, "ref", "train", "2025-02-03", "上海", "杭州", R"(["t-ref","t-other"])");
    test::seed_archive_ticket(c, mail_, "t-chg", "火车票");
    test::seed_train(c, "t-chg", "广州", "广州", "2025-02-04", std::string("改签"));
    seed_activity(c, "chg", "train", "2025-02-04", "广州", "广州", R"(["t-chg"])");
    test::seed_stay(c, "s1", "北京", "2025-01-01");
    test::seed_stay(c, "s2", "北京市", "2025-01-02");
    test::seed_stay(c, "s3", "广州", "2025-01-02");
    test::seed_stay(c, "s4", "广州", "2025-01-03");
    test::seed_stay(c, "s5", "广州", "2025-01-04");
    auto home = identify_home_city(c);
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, "上海");
    EXPECT_EQ(home_city_context_line(c),
              "【用户背景】常住地（出发/返程基准）：上海\n说明：与常住地不同的城市通常指出差目的地；从常住地出发/"
              "回到常住地的交通一般视为本地通勤。\n撰写时请用此区分「出差」与「本地出行」，城市分布与行程描述应更有"
              "代入感。\n\n");
  });
  EXPECT_NE(log_text().find("[TripCluster] No transport cities found, cannot determine home city"), std::string::npos);
  EXPECT_NE(log_text().find("[TripCluster] Identified home city: 上海 (transport_mentions=2, hotel_stay_records=0)"),
            std::string::npos)
      << log_text();
  EXPECT_NE(load_home_city_context_line().find("：上海\n"), std::string::npos);
}

TEST_F(TripClusterTest, DetectsRoundTripsFillsLeftoversAndChecksClosure) {
  with_conn([&](util::sqlite::Connection& c) {
    seed_shanghai_home(c);
    test::seed_archive_ticket(c, mail_, "t-ref", "火车票");
    test::seed_train(c, "t-ref", "北京", "天津", "2025-03-06", std::string("差额退票"));
    const std::vector<TripActivity> input = {
        act("f1", "机票", "2025-03-05", "上海", "北京"),
        act("h1", "酒店发票", "2025-03-06", {}, {}, "北京"),
        act("t-ref", "火车票", "2025-03-06", "北京", "天津"),
        act("f2", "机票", "2025-03-08", "北京", "上海"),
        act("d1", "餐饮发票", "2025-03-10"),
        act("d2", "餐饮发票", "2025-03-12"),
        act("f3", "机票", "2025-03-20", "上海", "广州"),
        act("f1", "机票", "2025-03-21", "广州", "深圳"),  // shares an id inside a trip: no group
        act("f4", "机票", "2025-03-22", "广州", "上海"),
        act("t5", "火车票", "2025-03-25", "北京", "天津"),
        act("t6", " 火车票 ", "2025-04-10", "杭州", std::nullopt),
    };
    auto r = detect_trips(c, input);
    EXPECT_EQ(r.home_city, "上海");
    // The meals d1 and d2 name no place and lie on no group's days; t6 (its
    // type, untrimmed, reads as no train) makes a group but no trip.
    ASSERT_EQ(r.trips.size(), 2u);
    EXPECT_EQ(ids(r.trips[0]), (std::vector<std::string>{"f1", "h1", "f2"}));
    EXPECT_EQ(ids(r.trips[1]), (std::vector<std::string>{"f3", "f1", "f4"}));
  });
  const std::string log = log_text();
  for (const char* line : {"[TripCluster] 识别到住宿地: 上海", "[TripCluster] 检测到差旅开始: 上海 -> 北京",
                           "[TripCluster] 检测到差旅结束: 北京 -> 上海",
                           "[TripCluster] 差旅周期未覆盖 4 条活动，使用 3 日邻域补簇",
                           "[TripCluster] 跳过无行程簇: 1 张票, 日期 2025-04-10 ~ 2025-04-10",
                           "[TripCluster] 跳过未闭环簇: 1 张票, 日期 2025-03-25 ~ 2025-03-25"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(TripClusterTest, OpenTripIsDiscardedAndTheTwoDayRuleTakesOver) {
  with_conn([&](util::sqlite::Connection& c) {
    seed_shanghai_home(c);
    auto r = detect_trips(c, {act("a", "机票", "2025-03-01", "上海", "北京"),
                              act("b", "火车票", "2025-03-02", "北京", "广州")});
    // The fallback group {a, b} ends in 广州, not at home: dropped.
    EXPECT_TRUE(r.trips.empty());
    // A leftover that comes home from elsewhere passes.
    r = detect_trips(c, {act("x1", "机票", "2025-03-01", "上海", "北京"),
                         act("x2", "机票", "2025-03-03", "北京", "上海"),
                         act("c", "火车票", "2025-03-09", "杭州", "上海")});
    ASSERT_EQ(r.trips.size(), 2u);
    EXPECT_EQ(ids(r.trips[1]), (std::vector<std::string>{"c"}));
  });
  const std::string log = log_text();
  EXPECT_NE(log.find("[TripCluster] 丢弃未回城在途簇: 2 张票"), std::string::npos) << log;
  EXPECT_NE(log.find("[TripCluster] 未识别到完整的往返周期，回退到原算法"), std::string::npos);
  EXPECT_NE(log.find("[TripCluster] 跳过未闭环簇: 2 张票, 日期 2025-03-01 ~ 2025-03-02"), std::string::npos);
  EXPECT_NE(log.find("[TripCluster] 闭环校验：末程回城 上海（首程 杭州 非住宿地），按在途续接出差放行"),
            std::string::npos);
}

// Groups left over beside a round trip: one whose every activity happens at
// home is no trip, nor one with no leg, no ride between two cities and no
// stay; a stay, named after a city or not, or a hotel invoice no stay lists
// dated on its days or the day after, still makes its group one.
TEST_F(TripClusterTest, LeftoverGroupsAtHomeAreNoTrips) {
  struct Case {
    const char* name;
    std::vector<TripActivity> leftovers;
    bool trip;
    std::vector<InvoicedNight> nights = {};
  };
  const TripActivity commute = act("r", "网约车行程单", "2025-03-20", "上海", "上海", "上海");
  const TripActivity hz_meal = act("d", "餐饮发票", "2025-03-21", "杭州", "杭州", "杭州");
  const std::vector<Case> cases = {
      {"a commute ride", {commute}, false},
      {"a ride and a meal at home", {commute, act("d", "餐饮发票", "2025-03-21", {}, {}, "上海市")}, false},
      // What names no place joins a group away on its days, and a stay at home none: neither makes one.
      {"a stay that named no city", {act("h", "hotel_stay", "2025-03-20"), commute}, false},
      {"a stay at home", {act("h", "hotel_stay", "2025-03-20", "上海", "上海", "上海"), commute}, false},
      {"a stay that named no city beside a meal away", {act("h", "hotel_stay", "2025-03-21"), hz_meal}, true},
      // No leg, no ride between two cities, no stay: nothing says the traveller went anywhere.
      {"a ride elsewhere", {commute, act("r2", "网约车行程单", "2025-03-21", "杭州", "杭州", "杭州")}, false},
      {"a meal elsewhere", {hz_meal}, false},
      {"a meal naming no city", {act("d", "餐饮发票", "2025-03-21", "", "", "")}, false},
      {"a ride home from another city", {act("r2", "网约车行程单", "2025-03-21", "苏州", "上海")}, true},
      // A hotel invoice no stay lists is a night in its hotel's city.
      {"a meal and an invoiced night there", {hz_meal}, true, {{"2025-03-21", "杭州"}}},
      {"a meal and an invoiced night the day after", {hz_meal}, true, {{"2025-03-22", "杭州市"}}},
      {"a meal and an invoiced night two days after", {hz_meal}, false, {{"2025-03-23", "杭州"}}},
      {"a meal and an invoiced night the day before", {hz_meal}, false, {{"2025-03-20", "杭州"}}},
      {"a meal and an invoiced night in another city", {hz_meal}, false, {{"2025-03-21", "苏州"}}},
  };
  with_conn([&](util::sqlite::Connection& c) { seed_shanghai_home(c); });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    with_conn([&](util::sqlite::Connection& c) {
      std::vector<TripActivity> input = {act("f1", "机票", "2025-03-01", "上海", "北京"),
                                         act("f2", "机票", "2025-03-03", "北京", "上海")};
      input.insert(input.end(), k.leftovers.begin(), k.leftovers.end());
      auto r = detect_trips(c, input, k.nights);
      ASSERT_EQ(r.trips.size(), k.trip ? 2u : 1u);
      EXPECT_EQ(ids(r.trips[0]), (std::vector<std::string>{"f1", "f2"}));
    });
  }
  EXPECT_NE(log_text().find("[TripCluster] 跳过无行程簇: 1 张票, 日期 2025-03-21 ~ 2025-03-21"), std::string::npos)
      << log_text();
}

// What the walk left groups by activities away: a ride, meal or stay at
// home never joins or bridges a group, and a day at home (a ride at home and
// nothing away) parts two; the ride to a leg's airport at home joins on the
// leg's day. A round trip 03-01..03-03, then a night in 杭州 by car on 03-20.
TEST_F(TripClusterTest, LeftoverGroupsAreMadeOfActivitiesAway) {
  using Trips = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<TripActivity> after;
    Trips trips;
  };
  auto home_ride = [](const char* id, const char* day) {
    return act(id, "网约车行程单", day, "上海", "上海", "上海", {}, "08:30");
  };
  const std::vector<Case> cases = {
      {"rides at home around it", {home_ride("r19", "2025-03-19"), home_ride("r21", "2025-03-21")}, {{"n"}}},
      {"a meal at home the next day", {act("m", "餐饮发票", "2025-03-21", "上海", "上海", "上海")}, {{"n"}}},
      {"a meal in 杭州 two days on", {act("m", "餐饮发票", "2025-03-22", "杭州", "杭州", "杭州")}, {{"n", "m"}}},
      // The day of check-out is one away still.
      {"a meal in 杭州 three days on, a day at home between",
       {home_ride("r21", "2025-03-21"), home_ride("r22", "2025-03-22"),
        act("m", "餐饮发票", "2025-03-23", "杭州", "杭州", "杭州")},
       {{"n"}}},
      {"a meal in 杭州 three days on", {home_ride("r21", "2025-03-21"), act("m", "餐饮发票", "2025-03-23", "杭州", "杭州", "杭州")},
       {{"n", "m"}}},
      {"a stay at home the next day", {act("s", "hotel_stay", "2025-03-21", "上海", "上海", "上海")}, {{"n"}}},
      {"a flight home two days on, the ride from the airport",
       [&] {
         TripActivity ride = act("r", "网约车行程单", "2025-03-22", "上海", "上海", "上海", {}, "20:00");
         ride.start_place = "上海虹桥国际机场T2航站楼";
         return std::vector<TripActivity>{act("f", "机票", "2025-03-22", "杭州", "上海", {}, {}, "18:00"), ride,
                                          home_ride("r23", "2025-03-23")};
       }(),
       {{"n", "f", "r"}}},
  };
  with_conn([&](util::sqlite::Connection& c) { seed_shanghai_home(c); });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    with_conn([&](util::sqlite::Connection& c) {
      std::vector<TripActivity> input = {act("f1", "机票", "2025-03-01", "上海", "北京"),
                                         act("f2", "机票", "2025-03-03", "北京", "上海"),
                                         act("n", "hotel_stay", "2025-03-20", "杭州", "杭州", "杭州")};
      input.insert(input.end(), k.after.begin(), k.after.end());
      std::stable_sort(input.begin(), input.end(), [](const auto& x, const auto& y) { return x.date < y.date; });
      auto r = detect_trips(c, input);
      Trips found;
      for (std::size_t t = 1; t < r.trips.size(); ++t) found.push_back(ids(r.trips[t]));
      ASSERT_FALSE(r.trips.empty());
      EXPECT_EQ(ids(r.trips[0]), (std::vector<std::string>{"f1", "f2"}));
      EXPECT_EQ(found, k.trips);
    });
  }
}

// A ride whose addresses gave no city (the warehouse writes its cities
// empty) opens no trip: it joins the first trip whose days, ends included,
// hold its date, or stays out. Two round trips from 上海 (03-01..03-03 and
// 03-10..03-12) and a night in 杭州 on 03-20 (by car) that makes a trip of its own.
TEST_F(TripClusterTest, RidesWithoutACityJoinTheTripOfTheirDayOrNone) {
  using Trips = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    const char* date;
    bool first_of_day;  // before the day's other activities, else after them
    Trips trips;
  };
  const std::vector<Case> cases = {
      // Placed after its day's activities: nothing orders it among them.
      {"the first day, before the flight out", "2025-03-01", true, {{"f1", "r", "f2"}, {"f3", "f4"}, {"d"}}},
      {"a day inside", "2025-03-02", false, {{"f1", "r", "f2"}, {"f3", "f4"}, {"d"}}},
      {"the last day, after the flight home", "2025-03-03", false, {{"f1", "f2", "r"}, {"f3", "f4"}, {"d"}}},
      {"between two trips", "2025-03-05", false, {{"f1", "f2"}, {"f3", "f4"}, {"d"}}},
      {"the second trip's last day", "2025-03-12", false, {{"f1", "f2"}, {"f3", "f4", "r"}, {"d"}}},
      {"the day of a trip of leftovers", "2025-03-20", true, {{"f1", "f2"}, {"f3", "f4"}, {"d", "r"}}},
      {"the day after every trip", "2025-03-21", false, {{"f1", "f2"}, {"f3", "f4"}, {"d"}}},
  };
  with_conn([&](util::sqlite::Connection& c) { seed_shanghai_home(c); });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    with_conn([&](util::sqlite::Connection& c) {
      std::vector<TripActivity> input = {act("f1", "机票", "2025-03-01", "上海", "北京"),
                                         act("f2", "机票", "2025-03-03", "北京", "上海"),
                                         act("f3", "机票", "2025-03-10", "上海", "广州"),
                                         act("f4", "机票", "2025-03-12", "广州", "上海"),
                                         act("d", "hotel_stay", "2025-03-20", "杭州", "杭州", "杭州")};
      const std::string day = k.date;
      auto at = std::find_if(input.begin(), input.end(),
                             [&](const auto& a) { return k.first_of_day ? a.date >= day : a.date > day; });
      input.insert(at, act("r", "网约车行程单", day, "", "", ""));
      auto r = detect_trips(c, input);
      Trips found;
      for (const auto& t : r.trips) found.push_back(ids(t));
      EXPECT_EQ(found, k.trips);
    });
  }
}

// Meals and rides without a time on the days round trips hold: 北京
// 03-01..03-03 (back 09:00), 广州 03-03..03-05 (out 15:00), a night in 杭州
// by car on 03-20. Each case adds one untimed activity after its day's others, where
// the producers' order leaves it.
TEST_F(TripClusterTest, UntimedMealsAndRidesGoToTheTripOfTheirDay) {
  using Trips = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    TripActivity extra;
    Trips trips;
  };
  const Trips apart = {{"f1", "f2"}, {"f3", "f4"}, {"d"}};
  const std::vector<Case> cases = {
      {"a 北京 meal on the shared day", act("x", "餐饮发票", "2025-03-03", "北京", "北京", "北京"),
       {{"f1", "f2", "x"}, {"f3", "f4"}, {"d"}}},
      {"a 广州 ride on the shared day", act("x", "网约车行程单", "2025-03-03", "广州", "广州", "广州"),
       {{"f1", "f2"}, {"f3", "x", "f4"}, {"d"}}},
      {"a meal naming no city on the shared day", act("x", "餐饮发票", "2025-03-03", "", "", ""),
       {{"f1", "f2"}, {"f3", "x", "f4"}, {"d"}}},
      {"a home meal on the shared day", act("x", "餐饮发票", "2025-03-03", "上海", "上海", "上海"), apart},
      {"a home meal on the first day", act("x", "餐饮发票", "2025-03-01", "上海", "上海", "上海"), apart},
      {"a ride at home on the first day", act("x", "网约车行程单", "2025-03-01", "上海", "上海", "上海"),
       {{"f1", "x", "f2"}, {"f3", "f4"}, {"d"}}},
      {"a 广州 meal on the day home", act("x", "餐饮发票", "2025-03-05", "广州", "广州", "广州"),
       {{"f1", "f2"}, {"f3", "f4", "x"}, {"d"}}},
      {"a meal naming no city on the first day", act("x", "餐饮发票", "2025-03-01", "", "", ""),
       {{"f1", "x", "f2"}, {"f3", "f4"}, {"d"}}},
      {"a 深圳 meal on the day home: no trip of its own", act("x", "餐饮发票", "2025-03-05", "深圳", "深圳", "深圳"),
       apart},
      {"a home meal on the day home", act("x", "餐饮发票", "2025-03-05", "上海", "上海", "上海"), apart},
      // Alone, with no leg, no ride between two cities and no stay: no trip.
      {"a 深圳 meal the day after", act("x", "餐饮发票", "2025-03-06", "深圳", "深圳", "深圳"), apart},
      {"a timed 广州 ride after the flight home", act("x", "网约车行程单", "2025-03-05", "广州", "广州", "广州", {}, "21:00"),
       apart},
  };
  with_conn([&](util::sqlite::Connection& c) { seed_shanghai_home(c); });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    with_conn([&](util::sqlite::Connection& c) {
      std::vector<TripActivity> input = {act("f1", "机票", "2025-03-01", "上海", "北京", {}, {}, "08:00"),
                                         act("f2", "机票", "2025-03-03", "北京", "上海", {}, {}, "09:00"),
                                         act("f3", "机票", "2025-03-03", "上海", "广州", {}, {}, "15:00"),
                                         act("f4", "机票", "2025-03-05", "广州", "上海", {}, {}, "19:00"),
                                         act("d", "hotel_stay", "2025-03-20", "杭州", "杭州", "杭州")};
      const std::string day = k.extra.date;
      input.insert(std::find_if(input.begin(), input.end(), [&](const auto& a) { return a.date > day; }), k.extra);
      auto r = detect_trips(c, input);
      Trips found;
      for (const auto& t : r.trips) found.push_back(ids(t));
      EXPECT_EQ(found, k.trips);
    });
  }
}

// At home on a trip's first and last day only the ride to the station or
// airport of the journey out and the one from the station or airport of the
// journey back belong to the trip: an airport for a flight, a railway station
// for a train, the one the leg names where both name which; a ride to the
// metro, the office or the other kind of place says where it went, one
// nobody wrote down nothing against it. 上海 -> 北京 03-01 08:00 and back
// 03-03 19:00; one ride at home before the journey out, one after the
// journey back, from the same place.
TEST_F(TripClusterTest, OnlyTheRideToOrFromTheLegsStationOrAirportJoinsAtHome) {
  struct Case {
    const char* name;
    const char* type;
    OptText leg_place;  // the leg's place at home, out and back
    OptText place;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"the airport of a flight", "机票", {}, "上海虹桥国际机场T2航站楼", true},
      {"the airport a flight names", "机票", "上海浦东", "浦东机场T2", true},
      {"another airport than the flight's", "机票", "上海浦东", "上海虹桥国际机场T2航站楼", false},
      {"the airport a flight names by its code", "机票", "PVG", "上海浦东国际机场T2", true},
      {"another airport than the flight's code", "机票", "PVG", "上海虹桥国际机场T2航站楼", false},
      {"a station for a flight", "机票", {}, "上海虹桥站", false},
      {"the station of a train", "火车票", "上海虹桥", "上海虹桥站", true},
      {"the station a train names, written otherwise", "火车票", "上海虹桥", "闵行区申贵路1500号虹桥火车站", true},
      {"another station than the train's", "火车票", "上海虹桥", "上海南站", false},
      {"the main station for another", "火车票", "上海虹桥", "上海站", false},
      {"an airport for a train", "火车票", "上海虹桥", "上海虹桥国际机场T2航站楼", false},
      {"a place nobody wrote", "机票", {}, std::nullopt, true},
      {"the metro", "火车票", "上海虹桥", "上海市闵行区莘庄地铁站", false},
      {"the office", "机票", {}, "上海市浦东新区世纪大道100号", false},
  };
  with_conn([&](util::sqlite::Connection& c) { seed_shanghai_home(c); });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    with_conn([&](util::sqlite::Connection& c) {
      TripActivity to = act("to", "网约车行程单", "2025-03-01", "上海", "上海", "上海", {}, "06:30");
      to.start_place = "上海市徐汇区漕溪北路88号";
      to.end_place = k.place;
      TripActivity from = act("from", "网约车行程单", "2025-03-03", "上海", "上海", "上海", {}, "21:30");
      from.start_place = k.place;
      from.end_place = "上海市徐汇区漕溪北路88号";
      TripActivity out = act("f1", k.type, "2025-03-01", "上海", "北京", {}, {}, "08:00");
      out.start_place = k.leg_place;
      TripActivity back = act("f2", k.type, "2025-03-03", "北京", "上海", {}, {}, "19:00");
      back.end_place = k.leg_place;
      auto r = detect_trips(c, {to, out, back, from});
      ASSERT_EQ(r.trips.size(), 1u);
      EXPECT_EQ(ids(r.trips[0]), k.joins ? (std::vector<std::string>{"to", "f1", "f2", "from"})
                                         : (std::vector<std::string>{"f1", "f2"}));
    });
  }
}

// A trip with no way back ends when the traveller is seen at home again: on
// its last day away, before a day with a ride at home and nothing away, or
// before a journey out of home; it is kept. 上海 -> 成都 10-06 and a night
// there on 10-06 and 10-07.
TEST_F(TripClusterTest, ATripWithNoWayBackEndsWhenTheTravellerIsHomeAgain) {
  using Trips = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<TripActivity> after;
    Trips trips;
  };
  const TripActivity home_ride = act("home", "网约车行程单", "2025-10-09", "上海", "上海", "上海", {}, "21:00");
  const std::vector<Case> cases = {
      {"a ride at home", {home_ride}, {{"out", "n1", "n2"}}},
      {"a ride in 成都 that morning, at home that evening",
       {act("cd", "网约车行程单", "2025-10-09", "成都", "成都", "成都", {}, "08:00"), home_ride},
       {{"out", "n1", "n2", "cd"}}},
      // A meal in 成都 makes its day one away: the trip ends on it, before the day at home after it.
      {"a 成都 meal on a day with a ride at home",
       {act("meal", "餐饮发票", "2025-10-09", "成都", "成都", "成都"), home_ride,
        act("home2", "网约车行程单", "2025-10-10", "上海", "上海", "上海", {}, "08:00")},
       {{"out", "n1", "n2", "meal"}}},
      // A ride at home dated inside the trip (billed later, or a family member's) ends nothing.
      {"a ride at home, then one in 成都 on the day of check-out",
       {act("home", "网约车行程单", "2025-10-08", "上海", "上海", "上海", {}, "08:00"),
        act("cd", "网约车行程单", "2025-10-08", "成都", "成都", "成都", {}, "10:00"),
        act("home2", "网约车行程单", "2025-10-10", "上海", "上海", "上海", {}, "08:00")},
       {{"out", "n1", "n2", "cd"}}},
      {"a flight out a week later",
       {act("bj", "机票", "2025-10-13", "上海", "北京", {}, {}, "08:00"),
        act("bj2", "机票", "2025-10-15", "北京", "上海", {}, {}, "19:00")},
       {{"out", "n1", "n2"}, {"bj", "bj2"}}},
  };
  with_conn([&](util::sqlite::Connection& c) { seed_shanghai_home(c); });
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    with_conn([&](util::sqlite::Connection& c) {
      std::vector<TripActivity> input = {act("out", "机票", "2025-10-06", "上海", "成都", {}, {}, "09:00"),
                                         act("n1", "hotel_stay", "2025-10-06", "成都", "成都", "成都"),
                                         act("n2", "hotel_stay", "2025-10-07", "成都", "成都", "成都")};
      input.insert(input.end(), k.after.begin(), k.after.end());
      auto r = detect_trips(c, input);
      Trips found;
      for (const auto& t : r.trips) found.push_back(ids(t));
      EXPECT_EQ(found, k.trips);
    });
  }
}

// A ride whose addresses gave no city, on the day one trip ends and the next
// starts, goes to the trip starting that day.
TEST_F(TripClusterTest, ARideWithoutACityOnASharedDayGoesToTheTripStartingThatDay) {
  with_conn([&](util::sqlite::Connection& c) {
    seed_shanghai_home(c);
    auto r = detect_trips(c, {act("f1", "机票", "2025-03-01", "上海", "北京", {}, {}, "08:00"),
                              act("f2", "机票", "2025-03-03", "北京", "上海", {}, {}, "09:00"),
                              act("f3", "机票", "2025-03-03", "上海", "广州", {}, {}, "15:00"),
                              act("r", "网约车行程单", "2025-03-03", "", "", ""),
                              act("f4", "机票", "2025-03-05", "广州", "上海", {}, {}, "19:00")});
    ASSERT_EQ(r.trips.size(), 2u);
    EXPECT_EQ(ids(r.trips[0]), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(ids(r.trips[1]), (std::vector<std::string>{"f3", "r", "f4"}));
  });
}

// The archive tickets' own departure times order one day: the evening flight
// home comes after the morning train out although it was archived first.
TEST_F(TripClusterTest, ArchiveTicketsOfOneDayFollowTheirDepartureTimes) {
  with_conn([&](util::sqlite::Connection& c) {
    seed_shanghai_home(c);
    test::seed_archive_ticket(c, mail_, "back", "机票");
    test::seed_flight(c, "back", "杭州萧山", "上海虹桥", "2025-03-10", "620.00");
    test::seed_archive_ticket(c, mail_, "out", "火车票");
    test::seed_train(c, "out", "上海虹桥站", "杭州东站", "2025-03-10");
    test::seed_exec(c, "UPDATE flight_tickets SET departure_time = '20:05' WHERE ticket_record_id = 'back'");
    test::seed_exec(c, "UPDATE train_tickets SET departure_time = '0810' WHERE ticket_record_id = 'out'");
    auto s = cluster_all_tickets(c);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->total_clusters, 1u);
  });
  EXPECT_EQ(text("SELECT cluster_name || '|' || total_tickets FROM trip_clusters WHERE deleted_at IS NULL"),
            "3月杭州出差|2");
}

// Flights an agency invoice stored with airport codes for places and a day
// and month for a date still make their trip on the archive path: the codes
// give their cities, the invoice's date the year.
TEST_F(TripClusterTest, ArchiveFlightsStoredWithAirportCodesMakeTheirTrip) {
  with_conn([&](util::sqlite::Connection& c) {
    seed_shanghai_home(c);
    test::seed_archive_ticket(c, mail_, "out", "机票");
    test::seed_flight(c, "out", "SHA", "CAN", "2025-04-15", "900.00");
    test::seed_archive_ticket(c, mail_, "back", "机票");
    test::seed_flight(c, "back", "CAN", "PVG", "2025-04-17", "880.00");
    // The day and month alone, as the invoice of 2025-04-18 prints it.
    test::seed_exec(c, "UPDATE flight_tickets SET departure_date = '17APR', invoice_date = '2025-04-18' "
                       "WHERE ticket_record_id = 'back'");
    // A day trip before it: the nights at home up to the flight out.
    test::seed_archive_ticket(c, mail_, "hz-out", "火车票");
    test::seed_train(c, "hz-out", "上海虹桥", "杭州东", "2025-04-01");
    test::seed_archive_ticket(c, mail_, "hz-back", "火车票");
    test::seed_train(c, "hz-back", "杭州东", "上海虹桥", "2025-04-01");
    auto s = cluster_all_tickets(c);
    ASSERT_TRUE(s) << s.error();
  });
  EXPECT_EQ(text("SELECT cluster_name || '|' || total_tickets FROM trip_clusters WHERE deleted_at IS NULL AND "
                 "start_date = '2025-04-15'"),
            "4月广州出差|2");
}

// The order detection walks: by date, then by the departure time where the
// document gives one; untimed activities keep the places they held.
TEST(TripActivityOrder, DateThenTimeOfDayUntimedStayInPlace) {
  struct Case {
    const char* name;
    std::vector<TripActivity> input;
    std::vector<std::string> order;
  };
  auto timed = [](std::string id, std::string date, OptText time) {
    return act(id, "x", date, {}, {}, {}, {}, std::move(time));
  };
  const std::vector<Case> cases = {
      {"the ride before the flight",
       {timed("flight", "2025-03-10", "08:30"), timed("ride", "2025-03-10", "06:50")},
       {"ride", "flight"}},
      {"dates before times",
       {timed("late", "2025-03-11", "06:00"), timed("early", "2025-03-10", "23:00")},
       {"early", "late"}},
      {"untimed ones keep their places",
       {timed("flight", "2025-03-12", {}), timed("home", "2025-03-12", "11:20"), timed("night", "2025-03-12", {}),
        timed("airport", "2025-03-12", "06:10")},
       {"flight", "airport", "night", "home"}},
      {"the time forms the refresh writes",
       {timed("a", "2025-03-10", "09:30:00"), timed("b", "2025-03-10", "0915"), timed("c", "2025-03-10", " 9:00 ")},
       {"c", "b", "a"}},
      {"equal times keep their order",
       {timed("a", "2025-03-10", "08:30"), timed("b", "2025-03-10", "0830")},
       {"a", "b"}},
      {"unreadable times are none",
       {timed("a", "2025-03-10", "25:00"), timed("b", "2025-03-10", "07:00"), timed("c", "2025-03-10", "2025-03-10"),
        timed("d", "2025-03-10", "")},
       {"a", "b", "c", "d"}},
  };
  for (auto k : cases) {
    SCOPED_TRACE(k.name);
    order_activities(k.input);
    EXPECT_EQ(ids(k.input), k.order);
  }
}

// A flight or train without a time goes after its day's activities in the
// city it leaves and before those in the city it reaches; with nothing to
// tell by, it keeps its place.
TEST(TripActivityOrder, AnUntimedJourneyGoesBetweenTheCitiesItJoins) {
  struct Case {
    const char* name;
    std::vector<TripActivity> input;
    std::vector<std::string> order;
  };
  const std::string day = "2025-05-19";
  auto leg = [&](std::string id, std::string type, std::string from, std::string to, OptText time = {}) {
    return act(id, type, day, from, to, to, {}, std::move(time));
  };
  auto ride = [&](std::string id, OptText from, OptText to, std::string time) {
    return act(id, "网约车行程单", day, from, to, to ? to : from, {}, time);
  };
  auto night = [&](std::string id, std::string city) { return act(id, "hotel_stay", day, {}, {}, city); };
  const std::vector<Case> cases = {
      {"the ride to the airport before it, the night after it",
       {leg("out", "机票", "上海", "厦门"), ride("to-airport", "上海", "上海", "17:30"), night("night", "厦门")},
       {"to-airport", "out", "night"}},
      {"a ride where it leaves before it, the ride home after it",
       {leg("back", "flight", "厦门", "上海"), ride("in-xiamen", "厦门", "厦门", "10:00"),
        ride("home", "上海", "上海", "21:00")},
       {"in-xiamen", "back", "home"}},
      {"by train",
       {leg("out", "火车票", "上海", "厦门"), ride("to-station", "上海", "上海", "17:30")},
       {"to-station", "out"}},
      {"out and back on one day",
       {leg("out", "机票", "上海", "杭州"), leg("back", "机票", "杭州", "上海"), ride("r07", "上海", "上海", "07:00"),
        ride("r12", "杭州", "杭州", "12:00"), ride("r20", "上海", "上海", "20:00")},
       {"r07", "out", "r12", "back", "r20"}},
      {"out and back around a night and a meal, as the refresh writes them",
       {leg("out", "flight", "上海", "北京"), night("night", "北京"), act("meal", "dining", day, "北京", "北京", "北京"),
        leg("back", "flight", "北京", "上海")},
       {"out", "night", "meal", "back"}},
      {"before a timed connection from where it lands",
       {leg("on", "机票", "北京", "天津", "08:00"), leg("out", "机票", "上海", "北京")},
       {"out", "on"}},
      {"nothing to tell by",
       {ride("a", {}, {}, "09:00"), leg("out", "机票", "上海", "广州"), ride("b", {}, {}, "10:00")},
       {"a", "out", "b"}},
      {"the ride of another city",
       {leg("out", "机票", "上海", "广州"), ride("elsewhere", "苏州", "苏州", "09:00")},
       {"out", "elsewhere"}},
  };
  for (auto k : cases) {
    SCOPED_TRACE(k.name);
    order_activities(k.input);
    EXPECT_EQ(ids(k.input), k.order);
  }
}

TEST_F(TripClusterTest, WithoutHomeCityGroupsByTwoDaysAndNeedsSameEnds) {
  with_conn([&](util::sqlite::Connection& c) {
    auto r = detect_trips(c, {act("a", "机票", "2025-03-01", "上海", "北京"),
                              act("b", "机票", "2025-03-03", "北京", "上海"),
                              act("c", "机票", "2025-03-06", "上海", "北京")});
    ASSERT_EQ(r.trips.size(), 1u);
    EXPECT_EQ(ids(r.trips[0]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.home_city, std::nullopt);
  });
  EXPECT_NE(log_text().find("[TripCluster] 无法识别住宿地，回退到原算法"), std::string::npos);
}

TEST(TripDateGaps, WindowAndReadableDates) {
  auto groups = cluster_by_date_gaps({act("a", "x", "2024-02-28"), act("b", "x", "2024/03/01"),
                                      act("c", "x", "2024-03-04"), act("d", "x", "2024.03.05"),
                                      act("e", "x", "2024-03-05")},
                                     2);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"a", "b"}));  // leap day between: 2 days
  EXPECT_EQ(ids(groups[1]), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids(groups[2]), (std::vector<std::string>{"d"}));  // dots are not readable
  EXPECT_EQ(ids(groups[3]), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(cluster_by_date_gaps({}, 2).empty());
  EXPECT_EQ(statistics::date_parts_to_day_number("2024", "03", "01") -
                statistics::date_parts_to_day_number("2024", "02", "28"),
            2);
}

TEST_F(TripClusterTest, RebuildStoresNamedClustersWithLinksAndAttachesStays) {
  with_conn([&](util::sqlite::Connection& c) {
    for (const char* id : {"f1", "h1", "f2", "d1", "old"}) test::seed_archive_ticket(c, mail_, id, "机票");
    // An earlier live cluster and its links go away.
    test::seed_exec(c, "INSERT INTO trip_clusters (cluster_id, cluster_name, start_date, end_date) "
                       "VALUES ('old-c', 'x', '2024-01-01', '2024-01-02')");
    test::seed_exec(c, "INSERT INTO cluster_tickets VALUES ('old-c', 'old', '2024-01-01')");
    // Warehouse rows: the flights' activity, a stay in 北京 in range, one in 上海, one outside.
    seed_activity(c, "wf1", "flight", "2025-03-05", "上海", "北京", R"(["f1"])");
    seed_activity(c, "hs-bj", "hotel_stay", "2025-03-06", "北京", "北京", std::nullopt);
    seed_activity(c, "hs-sh", "hotel_stay", "2025-03-06", "上海", "上海", std::nullopt);
    seed_activity(c, "hs-late", "hotel_stay", "2025-04-01", "北京", "北京", std::nullopt);
    test::seed_exec(c, "INSERT INTO dwd_ticket_fact (dwd_row_id, ticket_record_id, line_type, source_table, "
                       "source_id, origin_city, dest_city, biz_start_date, amount) VALUES "
                       "('x1','f1','flight','flight_tickets','1','上海','北京','2025-03-05',12.5),"
                       "('x2','f2','flight','flight_tickets','2','北京','上海','2025-03-08',1200)");

    std::vector<DetectedTrip> trips = {
        {act("f1", "机票", "2025-03-05", "上海", "北京", {}, "12.50"), act("h1", "酒店发票", "2025-03-06", {}, {}, "北京", "30"),
         act("f2", "机票", "2025-03-08", "北京", "上海", {}, "1,200.00")},
        {act("d1", "餐饮发票", "2025-3-5"), act("ghost", "餐饮发票", "2025-03-06")},
    };
    auto r = rebuild_trip_clusters(c, std::string("上海"), trips);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(r->clusters_created, 2u);
    EXPECT_EQ(r->tickets_clustered, 5u);
  });
  EXPECT_EQ(text("SELECT deleted_at IS NOT NULL FROM trip_clusters WHERE cluster_id='old-c'"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets WHERE cluster_id='old-c'"), 0);
  const std::string bj = *text("SELECT cluster_id FROM trip_clusters WHERE cluster_name='3月北京出差'");
  EXPECT_EQ(bj.size(), 36u);
  // The total is the warehouse's: the flights' fact lines (the hotel invoice
  // has neither a line nor a stay there); a trip the warehouse does not know
  // keeps the sum of its activities.
  EXPECT_EQ(text("SELECT city_name || '|' || total_tickets || '|' || total_amount || '|' || start_date || '|' || "
                 "end_date FROM trip_clusters WHERE cluster_id='" + bj + "'"),
            "北京|3|1212.50|2025-03-05|2025-03-08");
  EXPECT_EQ(count("SELECT COUNT(*) FROM trip_clusters WHERE cluster_name='1月未知城市出差' AND city_name IS NULL "
                  "AND deleted_at IS NULL AND total_amount = '0.00'"),
            1);
  // The warehouse links carry the cluster's own dates and city.
  EXPECT_EQ(count("SELECT COUNT(*) FROM dwd_cluster_ticket WHERE cluster_id='" + bj +
                  "' AND cluster_start_date='2025-03-05' AND cluster_end_date='2025-03-08' AND cluster_city='北京'"),
            3);
  // The ghost ticket has no archive row: no links, yet counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets WHERE ticket_record_id='ghost'"), 0);
  EXPECT_EQ(text("SELECT cluster_id FROM dwd_trip_activity WHERE activity_row_id='wf1'"), bj);
  EXPECT_EQ(text("SELECT cluster_id FROM dwd_trip_activity WHERE activity_row_id='hs-bj'"), bj);
  EXPECT_EQ(text("SELECT cluster_id FROM dwd_trip_activity WHERE activity_row_id='hs-sh'"), std::nullopt);
  EXPECT_EQ(text("SELECT cluster_id FROM dwd_trip_activity WHERE activity_row_id='hs-late'"), std::nullopt);
}

// A stay that named no city with rides in one city: the rides' city is where
// the traveller went unless it is home.
TEST_F(TripClusterTest, StayWithoutCityAndRidesIsNamedAfterTheRidesCityUnlessHome) {
  struct Case {
    std::optional<std::string> home;
    std::string name_and_city;
  };
  const std::vector<Case> cases = {
      {"上海", "3月北京出差 北京"}, {std::nullopt, "3月北京出差 北京"}, {"北京", "3月未知城市出差 NULL"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.home.value_or("no home"));
    with_conn([&](util::sqlite::Connection& c) {
      const std::vector<DetectedTrip> trips = {
          {act("hs", "hotel_stay", "2025-03-06"), act("r1", "网约车行程单", "2025-03-06", "北京", "北京", "北京"),
           act("r2", "网约车行程单", "2025-03-07", "北京", "北京", "北京")}};
      auto r = rebuild_trip_clusters(c, k.home, trips);
      ASSERT_TRUE(r) << r.error();
    });
    EXPECT_EQ(text("SELECT cluster_name || ' ' || COALESCE(city_name, 'NULL') FROM trip_clusters WHERE deleted_at IS "
                   "NULL"),
              k.name_and_city);
  }
}

TEST(TripClusterNames, MonthTextAndTotal) {
  EXPECT_EQ(cluster_month_text("2025-03-05"), "3月");
  EXPECT_EQ(cluster_month_text("2025-12-05"), "12月");
  EXPECT_EQ(cluster_month_text("2025-3-5"), "1月");
  EXPECT_EQ(cluster_month_text("2025-00-05"), "");
  EXPECT_EQ(cluster_month_text("2025-13-05"), "1月");
  EXPECT_EQ(cluster_month_text("2025"), "1月");
  EXPECT_EQ(cluster_total_amount({}), "0.00");
}

TEST_F(TripClusterTest, WarehouseReclusteringReadsRowsAndRollsBackAFailure) {
  with_conn([&](util::sqlite::Connection& c) {
    for (const char* id : {"a1", "a2", "s1"}) test::seed_archive_ticket(c, mail_, id, "机票");
    seed_activity(c, "r1", "flight", "2025-03-05", "上海", "北京", R"(["a1","b2"])", 12.5);
    seed_activity(c, "r2", "flight", "2025-03-07", "北京", "上海", R"(["a2"])", 30.0);
    seed_activity(c, "r3", "dining", "2025/03/06", "北京", "北京", R"(["x"])");  // unreadable date: skipped
    seed_activity(c, "r4", "hotel_stay", "2025-03-06", "北京", std::nullopt, R"(["s1"])");
    // The stay of that night, so that 北京 has no night out of a hotel.
    test::seed_exec(c, "INSERT INTO hotel_stays (stay_id, city_name, stay_start_date, stay_end_date) VALUES "
                       "('st-bj', '北京', '2025-03-05', '2025-03-07')");
    seed_activity(c, "r5", "dining", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto s = cluster_all_tickets_from_dwd(c);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->total_clusters, 1u);
    EXPECT_EQ(s->clusters_created, 1u);
    EXPECT_EQ(s->total_tickets_clustered, 3u);
    EXPECT_EQ(s->tickets_unclustered, 0u);
  });
  EXPECT_EQ(text("SELECT cluster_name || '|' || total_amount FROM trip_clusters WHERE deleted_at IS NULL"),
            "3月北京出差|42.50");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cluster_tickets ct JOIN trip_clusters tc USING (cluster_id) "
                  "WHERE tc.deleted_at IS NULL AND ct.ticket_record_id IN ('a1','a2','s1')"),
            3);
  const std::string live = *text("SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NULL");

  // A failure in the middle (the link reset refuses) leaves the old clusters.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON dwd_cluster_ticket BEGIN SELECT RAISE(ABORT, 'refused'); END");
  with_conn([&](util::sqlite::Connection& c) {
    auto s = cluster_all_tickets_from_dwd(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "refused");
    EXPECT_FALSE(c.in_transaction());
  });
  EXPECT_EQ(text("SELECT cluster_id FROM trip_clusters WHERE deleted_at IS NULL"), live);
  EXPECT_EQ(text("SELECT cluster_id FROM dwd_trip_activity WHERE activity_row_id='r1'"), live);
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
