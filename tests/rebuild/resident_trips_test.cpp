// Trips of residents of other homes as their documents write them: airports
// with their terminal or in English, meals at another city's chain's branch,
// a commuter's rides, a night at a hotel at home, and cities where the
// traveller only changes from one leg to the next.
#include "rebuild/trip_days_fixture.h"

namespace kvr::rebuild::test {
namespace {

// Rides between home and the airport as ride invoices and agency itineraries
// print the airport: with its terminal (虹桥2号航站楼, 虹桥T2航站楼, 浦东T2航站楼),
// a flight's places with theirs (上海虹桥T2) or in English (SHANGHAI). Where
// the city has two airports the ride belongs to the flight of the airport it
// names, or to the flight when one side does not say which; a city of one
// airport by code has one for its flights however its airports are written
// (青岛流亭, 青岛胶东 of TAO). Homes 上海, 北京, 成都 and 青岛, a database
// each, each trip by its hand sum.
TEST_F(TripDaysTest, ARideToTheAirportWrittenWithItsTerminalOrInEnglishJoinsItsFlightsTrip) {
  const WholeTrips at_shanghai[] = {
      {"home 上海",
       [](util::sqlite::Connection& c) {
         // 广州 from 虹桥, the ride's terminal written both ways; the other
         // airport that morning is not this flight's: 80 + 1100 + 1200 + 1000 + 75.
         add_ride_invoice(c, "didi-pvg-wrong", "2025-07-07", kHome, "上海市浦东新区浦东国际机场T2航站楼", "60.00");
         add_ride_invoice(c, "didi-sha-out", "2025-07-07", kHome, "上海市闵行区虹桥2号航站楼", "80.00");
         add_invoiced_flight(c, "gz-out", "2025-07-07", "08:00", "SHA", "CAN", "2025-07-07", "1100.00");
         add_seller_hotel_invoice(c, "gz7", "广州白天鹅宾馆有限公司", "2025-07-09", "1200.00");
         add_hotel_stay(c, "gz7", "广州", "广州白天鹅宾馆", "2025-07-07", "2025-07-09", "1200.00", true);
         add_invoiced_flight(c, "gz-back", "2025-07-09", "18:00", "CAN", "SHA", "2025-07-09", "1000.00");
         add_ride_invoice(c, "didi-sha-back", "2025-07-09", "上海市闵行区虹桥T2航站楼", kHome, "75.00");
         // 成都, the flights' places printed with their terminal: 70 + 1300 + 900 + 1250.
         add_ride_invoice(c, "didi-cd-out", "2025-08-04", kHome, "上海市长宁区虹桥国际机场T2航站楼", "70.00");
         add_invoiced_flight(c, "cd-out", "2025-08-04", "09:00", "上海虹桥T2", "成都双流T2", "2025-08-04", "1300.00");
         add_stay_in(c, "cd", "成都", "2025-08-04", "2025-08-06");
         add_invoiced_flight(c, "cd-back", "2025-08-06", "17:00", "成都双流T2", "上海虹桥T2", "2025-08-06", "1250.00");
         // 北京, the agency's itinerary in English: 95 + 1200 + 900 + 1180 + 110.
         add_ride_invoice(c, "didi-bj-out", "2025-09-08", kHome, "上海市浦东新区浦东国际机场T2航站楼", "95.00");
         add_invoiced_flight(c, "bj-out", "2025-09-08", "10:00", "SHANGHAI", "BEIJING", "2025-09-08", "1200.00");
         add_stay_in(c, "bj", "北京", "2025-09-08", "2025-09-10");
         add_invoiced_flight(c, "bj-back", "2025-09-10", "16:00", "BEIJING", "SHANGHAI", "2025-09-10", "1180.00");
         add_ride_invoice(c, "didi-bj-back", "2025-09-10", "上海市浦东新区浦东国际机场T2航站楼", kHome, "110.00");
         // 西安 from 浦东 by code, the terminal written alone: 88 + 1050 + 900 + 990 + 92.
         add_ride_invoice(c, "didi-xa-out", "2025-10-13", kHome, "浦东T2航站楼", "88.00");
         add_invoiced_flight(c, "xa-out", "2025-10-13", "09:00", "PVG", "XIY", "2025-10-13", "1050.00");
         add_stay_in(c, "xa", "西安", "2025-10-13", "2025-10-15");
         add_invoiced_flight(c, "xa-back", "2025-10-15", "17:00", "XIY", "PVG", "2025-10-15", "990.00");
         add_ride_invoice(c, "didi-xa-back", "2025-10-15", "浦东T2航站楼", kHome, "92.00");
       },
       {{"7月广州出差", "2025-07-07", "2025-07-09", "3455.00"},
        {"8月成都出差", "2025-08-04", "2025-08-06", "3520.00"},
        {"9月北京出差", "2025-09-08", "2025-09-10", "3485.00"},
        {"10月西安出差", "2025-10-13", "2025-10-15", "3120.00"}},
       {{"didi-pvg-wrong", "-"},
        {"didi-sha-out", "7月广州出差"},
        {"didi-sha-back", "7月广州出差"},
        {"didi-cd-out", "8月成都出差"},
        {"didi-bj-out", "9月北京出差"},
        {"didi-bj-back", "9月北京出差"},
        {"didi-xa-out", "10月西安出差"},
        {"didi-xa-back", "10月西安出差"}}},
  };
  expect_whole_trips(at_shanghai);

  const WholeTrips elsewhere[] = {
      {"home 北京",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "北京首都", "广州白云", "广州");
         // To 大兴 before a flight from 首都: 1300 + 900 + 1250 + 105.
         add_ride_invoice(c, "didi-pkx", "2025-04-14", "北京市朝阳区建国路88号", "北京市大兴区大兴国际机场", "130.00");
         add_invoiced_flight(c, "gz-out", "2025-04-14", "10:00", "PEK", "CAN", "2025-04-14", "1300.00");
         add_stay_in(c, "gz", "广州", "2025-04-14", "2025-04-16");
         add_invoiced_flight(c, "gz-back", "2025-04-16", "16:00", "CAN", "PEK", "2025-04-16", "1250.00");
         add_ride_invoice(c, "didi-pek", "2025-04-16", "北京首都国际机场T3航站楼", "北京市朝阳区建国路88号", "105.00");
       },
       {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"4月广州出差", "2025-04-14", "2025-04-16", "3555.00"}},
       {{"didi-pkx", "-"}, {"didi-pek", "4月广州出差"}}},
      {"home 成都",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "成都天府", "广州白云", "广州");
         // To 双流 before a flight from 天府: 1100 + 900 + 1050 + 140.
         add_ride_invoice(c, "didi-ctu", "2025-05-12", "成都市锦江区红星路三段1号", "成都市双流区双流国际机场T2航站楼",
                          "70.00");
         add_invoiced_flight(c, "xa-out", "2025-05-12", "10:00", "TFU", "XIY", "2025-05-12", "1100.00");
         add_stay_in(c, "xa", "西安", "2025-05-12", "2025-05-14");
         add_invoiced_flight(c, "xa-back", "2025-05-14", "16:00", "XIY", "TFU", "2025-05-14", "1050.00");
         add_ride_invoice(c, "didi-tfu", "2025-05-14", "成都天府国际机场T1航站楼", "成都市锦江区红星路三段1号", "140.00");
       },
       {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"5月西安出差", "2025-05-12", "2025-05-14", "3190.00"}},
       {{"didi-ctu", "-"}, {"didi-tfu", "5月西安出差"}}},
      {"home 青岛",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "青岛流亭", "上海虹桥", "上海");
         // Out from the old airport's name, back by the ticket's older name
         // and the ride's new one: 60 + 1400 + 900 + 1350 + 150.
         add_ride_invoice(c, "didi-tao-out", "2025-06-09", "青岛市市南区香港中路10号", "青岛流亭国际机场", "60.00");
         add_invoiced_flight(c, "sz-out", "2025-06-09", "09:00", "TAO", "SZX", "2025-06-09", "1400.00");
         add_stay_in(c, "sz", "深圳", "2025-06-09", "2025-06-11");
         add_invoiced_flight(c, "sz-back", "2025-06-11", "15:00", "深圳宝安", "青岛流亭", "2025-06-11", "1350.00");
         add_ride_invoice(c, "didi-tao-back", "2025-06-11", "青岛胶东国际机场T1", "青岛市市南区香港中路10号", "150.00");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"6月深圳出差", "2025-06-09", "2025-06-11", "3860.00"}},
       {{"didi-tao-out", "6月深圳出差"}, {"didi-tao-back", "6月深圳出差"}}},
  };
  expect_whole_trips(elsewhere, false);
}

