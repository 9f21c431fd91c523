// The home is where the traveller sleeps when not in a hotel: residents'
// years whose day trips give another city most of the mentions (a day trip
// by train with rides there, a weekly commuter without a hotel document, a
// light traveller with nights at a hotel at home), each trip by its hand sum
// through the tool and the page's command; and the residents whose home the
// rule must leave alone.
#include "ai/trip_cluster/home_city.h"
#include "rebuild/trip_days_fixture.h"

#include <algorithm>

namespace kvr::rebuild::test {
namespace {

constexpr const char* kBeijingHome = "北京市朝阳区建国路88号";
constexpr const char* kBeijingOffice = "北京市海淀区中关村大街27号";

std::string day_text(long day) { return db::etl::format_iso_day(day); }
long day_of(const char* text) { return db::etl::parse_iso_day(text).value_or(0); }
std::string month_trip(long day, const std::string& city) {
  return fmt::format("{}月{}出差", std::stoi(day_text(day).substr(5, 2)), city);
}

// A hotel night known only from its invoice (dated the morning after), as
// the stay builder writes its stay: the night before the invoice's day.
void add_invoiced_night(util::sqlite::Connection& c, const std::string& id, const std::string& hotel, long night,
                        const char* city, const char* amount) {
  const std::string in = day_text(night), out = day_text(night + 1);
  add_seller_hotel_invoice(c, id, hotel + "有限公司", out.c_str(), amount);
  ASSERT_TRUE(seed::insert_row(c, "hotel_stays",
                               {{"stay_id", "stay-" + id},
                                {"city_name", city},
                                {"hotel_name_cn", hotel},
                                {"stay_start_date", in},
                                {"stay_end_date", out},
                                {"related_invoice_ids", "inv-" + id}}));
}

class HomeNightsTest : public TripDaysTest {
 protected:
  // What `archive` writes through both paths: the home and the expected
  // trips (empty: not compared; `archive` may fill them as it writes) on
  // both, and the same trip for every ticket.
  template <class Archive>
  void expect_year(const std::string& name, Archive&& archive, const Trips& expected, const char* home) {
    SCOPED_TRACE(name);
    const VersionDbs dbs = version_dbs(name);
    run_version(dbs, std::forward<Archive>(archive));
    if (HasFatalFailure()) return;
    Trips oldest_first = expected;
    std::sort(oldest_first.begin(), oldest_first.end(),
              [](const auto& a, const auto& b) { return std::tie(a[1], a[0]) < std::tie(b[1], b[0]); });
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(home_of(db), home);
      if (!expected.empty()) EXPECT_EQ(trips(db), oldest_first);
    }
    EXPECT_EQ(trips(dbs.command), trips(dbs.tool));
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
  static std::string home_of(const fs::path& db) {
    auto conn = db::open_connection(db);
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) return {};
    auto home = ai::trip_cluster::identify_home_city(*conn);
    EXPECT_TRUE(home) << home.error();
    return home && *home ? **home : std::string("<none>");
  }
};

// Home 广州, 2025, driving at home (ten rides there on Saturdays). Twelve
// trips by air with a stay (1100 + 900 + 1000 = 3000.00), day trips to 深圳
// by train on Thursdays and Fridays, from 广州南 with two rides there
// (79.50 + 35 + 35 + 79.50 = 229.00) or from 广州东 with three (264.00), and
// nights in a 深圳 hotel known from its invoice alone: out on a Tuesday with
// two rides, the night, a ride and back on the Wednesday
// (79.50 + 35 + 35 + 450 + 35 + 79.50 = 714.00). The day trips give 深圳 far
// more mentions than 广州 and it has no stay beyond the invoiced nights.
void add_guangzhou_year(util::sqlite::Connection& c, int day_trips, int nights, Trips& expected) {
  const long monday = day_of("2025-01-06");
  const std::array<std::pair<const char*, const char*>, 6> away = {{{"北京首都", "北京"},
                                                                    {"上海虹桥", "上海"},
                                                                    {"成都双流", "成都"},
                                                                    {"杭州萧山", "杭州"},
                                                                    {"武汉天河", "武汉"},
                                                                    {"西安咸阳", "西安"}}};
  for (int k = 0; k < 12; ++k) {
    const long out = monday + 28L * k, back = out + 2;
    const auto [airport, city] = away[k % 6];
    const std::string id = fmt::format("air{}", k);
    add_invoiced_flight(c, id + "-out", day_text(out).c_str(), "09:00", "广州白云", airport, day_text(out).c_str(),
                        "1100.00");
    add_stay_in(c, id, city, day_text(out).c_str(), day_text(back).c_str());
    add_invoiced_flight(c, id + "-back", day_text(back).c_str(), "17:00", airport, "广州白云", day_text(back).c_str(),
                        "1000.00");
    expected.push_back({month_trip(out, city), day_text(out), day_text(back), "3000.00"});
  }
  auto rides = [&](const std::string& id, long day, int n) {
    for (int i = 0; i < n; ++i)
      add_ride_invoice(c, fmt::format("{}-r{}", id, i), day_text(day).c_str(),
                       i % 2 ? "深圳市南山区科技园南区1号" : "深圳市福田区深南大道6008号",
                       i % 2 ? "深圳市福田区深南大道6008号" : "深圳市南山区科技园南区1号", "35.00");
  };
  for (int j = 0; j < day_trips; ++j) {
    const long day = monday + 7L * (j / 2) + 3 + j % 2;
    const bool south = j % 2 == 0;
    const char* from = south ? "广州南" : "广州东";
    const char* to = south ? "深圳北" : "深圳";
    const std::string id = fmt::format("sz{}", j);
    add_priced_train(c, id + "-out", day_text(day).c_str(), south ? "08:00" : "08:10", from, to, "79.50");
    rides(id, day, south ? 2 : 3);
    add_priced_train(c, id + "-back", day_text(day).c_str(), south ? "18:30" : "18:40", to, from, "79.50");
    expected.push_back({month_trip(day, "深圳"), day_text(day), day_text(day), south ? "229.00" : "264.00"});
  }
  for (int k = 0; k < nights; ++k) {
    const long out = monday + 7L * (4 * k + 2) + 1, back = out + 1;
    const std::string id = fmt::format("szn{}", k);
    add_priced_train(c, id + "-out", day_text(out).c_str(), "08:00", "广州南", "深圳北", "79.50");
    rides(id + "a", out, 2);
    add_invoiced_night(c, id, "深圳福田酒店", out, "深圳", "450.00");
    rides(id + "b", back, 1);
    add_priced_train(c, id + "-back", day_text(back).c_str(), "18:30", "深圳北", "广州南", "79.50");
    expected.push_back({month_trip(out, "深圳"), day_text(out), day_text(back), "714.00"});
  }
  for (int i = 0; i < 10; ++i)
    add_ride_invoice(c, fmt::format("home{}", i), day_text(monday + 7L * i + 5).c_str(), "广州市天河区天河路385号",
                     "广州市海珠区江南大道中1号", "28.00");
}

TEST_F(HomeNightsTest, DayTripsByTrainWithRidesThereNeverTakeTheHome) {
  struct Version {
    int day_trips, nights;
    std::size_t trips;
  };
  // 12 + 10 + 1 = 23 trips (12 × 3000 + 5 × 229 + 5 × 264 + 714 = 39,179.00),
  // 12 + 20 + 2 = 34, 12 + 70 + 4 = 86, 12 + 70 = 82.
  for (const Version v : {Version{10, 1, 23}, Version{20, 2, 34}, Version{70, 4, 86}, Version{70, 0, 82}}) {
    Trips expected;
    expect_year(fmt::format("广州 {} day trips {} nights", v.day_trips, v.nights),
                [&](util::sqlite::Connection& c) { add_guangzhou_year(c, v.day_trips, v.nights, expected); },
                expected, "广州");
    if (HasFatalFailure()) return;
    EXPECT_EQ(expected.size(), v.trips);
    if (v.day_trips == 10) {
      double sum = 0;
      for (const auto& t : expected) sum += std::stod(t[3]);
      EXPECT_DOUBLE_EQ(sum, 39179.00);
    }
  }
}

// Home 上海: five day trips to 杭州 on Tuesdays (73 + a ride to the client
// 32 + the ride back 32 + 73 = 210.00), one with a night there
// (73 + 32 + 900 + 32 + 73 = 1110.00) and a 北京 trip by air
// (1280 + 900 + 1280 = 3460.00): seven trips, and home stays 上海.
void add_hangzhou_day_trips(util::sqlite::Connection& c) {
  for (int w = 0; w < 5; ++w) {
    const std::string day = day_text(day_of("2025-03-04") + 7L * w);
    const std::string id = fmt::format("hz{}", w);
    add_train(c, id + "-out", day.c_str(), "07:30", "上海虹桥", "杭州东");
    add_billed_ride(c, id + "-to", (day + " 08:40").c_str(), "杭州东站", "杭州市西湖区文三路1号", "32.00");
    add_billed_ride(c, id + "-from", (day + " 16:00").c_str(), "杭州市西湖区文三路1号", "杭州东站", "32.00");
    add_train(c, id + "-back", day.c_str(), "17:30", "杭州东", "上海虹桥");
  }
  add_train(c, "hzn-out", "2025-04-15", "07:30", "上海虹桥", "杭州东");
  add_billed_ride(c, "hzn-to", "2025-04-15 08:40", "杭州东站", "杭州市西湖区文三路1号", "32.00");
  add_stay_in(c, "hzn", "杭州", "2025-04-15", "2025-04-16");
  add_billed_ride(c, "hzn-from", "2025-04-16 16:00", "杭州市西湖区文三路1号", "杭州东站", "32.00");
  add_train(c, "hzn-back", "2025-04-16", "17:30", "杭州东", "上海虹桥");
  add_timed_flight(c, "bj-out", "2025-05-12", "08:00", "上海虹桥", "北京首都");
  add_stay_in(c, "bj", "北京", "2025-05-12", "2025-05-14");
  add_timed_flight(c, "bj-back", "2025-05-14", "18:00", "北京首都", "上海虹桥");
}

// A weekly commuter from 杭州: Monday by train to 北京 (538.00), two rides a
// day there from Monday to Thursday (8 × 40.00), Thursday back (538.00):
// 1396.00 a week; with the hotel's folio for Monday to Thursday, 2296.00.
// Without a hotel document 北京 has three nights a week and 杭州 four.
void add_weekly_commuter(util::sqlite::Connection& c, bool folios) {
  for (int w = 0; w < 12; ++w) {
    const long mon = day_of("2025-03-03") + 7L * w, thu = mon + 3;
    const std::string id = fmt::format("w{}", w);
    add_priced_train(c, id + "-out", day_text(mon).c_str(), "07:00", "杭州东", "北京南", "538.00");
    for (long d = mon; d <= thu; ++d)
      for (int i = 0; i < 2; ++i)
        add_ride_invoice(c, fmt::format("{}-r{}-{}", id, d, i), day_text(d).c_str(),
                         i ? kBeijingOffice : kBeijingHome, i ? kBeijingHome : kBeijingOffice, "40.00");
    if (folios) add_stay_in(c, id, "北京", day_text(mon).c_str(), day_text(thu).c_str());
    add_priced_train(c, id + "-back", day_text(thu).c_str(), "17:00", "北京南", "杭州东", "538.00");
  }
}

// A light traveller at home in 南京: seventeen trips every three weeks, by
// train with a stay (140 + 900 + 140 = 1180.00) or, every fourth, a day trip
// to 苏州 (104.50 × 2 = 209.00), and three nights at a hotel at home: 南京
// has three stays and 苏州 none.
void add_light_traveller(util::sqlite::Connection& c, Trips& expected) {
  const std::array<std::pair<const char*, const char*>, 4> away = {
      {{"上海虹桥", "上海"}, {"杭州东", "杭州"}, {"武汉", "武汉"}, {"合肥南", "合肥"}}};
  for (int i = 0; i < 17; ++i) {
    const long out = day_of("2025-01-06") + 21L * i;
    const std::string id = fmt::format("t{}", i);
    if (i % 4 == 3) {
      add_priced_train(c, id + "-out", day_text(out).c_str(), "08:00", "南京南", "苏州", "104.50");
      add_priced_train(c, id + "-back", day_text(out).c_str(), "18:00", "苏州", "南京南", "104.50");
      expected.push_back({month_trip(out, "苏州"), day_text(out), day_text(out), "209.00"});
      continue;
    }
    const auto [station, city] = away[i % 4];
    add_priced_train(c, id + "-out", day_text(out).c_str(), "08:00", "南京南", station, "140.00");
    add_stay_in(c, id, city, day_text(out).c_str(), day_text(out + 2).c_str());
    add_priced_train(c, id + "-back", day_text(out + 2).c_str(), "17:00", station, "南京南", "140.00");
    expected.push_back({month_trip(out, city), day_text(out), day_text(out + 2), "1180.00"});
  }
  int n = 0;
  for (const char* night : {"2025-02-14", "2025-06-20", "2025-10-10"}) {
    const std::string id = fmt::format("home{}", n++);
    const std::string out = day_text(day_of(night) + 1);
    add_seller_hotel_invoice(c, id, "南京金陵饭店有限公司", out.c_str(), "680.00");
    add_hotel_stay(c, id, "南京", "南京金陵饭店", night, out.c_str(), "680.00", true);
  }
}

TEST_F(HomeNightsTest, ACommuterAndALightTravellerKeepTheirHomes) {
  Trips hangzhou;
  for (int w = 0; w < 5; ++w) {
    const long day = day_of("2025-03-04") + 7L * w;
    hangzhou.push_back({month_trip(day, "杭州"), day_text(day), day_text(day), "210.00"});
  }
  hangzhou.push_back({"4月杭州出差", "2025-04-15", "2025-04-16", "1110.00"});
  hangzhou.push_back({"5月北京出差", "2025-05-12", "2025-05-14", "3460.00"});
  expect_year("上海 day trips to 杭州", add_hangzhou_day_trips, hangzhou, "上海");

  for (const bool folios : {false, true}) {
    Trips weeks;
    for (int w = 0; w < 12; ++w) {
      const long mon = day_of("2025-03-03") + 7L * w;
      weeks.push_back({month_trip(mon, "北京"), day_text(mon), day_text(mon + 3), folios ? "2296.00" : "1396.00"});
    }
    expect_year(folios ? "杭州 commuter with folios" : "杭州 commuter without a hotel document",
                [&](util::sqlite::Connection& c) { add_weekly_commuter(c, folios); }, weeks, "杭州");
    if (HasFatalFailure()) return;
  }

  Trips light;
  expect_year("南京 light traveller", [&](util::sqlite::Connection& c) { add_light_traveller(c, light); }, light,
              "南京");
  EXPECT_EQ(light.size(), 17u);
}

// The residents whose home the nights must leave where it was: a 苏州
// resident who takes the train to 上海's airports and a ride home from 浦东;
// a 成都 resident whose 120 weekday lunches are invoiced by a company named
// after 北京; a 武汉 resident with no leg at all, by car to 长沙 twice with
// stays and rides there and rides at home on weekdays.
TEST_F(HomeNightsTest, NeighboursKeepTheirHomes) {
  expect_year(
      "苏州 by 上海's airports",
      [](util::sqlite::Connection& c) {
        const std::array<std::pair<const char*, const char*>, 4> away = {
            {{"北京首都", "北京"}, {"广州白云", "广州"}, {"成都双流", "成都"}, {"深圳宝安", "深圳"}}};
        for (int i = 0; i < 4; ++i) {
          const long out = day_of("2025-02-10") + 35L * i, back = out + 2;
          const std::string id = fmt::format("t{}", i);
          add_priced_train(c, id + "-tr", day_text(out).c_str(), "07:00", "苏州", "上海虹桥", "39.00");
          add_timed_flight(c, id + "-out", day_text(out).c_str(), "10:00", "上海虹桥", away[i].first);
          add_stay_in(c, id, away[i].second, day_text(out).c_str(), day_text(back).c_str());
          add_timed_flight(c, id + "-back", day_text(back).c_str(), "14:00", away[i].first, "上海浦东");
          add_billed_ride(c, id + "-home", (day_text(back) + " 17:30").c_str(), "上海浦东国际机场T2航站楼",
                          "苏州市工业园区星湖街328号", "300.00");
        }
        for (int w = 0; w < 30; ++w)
          add_ride_invoice(c, fmt::format("home{}", w), day_text(day_of("2025-01-08") + 7L * w).c_str(),
                           "苏州市工业园区星湖街328号", "苏州市姑苏区人民路1号", "30.00");
      },
      {}, "苏州");
  if (HasFatalFailure()) return;

  expect_year(
      "成都 with lunches of a 北京 company",
      [](util::sqlite::Connection& c) {
        const long first = day_of("2025-01-06");
        int lunches = 0;
        for (long d = first; lunches < 120; ++d)
          if ((d - first) % 7 < 5)
            add_meal(c, fmt::format("lunch{}", lunches++), day_text(d).c_str(), "北京某某餐饮有限公司成都分公司", "45.00");
        for (int i = 0; i < 3; ++i) {
          const long out = first + 35L * i + 14, back = out + 2;
          const std::string id = fmt::format("t{}", i);
          add_timed_flight(c, id + "-out", day_text(out).c_str(), "09:00", "成都天府", "上海虹桥");
          add_stay_in(c, id, "上海", day_text(out).c_str(), day_text(back).c_str());
          add_timed_flight(c, id + "-back", day_text(back).c_str(), "17:00", "上海虹桥", "成都天府");
        }
      },
      {}, "成都");
  if (HasFatalFailure()) return;

  expect_year(
      "武汉 by car",
      [](util::sqlite::Connection& c) {
        const long first = day_of("2025-03-03");
        for (long d = first; d < first + 7L * 10; ++d)
          if ((d - first) % 7 < 5)
            add_ride_invoice(c, fmt::format("home{}", d), day_text(d).c_str(), "武汉市武昌区中北路1号",
                             "武汉市江汉区解放大道1号", "26.00");
        for (int i = 0; i < 2; ++i) {
          const long in = first + 21L * i + 9;
          add_hotel_stay(c, fmt::format("cs{}", i), "长沙", "长沙华天大酒店", day_text(in).c_str(),
                         day_text(in + 2).c_str(), "700.00");
          for (long d = in; d <= in + 2; ++d)
            add_ride_invoice(c, fmt::format("cs{}-{}", i, d), day_text(d).c_str(), "长沙市芙蓉区五一大道1号",
                             "长沙市岳麓区麓山南路1号", "24.00");
        }
      },
      {}, "武汉");
}

}  // namespace
}  // namespace kvr::rebuild::test