// Meals at home in a branch of a chain whose company is named after another
// city, its seat in brackets: on the day after a trip whose way back was
// lost, with a ride at home that day, the meal is at home and the trip ends
// the day before. A meal in a branch of the city away, at a chain seated at
// home, is still a day away of its trip. Home 上海 (January's 广州 trip).
TEST_F(TripDaysTest, AMealInAnotherCitysChainsBranchAtHomeEndsTheTripBeforeIt) {
  constexpr const char* kTo = "上海市浦东新区世纪大道100号";
  const WholeTrips versions[] = {
      {"branch receipts",
       [](util::sqlite::Connection& c) {
         // 北京, the way back lost: 553 + 1500 + 268.
         add_priced_train(c, "bj-out", "2025-09-01", "08:00", "上海虹桥", "北京南", "553.00");
         add_seller_hotel_invoice(c, "bj", "北京国贸大酒店有限公司", "2025-09-03", "1500.00");
         add_hotel_stay(c, "bj", "北京", "北京国贸大酒店", "2025-09-01", "2025-09-03", "1500.00", true);
         add_meal(c, "meal-bj", "2025-09-02", "北京全聚德烤鸭股份有限公司", "268.00");
         add_meal(c, "meal-hdl", "2025-09-04", "海底捞(北京)餐饮有限责任公司上海第一分公司", "180.00");
         add_ride_invoice(c, "home-0904", "2025-09-04", kHome, kTo, "30.00");
         // 南京, the way back lost: 140 + 900.
         add_priced_train(c, "nj-out", "2025-10-13", "08:00", "上海虹桥", "南京南", "140.00");
         add_stay_in(c, "nj", "南京", "2025-10-13", "2025-10-15");
         add_meal(c, "meal-kyd", "2025-10-16", "北京烤鸭店上海徐汇店", "150.00");
         add_ride_invoice(c, "home-1016", "2025-10-16", kHome, kTo, "32.00");
         // 成都, the way back lost: 1300 + 900.
         add_invoiced_flight(c, "cd-out", "2025-11-03", "08:00", "上海虹桥", "成都双流", "2025-11-03", "1300.00");
         add_stay_in(c, "cd", "成都", "2025-11-03", "2025-11-05");
         add_meal(c, "meal-mz", "2025-11-06", "眉州东坡餐饮管理(北京)有限公司上海分公司", "220.00");
         add_ride_invoice(c, "home-1106", "2025-11-06", kTo, kHome, "29.00");
         // 北京 with a lunch at the 北京 branch of a chain seated in 上海 on
         // the day after check-out, a ride billed at home that day (a
         // family member's), the way back lost: 553 + 900 + 210.
         add_priced_train(c, "bj2-out", "2025-12-01", "08:00", "上海虹桥", "北京南", "553.00");
         add_stay_in(c, "bj2", "北京", "2025-12-01", "2025-12-02");
         add_meal(c, "meal-xng", "2025-12-03", "小南国(上海)餐饮管理有限公司北京国贸店", "210.00");
         add_ride_invoice(c, "home-1203", "2025-12-03", kTo, kHome, "27.00");
         add_ride_invoice(c, "home-1204", "2025-12-04", kHome, kTo, "31.00");
       },
       {{"9月北京出差", "2025-09-01", "2025-09-03", "2321.00"},
        {"10月南京出差", "2025-10-13", "2025-10-15", "1040.00"},
        {"11月成都出差", "2025-11-03", "2025-11-05", "2200.00"},
        {"12月北京出差", "2025-12-01", "2025-12-03", "1663.00"}},
       {{"meal-hdl", "-"},
        {"home-0904", "-"},
        {"meal-kyd", "-"},
        {"meal-mz", "-"},
        {"meal-bj", "9月北京出差"},
        {"meal-xng", "12月北京出差"},
        {"home-1203", "-"},
        {"home-1204", "-"}}},
  };
  expect_whole_trips(versions);
}

// A ride invoice "<prefix><day>" of `amount` from `from` to `to` on every
// weekday from `monday` (a Monday) for `weeks` weeks, as a commuter's.
std::vector<std::string> add_commute(util::sqlite::Connection& c, const std::string& prefix, const char* monday,
                                     int weeks, const char* from, const char* to, const char* amount) {
  std::vector<std::string> ids;
  const long first = db::etl::parse_iso_day(monday).value_or(0);
  for (long d = first; d < first + 7L * weeks; ++d) {
    if ((d - first) % 7 >= 5) continue;
    const std::string day = db::etl::format_iso_day(d);
    ids.push_back(prefix + day);
    add_ride_invoice(c, ids.back(), day.c_str(), from, to, amount);
  }
  return ids;
}

constexpr const char* kOffice = "上海市浦东新区世纪大道100号";

// Half a year of a commuter at home in 上海, riding to the office on every
// weekday, trips' own days included: two trips by car (杭州, 南京), a 北京
// trip with a ride at home on its middle day, a 北京 trip whose flight out
// was lost, a 广州 trip with the rides to and from its airports, one with
// no ride at home of its own, a one-way ride to 苏州, and a 成都 trip with a
// ride at home on its middle day. The rides and a meal at home join no trip.
void add_shanghai_commuter(util::sqlite::Connection& c) {
  add_commute(c, "sh-", "2025-01-06", 21, kHome, kOffice, "42.00");
  // By car to 杭州: 520 + 150 + 88.
  add_hotel_stay(c, "hz", "杭州", "杭州西湖酒店", "2025-01-16", "2025-01-17", "520.00");
  add_meal(c, "meal-hz-1", "2025-01-16", "杭州楼外楼餐饮有限公司", "150.00");
  add_meal(c, "meal-hz-2", "2025-01-17", "杭州楼外楼餐饮有限公司", "88.00");
  // By car to 南京: 900 + 120.
  add_hotel_stay(c, "nj", "南京", "南京金陵饭店", "2025-02-19", "2025-02-21", "900.00");
  add_meal(c, "meal-nj", "2025-02-20", "南京大牌档餐饮有限公司", "120.00");
  // 北京 by air, rides there on two days, a ride at home dated its middle day: 1200 + 35 + 35 + 1150.
  add_invoiced_flight(c, "bj-out", "2025-03-10", "08:00", "上海虹桥", "北京首都", "2025-03-10", "1200.00");
  add_ride_invoice(c, "didi-bj-1", "2025-03-10", "北京市东城区王府井大街1号", "北京市海淀区中关村大街27号", "35.00");
  add_ride_invoice(c, "didi-bj-2", "2025-03-11", "北京市海淀区中关村大街27号", "北京市东城区王府井大街1号", "35.00");
  add_ride_invoice(c, "home-0311", "2025-03-11", "上海市长宁区仙霞路99号", kHome, "28.00");
  add_invoiced_flight(c, "bj-back", "2025-03-12", "18:00", "北京首都", "上海虹桥", "2025-03-12", "1150.00");
  // 北京 again, the flight out lost: 1500 + 85 + 268 + 90 + 1180.
  add_seller_hotel_invoice(c, "bj2", "北京国贸大酒店有限公司", "2025-03-27", "1500.00");
  add_hotel_stay(c, "bj2", "北京", "北京国贸大酒店", "2025-03-25", "2025-03-27", "1500.00", true);
  add_billed_ride(c, "bj2", "2025-03-26 10:00", "北京市朝阳区建国门外大街1号", "北京市海淀区中关村大街27号", "85.00");
  add_meal(c, "meal-bj2", "2025-03-26", "北京全聚德烤鸭股份有限公司", "268.00");
  add_ride_invoice(c, "didi-pek", "2025-03-27", "北京市朝阳区建国门外大街1号", "北京首都国际机场T2", "90.00");
  add_invoiced_flight(c, "bj2-back", "2025-03-27", "18:00", "北京首都", "上海虹桥", "2025-03-27", "1180.00");
  add_meal(c, "meal-home", "2025-03-28", "上海老正兴菜馆有限公司", "96.00");
  // 广州 from 浦东, back to 虹桥: 1150 + 1200 + 230 + 1100 + 75.
  add_one_ride(c, "iti-pvg", "2025-04-07 05:40", kHome, "上海浦东国际机场T2");
  add_invoiced_flight(c, "gz-out", "2025-04-07", "08:00", "PVG", "CAN", "2025-04-07", "1150.00");
  add_seller_hotel_invoice(c, "gz", "广州白天鹅宾馆有限公司", "2025-04-09", "1200.00");
  add_hotel_stay(c, "gz", "广州", "广州白天鹅宾馆", "2025-04-07", "2025-04-09", "1200.00", true);
  add_meal(c, "meal-gz", "2025-04-08", "广州陶陶居餐饮有限公司", "230.00");
  // Billed with its itinerary at home on the trip's middle day: a family member's.
  add_billed_ride(c, "home-0408", "2025-04-08 19:00", kHome, kOffice, "50.00");
  add_invoiced_flight(c, "gz-back", "2025-04-09", "18:00", "CAN", "上海虹桥", "2025-04-09", "1100.00");
  add_ride_invoice(c, "didi-sha", "2025-04-09", kHongqiao, kHome, "75.00");
  // 广州 again, no stay: 900 + 35 + 880.
  add_invoiced_flight(c, "gz2-out", "2025-04-20", "08:00", "上海虹桥", "广州白云", "2025-04-20", "900.00");
  add_ride_invoice(c, "didi-gz2", "2025-04-21", "广州市天河区体育西路1号", "广州市越秀区北京路1号", "35.00");
  add_invoiced_flight(c, "gz2-back", "2025-04-22", "19:00", "广州白云", "上海虹桥", "2025-04-22", "880.00");
  // One way to 苏州 by ride.
  add_ride_invoice(c, "didi-sz", "2025-05-06", "上海市闵行区莘庄地铁站", "苏州市工业园区星湖街328号", "260.00");
  // 成都, rides there every day, a ride at home dated its middle day: 1300 + 60 + 45 + 1450.
  add_invoiced_flight(c, "cd-out", "2025-05-12", "08:00", "上海虹桥", "成都双流", "2025-05-12", "1300.00");
  // To the other airport that morning: not the ride to this flight.
  add_ride_invoice(c, "didi-pvg", "2025-05-12", kHome, "上海浦东国际机场T2", "120.00");
  add_ride_invoice(c, "didi-cd-1", "2025-05-12", "成都市锦江区春熙路1号", "成都市武侯区天府大道1号", "60.00");
  add_ride_invoice(c, "didi-cd-2", "2025-05-13", "成都市武侯区天府大道1号", "成都市锦江区春熙路1号", "45.00");
  add_ride_invoice(c, "home-0513", "2025-05-13", kOffice, kHome, "31.00");
  add_invoiced_flight(c, "cd-back", "2025-05-14", "18:00", "成都双流", "上海虹桥", "2025-05-14", "1450.00");
}

constexpr const char* kHomeBeijing = "北京市朝阳区建国路88号";
constexpr const char* kOfficeBeijing = "北京市海淀区中关村大街27号";

// The same at home in 北京: by car to the county-level city 三河 and to
// 天津, 广州 with the flight out lost, 深圳 with a ride at home dated inside
// its stay, 南京 by train with the morning ride to the office and the one
// from the office to 北京南站, 成都 by air with the rides to and from the
// airports, and 张家口 by train from 清河.
void add_beijing_commuter(util::sqlite::Connection& c) {
  add_commute(c, "bj-", "2025-03-03", 30, kHomeBeijing, kOfficeBeijing, "38.00");
  // By car to 三河, its stay written without 市: 760 + 200 + 40 + 120.
  add_hotel_stay(c, "sh3", "三河", "燕郊天洋城酒店", "2025-03-12", "2025-03-14", "760.00");
  add_meal(c, "meal-sh3-1", "2025-03-12", "三河市燕郊福成餐饮有限公司", "200.00");
  add_ride_invoice(c, "didi-sh3", "2025-03-13", "三河市燕郊镇迎宾路1号", "三河市燕郊镇福成路2号", "40.00");
  add_meal(c, "meal-sh3-2", "2025-03-13", "三河市燕郊福成餐饮有限公司", "120.00");
  // By car to 天津: 800 + 200 + 120.
  add_hotel_stay(c, "tj", "天津", "天津利顺德大饭店", "2025-05-14", "2025-05-16", "800.00");
  add_meal(c, "meal-tj-1", "2025-05-14", "天津狗不理餐饮有限公司", "200.00");
  add_meal(c, "meal-tj-2", "2025-05-15", "天津狗不理餐饮有限公司", "120.00");
  // 广州, the flight out lost: 1600 + 200 + 57 + 1700.
  add_hotel_stay(c, "gz", "广州", "广州白天鹅宾馆", "2025-04-14", "2025-04-16", "1600.00");
  add_meal(c, "meal-gz", "2025-04-15", "广州陶陶居餐饮有限公司", "200.00");
  add_ride_invoice(c, "didi-can", "2025-04-16", "广州市天河区体育西路1号", "广州白云国际机场T2", "57.00");
  add_invoiced_flight(c, "gz-back", "2025-04-16", "18:00", "广州白云", "北京首都", "2025-04-16", "1700.00");
  // 深圳: 1500 + 2900 + 41 + 59 + 1554.
  add_invoiced_flight(c, "sz-out", "2025-06-16", "08:00", "北京首都", "深圳宝安", "2025-06-16", "1500.00");
  add_hotel_stay(c, "sz", "深圳", "深圳福田香格里拉大酒店", "2025-06-16", "2025-06-19", "2900.00");
  add_ride_invoice(c, "didi-sz", "2025-06-17", "深圳市福田区深南大道1号", "深圳市南山区科技园1号", "41.00");
  add_ride_invoice(c, "home-0617", "2025-06-17", kOfficeBeijing, kHomeBeijing, "33.00");
  add_meal(c, "meal-sz", "2025-06-18", "深圳海底捞餐饮有限公司", "59.00");
  add_invoiced_flight(c, "sz-back", "2025-06-19", "19:00", "深圳宝安", "北京首都", "2025-06-19", "1554.00");
  // 南京 by train: 45 + 650 + 900 + 644; the morning ride to the office is a commute.
  add_ride_invoice(c, "didi-bjs", "2025-09-08", kOfficeBeijing, "北京南站", "45.00");
  add_priced_train(c, "nj-out", "2025-09-08", "14:00", "北京南站", "南京南站", "650.00");
  add_stay_in(c, "nj", "南京", "2025-09-08", "2025-09-10");
  add_priced_train(c, "nj-back", "2025-09-10", "17:00", "南京南站", "北京南站", "644.00");
  // 成都 by air, the rides to and from the airports written as ride invoices
  // print them: 95 + 1300 + 900 + 1250 + 120.
  add_ride_invoice(c, "didi-pek", "2025-07-07", kHomeBeijing, "首都机场T3航站楼", "95.00");
  add_invoiced_flight(c, "cd-out", "2025-07-07", "10:00", "北京首都", "成都双流", "2025-07-07", "1300.00");
  add_stay_in(c, "cd", "成都", "2025-07-07", "2025-07-09");
  add_invoiced_flight(c, "cd-back", "2025-07-09", "16:00", "成都双流", "北京大兴", "2025-07-09", "1250.00");
  add_ride_invoice(c, "didi-pkx", "2025-07-09", "大兴机场", kHomeBeijing, "120.00");
  // 张家口 from 清河 and back: 62 + 900 + 62 + 36, the ride home from 清河站 on the last day.
  add_priced_train(c, "zjk-out", "2025-08-18", "09:00", "清河", "张家口站", "62.00");
  add_stay_in(c, "zjk", "张家口", "2025-08-18", "2025-08-20");
  add_priced_train(c, "zjk-back", "2025-08-20", "15:00", "张家口站", "清河站", "62.00");
  add_ride_invoice(c, "didi-qh", "2025-08-20", "北京市海淀区清河站", kHomeBeijing, "36.00");
}

TEST_F(TripDaysTest, ACommutersRidesAtHomeNeitherSplitNorJoinHerTrips) {
  struct Version {
    const char* name;
    void (*archive)(util::sqlite::Connection&);
    const char* commute_prefix;
    Trips expected;
    TripOf trip_of;
  };
  const Version versions[] = {
      {"home 上海",
       add_shanghai_commuter,
       "sh-",
       {{"1月杭州出差", "2025-01-16", "2025-01-17", "758.00"},
        {"2月南京出差", "2025-02-19", "2025-02-21", "1020.00"},
        {"3月北京出差", "2025-03-10", "2025-03-12", "2420.00"},
        {"3月北京出差", "2025-03-25", "2025-03-27", "3123.00"},
        {"4月广州出差", "2025-04-07", "2025-04-09", "3755.00"},
        {"4月广州出差", "2025-04-20", "2025-04-22", "1815.00"},
        {"5月苏州出差", "2025-05-06", "2025-05-06", "260.00"},
        {"5月成都出差", "2025-05-12", "2025-05-14", "2855.00"}},
       {{"home-0311", "-"}, {"home-0513", "-"}, {"meal-home", "-"}, {"didi-pek", "3月北京出差"},
        {"iti-pvg", "4月广州出差"}, {"didi-sha", "4月广州出差"}, {"meal-hz-2", "1月杭州出差"},
        {"rt-home-0408", "-"}, {"ri-home-0408", "-"}, {"didi-pvg", "-"}, {"rt-bj2", "3月北京出差"}, {"ri-bj2", "3月北京出差"}}},
      {"home 北京",
       add_beijing_commuter,
       "bj-",
       {{"3月三河出差", "2025-03-12", "2025-03-14", "1120.00"},
        {"4月广州出差", "2025-04-14", "2025-04-16", "3557.00"},
        {"5月天津出差", "2025-05-14", "2025-05-16", "1120.00"},
        {"6月深圳出差", "2025-06-16", "2025-06-19", "6054.00"},
        {"7月成都出差", "2025-07-07", "2025-07-09", "3665.00"},
        {"8月张家口出差", "2025-08-18", "2025-08-20", "1060.00"},
        {"9月南京出差", "2025-09-08", "2025-09-10", "2239.00"}},
       {{"home-0617", "-"}, {"didi-sz", "6月深圳出差"}, {"didi-bjs", "9月南京出差"}, {"didi-can", "4月广州出差"},
        {"didi-sh3", "3月三河出差"}, {"meal-sh3-2", "3月三河出差"}, {"didi-qh", "8月张家口出差"},
        {"didi-pek", "7月成都出差"}, {"didi-pkx", "7月成都出差"}}},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const auto dbs = version_dbs(v.name);
    run_version(dbs, v.archive);
    if (HasFatalFailure()) return;
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), v.expected);
      expect_trip_of(db, v.trip_of);
      for (const auto& [ticket, trip] : trip_of(db))
        if (ticket.starts_with(v.commute_prefix)) EXPECT_EQ(trip, "-") << ticket;
    }
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
}

// A resident's year away from a home of `Resident`: a commuter's weekday
// ride to the office all year, trips' days included; eight trips by air with
// a ride to the home airport on the way out and one home on the way back
// (80 + 1280 + 900 + 1280 + 70), a trip by train (553 + 900 + 553) and a day
// trip by train (60 + 60). With the night at home, one night at a hotel of
// the home city on the company's invoice (a guest's room, an early flight).
struct Resident {
  const char* name;
  const char* home;     // the home address
  const char* office;
  const char* airport;  // as the tickets write the home airport
  const char* airport_address;
  const char* station;
  const char* home_city;
  const char* hotel_at_home;
  std::array<const char*, 4> airports;  // A, B, C, D by air
  std::array<const char*, 4> cities;
  const char* train_station;  // the train trip's far end
  const char* train_city;
  const char* day_trip_station;
  const char* day_trip_city;
};

void add_resident_year(util::sqlite::Connection& c, const Resident& r, bool night_at_home) {
  add_commute(c, "home-", "2025-01-06", 50, r.home, r.office, "30.00");
  struct AirTrip {
    const char *id, *out, *back;
    int to;
  };
  const AirTrip air[] = {{"a1", "2025-01-13", "2025-01-15", 0}, {"b1", "2025-02-17", "2025-02-19", 1},
                         {"c1", "2025-03-10", "2025-03-12", 2}, {"d1", "2025-05-12", "2025-05-14", 3},
                         {"a2", "2025-06-09", "2025-06-11", 0}, {"b2", "2025-06-23", "2025-06-25", 1},
                         {"c2", "2025-09-08", "2025-09-10", 2}, {"d2", "2025-10-20", "2025-10-22", 3}};
  for (const AirTrip& t : air) {
    const std::string id = t.id;
    add_billed_ride(c, id + "-to", fmt::format("{} 06:30", t.out).c_str(), r.home, r.airport_address, "80.00");
    add_timed_flight(c, id + "-out", t.out, "09:00", r.airport, r.airports[t.to]);
    add_stay_in(c, id, r.cities[t.to], t.out, t.back);
    add_timed_flight(c, id + "-back", t.back, "16:00", r.airports[t.to], r.airport);
    add_billed_ride(c, id + "-home", fmt::format("{} 19:30", t.back).c_str(), r.airport_address, r.home, "70.00");
  }
  add_priced_train(c, "tr-out", "2025-04-14", "08:00", r.station, r.train_station, "553.00");
  add_stay_in(c, "tr", r.train_city, "2025-04-14", "2025-04-16");
  add_priced_train(c, "tr-back", "2025-04-16", "17:00", r.train_station, r.station, "553.00");
  add_priced_train(c, "day-out", "2025-05-26", "08:00", r.station, r.day_trip_station, "60.00");
  add_priced_train(c, "day-back", "2025-05-26", "18:00", r.day_trip_station, r.station, "60.00");
  if (night_at_home) {
    add_seller_hotel_invoice(c, "night", std::string(r.hotel_at_home) + "有限公司", "2025-06-19", "680.00");
    add_hotel_stay(c, "night", r.home_city, r.hotel_at_home, "2025-06-18", "2025-06-19", "680.00", true);
  }
}

// Residents of 深圳, 成都 and 天津 through a year of trips, each with and
// without one night at a hotel at home: the night takes neither the home
// nor a trip, and every trip keeps its days and its hand sum.
TEST_F(TripDaysTest, ANightAtAHotelAtHomeLeavesTheHomeAndEveryTripOfTheYear) {
  const Resident residents[] = {
      {"深圳", "深圳市南山区科技园南区1号", "深圳市福田区深南大道6008号", "深圳宝安", "深圳宝安国际机场T3",
       "深圳北站", "深圳", "深圳福田香格里拉大酒店", {"北京首都", "上海虹桥", "成都双流", "杭州萧山"},
       {"北京", "上海", "成都", "杭州"}, "长沙南站", "长沙", "惠州南站", "惠州"},
      {"成都", "成都市武侯区天府大道北段1700号", "成都市锦江区红星路三段1号", "成都双流", "成都双流国际机场T2",
       "成都东站", "成都", "成都香格里拉大酒店", {"北京首都", "上海虹桥", "深圳宝安", "西安咸阳"},
       {"北京", "上海", "深圳", "西安"}, "重庆北站", "重庆", "德阳站", "德阳"},
      {"天津", "天津市河西区友谊路10号", "天津市和平区解放北路1号", "天津滨海", "天津滨海国际机场",
       "天津西站", "天津", "天津丽思卡尔顿酒店", {"上海虹桥", "广州白云", "成都双流", "深圳宝安"},
       {"上海", "广州", "成都", "深圳"}, "济南西站", "济南", "唐山站", "唐山"},
  };
  for (const Resident& r : residents) {
    const auto name = [&](const char* month, int to) { return fmt::format("{}{}出差", month, r.cities[to]); };
    const Trips expected = {{name("1月", 0), "2025-01-13", "2025-01-15", "3610.00"},
                            {name("2月", 1), "2025-02-17", "2025-02-19", "3610.00"},
                            {name("3月", 2), "2025-03-10", "2025-03-12", "3610.00"},
                            {fmt::format("4月{}出差", r.train_city), "2025-04-14", "2025-04-16", "2006.00"},
                            {name("5月", 3), "2025-05-12", "2025-05-14", "3610.00"},
                            {fmt::format("5月{}出差", r.day_trip_city), "2025-05-26", "2025-05-26", "120.00"},
                            {name("6月", 0), "2025-06-09", "2025-06-11", "3610.00"},
                            {name("6月", 1), "2025-06-23", "2025-06-25", "3610.00"},
                            {name("9月", 2), "2025-09-08", "2025-09-10", "3610.00"},
                            {name("10月", 3), "2025-10-20", "2025-10-22", "3610.00"}};
    for (const bool night : {false, true}) {
      SCOPED_TRACE(fmt::format("home {}{}", r.name, night ? ", a night at home" : ""));
      const VersionDbs dbs = version_dbs(fmt::format("{}-{}", r.name, night));
      run_version(dbs, [&](util::sqlite::Connection& c) { add_resident_year(c, r, night); });
      if (HasFatalFailure()) return;
      for (const auto& db : {dbs.tool, dbs.command}) {
        SCOPED_TRACE(db.string());
        EXPECT_EQ(trips(db), expected);
        TripOf trip_of_tickets = {{"ri-a1-to", name("1月", 0)}, {"ri-d2-home", name("10月", 3)}};
        if (night) trip_of_tickets.insert(trip_of_tickets.end(), {{"fo-night", "-"}, {"in-night", "-"}});
        expect_trip_of(db, trip_of_tickets);
        expect_only_known_cities(db);
        for (const auto& [ticket, trip] : trip_of(db))
          if (ticket.starts_with("home-")) EXPECT_EQ(trip, "-") << ticket;
      }
      EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
    }
  }
}

// Home 天津, flying out of 北京 three times: by train to 北京南, a ride to
// the airport, the flight, and the same way back; once from 天津滨海; two
// nights at a 天津 hotel and a meal at home. 北京, where the traveller only
// changes from the train to the plane, is no city of the trip's name; a ride
// to an office there on the way makes it one.
void add_tianjin_via_beijing(util::sqlite::Connection& c, bool office_in_beijing) {
  add_commute(c, "home-", "2025-01-06", 30, "天津市河西区友谊路10号", "天津市和平区解放北路1号", "25.00");
  // 广州 by 首都 and 大兴: 54.50 + 95 + 1300 + 900 + 1250 + 120 + 54.50.
  add_priced_train(c, "gz-tr-out", "2025-03-10", "07:00", "天津站", "北京南站", "54.50");
  if (office_in_beijing) {
    add_billed_ride(c, "gz-office", "2025-03-10 07:40", "北京南站", "北京市朝阳区建国路88号", "45.00");
    add_billed_ride(c, "gz-pek", "2025-03-10 09:00", "北京市朝阳区建国路88号", "首都机场T3", "50.00");
  } else {
    add_billed_ride(c, "gz-pek", "2025-03-10 07:50", "北京南站", "首都机场T3", "95.00");
  }
  add_invoiced_flight(c, "gz-out", "2025-03-10", "10:30", "PEK", "CAN", "2025-03-10", "1300.00");
  add_stay_in(c, "gz", "广州", "2025-03-10", "2025-03-12");
  add_invoiced_flight(c, "gz-back", "2025-03-12", "13:00", "CAN", "PKX", "2025-03-12", "1250.00");
  add_billed_ride(c, "gz-pkx", "2025-03-12 16:30", "大兴机场", "北京南站", "120.00");
  add_priced_train(c, "gz-tr-back", "2025-03-12", "18:00", "北京南站", "天津站", "54.50");
  // The hotel at home and a meal at home.
  add_seller_hotel_invoice(c, "home", "天津丽思卡尔顿酒店有限公司", "2025-04-10", "1400.00");
  add_hotel_stay(c, "home", "天津", "天津丽思卡尔顿酒店", "2025-04-08", "2025-04-10", "1400.00", true);
  add_meal(c, "meal-home", "2025-04-09", "天津狗不理餐饮有限公司", "200.00");
  // 深圳 by 首都 both ways: 54.50 + 85 + 1280 + 900 + 1280 + 88 + 54.50.
  add_priced_train(c, "sz-tr-out", "2025-05-19", "07:00", "天津南站", "北京南站", "54.50");
  add_billed_ride(c, "sz-pek", "2025-05-19 07:50", "北京南站", "北京首都国际机场T2", "85.00");
  add_timed_flight(c, "sz-out", "2025-05-19", "10:00", "北京首都", "深圳宝安");
  add_stay_in(c, "sz", "深圳", "2025-05-19", "2025-05-21");
  add_timed_flight(c, "sz-back", "2025-05-21", "12:00", "深圳宝安", "北京首都");
  add_billed_ride(c, "sz-home", "2025-05-21 15:30", "北京首都国际机场T2", "北京南站", "88.00");
  add_priced_train(c, "sz-tr-back", "2025-05-21", "17:00", "北京南站", "天津站", "54.50");
  // 成都 by 大兴 both ways: 54.50 + 110 + 1280 + 900 + 1280 + 110 + 54.50.
  add_priced_train(c, "cd-tr-out", "2025-08-18", "07:00", "天津站", "北京南站", "54.50");
  add_billed_ride(c, "cd-pkx", "2025-08-18 07:50", "北京南站", "北京大兴国际机场", "110.00");
  add_timed_flight(c, "cd-out", "2025-08-18", "11:00", "北京大兴", "成都双流");
  add_stay_in(c, "cd", "成都", "2025-08-18", "2025-08-20");
  add_timed_flight(c, "cd-back", "2025-08-20", "12:00", "成都双流", "北京大兴");
  add_billed_ride(c, "cd-home", "2025-08-20 16:00", "北京大兴国际机场", "北京南站", "110.00");
  add_priced_train(c, "cd-tr-back", "2025-08-20", "19:00", "北京南站", "天津站", "54.50");
  // 上海 from 天津滨海.
  add_timed_flight(c, "sh-out", "2025-10-13", "08:00", "天津滨海", "上海虹桥");
  add_stay_in(c, "sh", "上海", "2025-10-13", "2025-10-15");
  add_timed_flight(c, "sh-back", "2025-10-15", "18:00", "上海虹桥", "天津滨海");
}

TEST_F(TripDaysTest, ACityWhereTheTravellerOnlyChangesTrainForPlaneIsNoPlaceOfTheTrip) {
  struct Version {
    const char* name;
    bool office_in_beijing;
    Trips expected;
    TripOf trip_of;
  };
  const Version versions[] = {
      {"straight from the station to the airport",
       false,
       {{"3月广州出差", "2025-03-10", "2025-03-12", "3774.00"},
        {"5月深圳出差", "2025-05-19", "2025-05-21", "3742.00"},
        {"8月成都出差", "2025-08-18", "2025-08-20", "3789.00"},
        {"10月上海出差", "2025-10-13", "2025-10-15", "3460.00"}},
       {{"ri-gz-pek", "3月广州出差"}, {"gz-tr-back", "3月广州出差"}, {"ri-cd-home", "8月成都出差"},
        {"fo-home", "-"}, {"in-home", "-"}, {"meal-home", "-"}}},
      {"by an office in 北京 on the way out",
       true,
       {{"3月北京、广州出差", "2025-03-10", "2025-03-12", "3774.00"},
        {"5月深圳出差", "2025-05-19", "2025-05-21", "3742.00"},
        {"8月成都出差", "2025-08-18", "2025-08-20", "3789.00"},
        {"10月上海出差", "2025-10-13", "2025-10-15", "3460.00"}},
       {{"ri-gz-office", "3月北京、广州出差"}, {"fo-home", "-"}, {"meal-home", "-"}}},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const VersionDbs dbs = version_dbs(v.office_in_beijing ? "office" : "straight");
    run_version(dbs, [&](util::sqlite::Connection& c) { add_tianjin_via_beijing(c, v.office_in_beijing); });
    if (HasFatalFailure()) return;
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), v.expected);
      expect_trip_of(db, v.trip_of);
      for (const auto& [ticket, trip] : trip_of(db))
        if (ticket.starts_with("home-")) EXPECT_EQ(trip, "-") << ticket;
    }
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
}

// Home 上海 (January's 广州 trip). A change on the way out only: by train to
// 南京南, a ride to 禄口, the flight on to 成都 (73 + 65 + 1280 + 900 + 1280).
// A round of trains on one day with nothing else names the cities it
// changed in, as there is no other.
TEST_F(TripDaysTest, AChangeOnTheWayOutIsNoPlaceOfTheTripButARoundOfChangesIs) {
  const WholeTrips versions[] = {
      {"by train to 南京南 to fly to 成都",
       [](util::sqlite::Connection& c) {
         add_train(c, "nj-tr", "2025-07-14", "07:00", "上海虹桥站", "南京南站");
         add_billed_ride(c, "nkg", "2025-07-14 08:40", "南京南站", "南京禄口国际机场T2", "65.00");
         add_timed_flight(c, "cd-out", "2025-07-14", "11:00", "南京禄口", "成都双流");
         add_stay_in(c, "cd", "成都", "2025-07-14", "2025-07-16");
         add_timed_flight(c, "cd-back", "2025-07-16", "18:00", "成都双流", "上海虹桥");
       },
       {{"7月成都出差", "2025-07-14", "2025-07-16", "3598.00"}},
       {{"nj-tr", "7月成都出差"}, {"ri-nkg", "7月成都出差"}}},
      {"a day trip by train to 天津 before flying home from 北京",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "bj-out", "2025-07-28", "08:00", "上海虹桥", "北京首都");
         add_stay_in(c, "bj", "北京", "2025-07-28", "2025-07-30");
         add_train(c, "tj-out", "2025-07-30", "08:00", "北京南站", "天津站");
         add_train(c, "tj-back", "2025-07-30", "13:00", "天津站", "北京南站");
         add_timed_flight(c, "bj-back", "2025-07-30", "19:00", "北京首都", "上海虹桥");
       },
       {{"7月北京、天津出差", "2025-07-28", "2025-07-30", "3606.00"}},
       {{"tj-out", "7月北京、天津出差"}}},
      {"上海, 苏州, 杭州 and back in one day by train",
       [](util::sqlite::Connection& c) {
         add_train(c, "sz-tr", "2025-07-21", "07:00", "上海虹桥站", "苏州北站");
         add_train(c, "hz-tr", "2025-07-21", "09:00", "苏州北站", "杭州东站");
         add_train(c, "sh-tr", "2025-07-21", "18:00", "杭州东站", "上海虹桥站");
       },
       {{"7月苏州、杭州出差", "2025-07-21", "2025-07-21", "219.00"}},
       {{"hz-tr", "7月苏州、杭州出差"}}},
  };
  expect_whole_trips(versions);
}

// Home 上海 without a ride at home: ten trips to 北京, each with a stay and
// six rides there; and a weekly commuter flying to 北京 on Monday and back on
// Thursday, in a hotel there, three rides a day. Hundreds of mentions of 北京
// fall inside its stays, and 上海 stays home.
TEST_F(TripDaysTest, ACityStayedInTripAfterTripIsNeverHome) {
  struct Version {
    const char* name;
    int trips, days_apart, nights, rides_a_day;
  };
  const Version versions[] = {{"ten trips a month apart", 10, 28, 2, 2}, {"a weekly commuter", 12, 7, 3, 3}};
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const long first = db::etl::parse_iso_day("2025-01-06").value_or(0);
    Trips expected;
    const VersionDbs dbs = version_dbs(v.name);
    run_version(dbs, [&](util::sqlite::Connection& c) {
      for (int t = 0; t < v.trips; ++t) {
        const long out = first + static_cast<long>(t) * v.days_apart, back = out + v.nights;
        const std::string in = db::etl::format_iso_day(out), last = db::etl::format_iso_day(back);
        const std::string id = fmt::format("bj{}", t);
        add_timed_flight(c, id + "-out", in.c_str(), "07:30", "上海虹桥", "北京首都");
        add_stay_in(c, id, "北京", in.c_str(), last.c_str());
        for (long d = out; d <= back; ++d)
          for (int i = 0; i < v.rides_a_day; ++i)
            add_one_ride(c, fmt::format("{}-r{}-{}", id, d, i), fmt::format("{} {}:00", db::etl::format_iso_day(d), 11 + i).c_str(),
                         "北京市朝阳区建国门外大街1号", "北京市海淀区中关村大街27号");
        add_timed_flight(c, id + "-back", last.c_str(), "19:00", "北京首都", "上海虹桥");
        expected.push_back({fmt::format("{}月北京出差", std::stoi(in.substr(5, 2))), in, last, "3460.00"});
      }
    });
    if (HasFatalFailure()) return;
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), expected);
    }
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
}

}  // namespace
}  // namespace kvr::rebuild::test
