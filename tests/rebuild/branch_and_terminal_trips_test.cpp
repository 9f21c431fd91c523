// Whole years whose documents name a place by a word of two places: a meal's
// branch named after a district or a street of its company's city that is
// also another city's name (朝阳, 中山五路), and a ride to the airport
// written by the airport's own name and its terminal alone (浦东T2, 天府T1).
// Each trip by its hand sum, through the tool and the page's command.
#include "rebuild/trip_days_fixture.h"

namespace kvr::rebuild::test {
namespace {

constexpr const char* kFlatBeijing = "北京市朝阳区建国路88号";
constexpr const char* kWorkBeijing = "北京市海淀区中关村大街27号";
constexpr const char* kFlatGuangzhou = "广州市越秀区东风中路300号";
constexpr const char* kWorkGuangzhou = "广州市天河区体育西路1号";
constexpr const char* kFlatChangchun = "长春市南关区人民大街2000号";
constexpr const char* kWorkChangchun = "长春市朝阳区工农大路1000号";

// Trips whose way back was lost, followed by a day at home with a meal at a
// branch of a chain of the home city named after one of its districts or
// streets and that day's commute: the meal is at home and the trip ends the
// day before. A branch written as the other city with 市 is in that city and
// keeps its day in the trip; so is a branch in the real city of that name.
// Homes 北京, 广州 and 长春, a database each.
TEST_F(TripDaysTest, AMealAtABranchNamedAfterAHomeDistrictOrStreetIsAtHome) {
  const WholeTrips versions[] = {
      {"home 北京",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "北京首都", "广州白云", "广州");
         // 上海, the way back lost: 553 + 1500 + 268.
         add_priced_train(c, "sh-out", "2025-09-01", "08:00", "北京南", "上海虹桥", "553.00");
         add_seller_hotel_invoice(c, "sh", "上海和平饭店有限公司", "2025-09-03", "1500.00");
         add_hotel_stay(c, "sh", "上海", "上海和平饭店", "2025-09-01", "2025-09-03", "1500.00", true);
         add_meal(c, "meal-sh", "2025-09-02", "上海老正兴菜馆有限公司", "268.00");
         add_meal(c, "meal-cy", "2025-09-04", "北京某某餐饮有限公司朝阳大悦城店", "180.00");
         add_ride_invoice(c, "home-0904", "2025-09-04", kFlatBeijing, kWorkBeijing, "30.00");
         // 南京, the way back lost: 443 + 900 + 150.
         add_priced_train(c, "nj-out", "2025-10-13", "08:00", "北京南", "南京南", "443.00");
         add_stay_in(c, "nj", "南京", "2025-10-13", "2025-10-15");
         add_meal(c, "meal-nj", "2025-10-14", "南京大牌档餐饮有限公司", "150.00");
         add_meal(c, "meal-cym", "2025-10-16", "北京某某餐饮有限公司朝阳门店", "96.00");
         add_ride_invoice(c, "home-1016", "2025-10-16", kWorkBeijing, kFlatBeijing, "32.00");
         // 杭州, the way back lost: 1100 + 900.
         add_invoiced_flight(c, "hz-out", "2025-11-03", "08:00", "PEK", "HGH", "2025-11-03", "1100.00");
         add_stay_in(c, "hz", "杭州", "2025-11-03", "2025-11-05");
         add_meal(c, "meal-cyg", "2025-11-06", "北京某某餐饮有限公司朝阳公园店", "210.00");
         add_ride_invoice(c, "home-1106", "2025-11-06", kFlatBeijing, kWorkBeijing, "29.00");
         // 朝阳 of 辽宁, the way back lost, a lunch at the chain's branch
         // there on the day after check-out and a ride billed at home that
         // day (a family member's): 1280 + 900 + 230.
         add_timed_flight(c, "cy-out", "2025-12-01", "08:00", "北京首都", "CHG");
         add_stay_in(c, "cy", "朝阳", "2025-12-01", "2025-12-02");
         add_meal(c, "meal-cys", "2025-12-03", "北京某某餐饮有限公司朝阳市分公司", "230.00");
         add_ride_invoice(c, "home-1203", "2025-12-03", kWorkBeijing, kFlatBeijing, "27.00");
         add_ride_invoice(c, "home-1204", "2025-12-04", kFlatBeijing, kWorkBeijing, "31.00");
       },
       {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"9月上海出差", "2025-09-01", "2025-09-03", "2321.00"},
        {"10月南京出差", "2025-10-13", "2025-10-15", "1493.00"},
        {"11月杭州出差", "2025-11-03", "2025-11-05", "2000.00"},
        {"12月朝阳出差", "2025-12-01", "2025-12-03", "2410.00"}},
       {{"meal-sh", "9月上海出差"},
        {"meal-cy", "-"},
        {"home-0904", "-"},
        {"meal-cym", "-"},
        {"meal-cyg", "-"},
        {"meal-cys", "12月朝阳出差"},
        {"home-1203", "-"},
        {"home-1204", "-"}}},
      {"home 广州",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "广州白云", "上海虹桥", "上海");
         // 长沙, the way back lost: 314 + 1200 + 156.
         add_priced_train(c, "cs-out", "2025-09-01", "08:00", "广州南", "长沙南", "314.00");
         add_seller_hotel_invoice(c, "cs", "长沙某某酒店有限公司", "2025-09-03", "1200.00");
         add_hotel_stay(c, "cs", "长沙", "长沙某酒店", "2025-09-01", "2025-09-03", "1200.00", true);
         add_meal(c, "meal-cs", "2025-09-02", "长沙某某餐饮有限公司", "156.00");
         add_meal(c, "meal-zs5", "2025-09-04", "广州某某餐饮有限公司中山五路店", "120.00");
         add_ride_invoice(c, "home-0904", "2025-09-04", kFlatGuangzhou, kWorkGuangzhou, "28.00");
         // 武汉, the way back lost: 1280 + 900.
         add_timed_flight(c, "wh-out", "2025-10-13", "09:00", "广州白云", "武汉天河");
         add_stay_in(c, "wh", "武汉", "2025-10-13", "2025-10-15");
         add_meal(c, "meal-zs1", "2025-10-16", "广州某某餐饮有限公司中山一路店", "88.00");
         add_ride_invoice(c, "home-1016", "2025-10-16", kWorkGuangzhou, kFlatGuangzhou, "26.00");
         // 珠海, the way back lost, a dinner at the chain's branch in the
         // city 中山 on the way home and a ride billed at home that day (a
         // family member's): 70 + 900 + 166.
         add_priced_train(c, "zh-out", "2025-11-03", "08:00", "广州南", "珠海", "70.00");
         add_stay_in(c, "zh", "珠海", "2025-11-03", "2025-11-04");
         add_meal(c, "meal-zsc", "2025-11-05", "广州某某餐饮有限公司中山石岐店", "166.00");
         add_ride_invoice(c, "home-1105", "2025-11-05", kWorkGuangzhou, kFlatGuangzhou, "25.00");
         add_ride_invoice(c, "home-1106", "2025-11-06", kFlatGuangzhou, kWorkGuangzhou, "24.00");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"9月长沙出差", "2025-09-01", "2025-09-03", "1670.00"},
        {"10月武汉出差", "2025-10-13", "2025-10-15", "2180.00"},
        {"11月珠海、中山出差", "2025-11-03", "2025-11-05", "1136.00"}},
       {{"meal-zs5", "-"},
        {"home-0904", "-"},
        {"meal-zs1", "-"},
        {"meal-zsc", "11月珠海、中山出差"},
        {"home-1105", "-"},
        {"home-1106", "-"}}},
      {"home 长春",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "长春龙嘉", "上海虹桥", "上海");
         // 哈尔滨, the way back lost: 102 + 900 + 138.
         add_priced_train(c, "hrb-out", "2025-09-01", "08:00", "长春", "哈尔滨西", "102.00");
         add_stay_in(c, "hrb", "哈尔滨", "2025-09-01", "2025-09-03");
         add_meal(c, "meal-hrb", "2025-09-02", "哈尔滨老厨家餐饮有限公司", "138.00");
         add_meal(c, "meal-cc", "2025-09-04", "长春某某餐饮有限公司朝阳店", "118.00");
         add_ride_invoice(c, "home-0904", "2025-09-04", kFlatChangchun, kWorkChangchun, "22.00");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"9月哈尔滨出差", "2025-09-01", "2025-09-03", "1140.00"}},
       {{"meal-hrb", "9月哈尔滨出差"}, {"meal-cc", "-"}, {"home-0904", "-"}}},
  };
  expect_whole_trips(versions, false);
}

// The same for a branch written in brackets after the company's part and a
// shop named after a numbered road with no company part: the meal is at
// home. A meal in the real 朝阳 or 中山, by a seller written with 市, keeps
// its day in the trip there. Homes 北京 and 广州.
TEST_F(TripDaysTest, AMealAtABracketedBranchOrANumberedRoadShopAtHomeEndsTheTripBefore) {
  const WholeTrips versions[] = {
      {"home 北京",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "北京首都", "广州白云", "广州");
         // 上海, the way back lost: 553 + 1400 + 200.
         add_priced_train(c, "sh-out", "2025-07-07", "08:00", "北京南", "上海虹桥", "553.00");
         add_seller_hotel_invoice(c, "sh", "上海某某酒店有限公司", "2025-07-09", "1400.00");
         add_hotel_stay(c, "sh", "上海", "上海某某酒店", "2025-07-07", "2025-07-09", "1400.00", true);
         add_meal(c, "meal-sh", "2025-07-08", "上海老正兴菜馆有限公司", "200.00");
         add_meal(c, "meal-cy", "2025-07-10", "北京某某餐饮有限公司(朝阳店)", "180.00");
         add_ride_invoice(c, "home-0710", "2025-07-10", kFlatBeijing, kWorkBeijing, "30.00");
         // 朝阳 of 辽宁, the way back lost, a lunch there the day after
         // check-out and a ride billed at home that day: 1280 + 900 + 95.
         add_timed_flight(c, "cy-out", "2025-08-04", "08:00", "北京首都", "CHG");
         add_stay_in(c, "cy", "朝阳", "2025-08-04", "2025-08-05");
         add_meal(c, "meal-cys", "2025-08-06", "朝阳市某某餐饮有限公司", "95.00");
         add_ride_invoice(c, "home-0806", "2025-08-06", kWorkBeijing, kFlatBeijing, "27.00");
         add_ride_invoice(c, "home-0807", "2025-08-07", kFlatBeijing, kWorkBeijing, "31.00");
       },
       {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"7月上海出差", "2025-07-07", "2025-07-09", "2153.00"},
        {"8月朝阳出差", "2025-08-04", "2025-08-06", "2275.00"}},
       {{"meal-sh", "7月上海出差"},
        {"in-sh", "7月上海出差"},
        {"meal-cy", "-"},
        {"home-0710", "-"},
        {"meal-cys", "8月朝阳出差"},
        {"home-0806", "-"}}},
      {"home 广州",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "广州白云", "上海虹桥", "上海");
         // 长沙, the way back lost: 314 + 1200 + 156.
         add_priced_train(c, "cs-out", "2025-07-07", "08:00", "广州南", "长沙南", "314.00");
         add_seller_hotel_invoice(c, "cs", "长沙某某酒店有限公司", "2025-07-09", "1200.00");
         add_hotel_stay(c, "cs", "长沙", "长沙某酒店", "2025-07-07", "2025-07-09", "1200.00", true);
         add_meal(c, "meal-cs", "2025-07-08", "长沙某某餐饮有限公司", "156.00");
         add_meal(c, "meal-zs5", "2025-07-10", "中山五路某某小吃店", "45.00");
         add_ride_invoice(c, "home-0710", "2025-07-10", kFlatGuangzhou, kWorkGuangzhou, "28.00");
         // 中山, the way back lost, a dinner there the day after check-out
         // and a ride billed at home that day: 34.50 + 900 + 128.
         add_priced_train(c, "zs-out", "2025-08-04", "08:00", "广州南", "中山", "34.50");
         add_stay_in(c, "zs", "中山", "2025-08-04", "2025-08-05");
         add_meal(c, "meal-zsc", "2025-08-06", "中山市某某餐饮有限公司", "128.00");
         add_ride_invoice(c, "home-0806", "2025-08-06", kWorkGuangzhou, kFlatGuangzhou, "25.00");
         add_ride_invoice(c, "home-0807", "2025-08-07", kFlatGuangzhou, kWorkGuangzhou, "24.00");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"7月长沙出差", "2025-07-07", "2025-07-09", "1670.00"},
        {"8月中山出差", "2025-08-04", "2025-08-06", "1062.50"}},
       {{"meal-cs", "7月长沙出差"},
        {"meal-zs5", "-"},
        {"home-0710", "-"},
        {"meal-zsc", "8月中山出差"},
        {"home-0806", "-"}}},
  };
  expect_whole_trips(versions, false);
}

// Rides between home and the airport whose address writes the airport by its
// own name and terminal alone (浦东T2, 上海虹桥T2, 双流T2, 天府T1, 天河T3,
// 白云T2) are their flights' rides; a ride to the city's other airport (虹桥T2
// before a PVG flight, 双流T2 before a TFU one) and one to a district of the
// same name as another city's airport (天河T3 at home in 广州) stay out.
// Homes 上海, 成都, 武汉 and 广州, a database each.
TEST_F(TripDaysTest, ARideToTheAirportWrittenByItsNameAndTerminalAloneJoinsItsFlightsTrip) {
  const WholeTrips at_shanghai[] = {
      {"home 上海",
       [](util::sqlite::Connection& c) {
         // 西安 from 浦东: 90 + 1050 + 900 + 990 + 95.
         add_ride_invoice(c, "didi-sha-wrong", "2025-10-13", kHome, "虹桥T2", "60.00");
         add_ride_invoice(c, "didi-xa-out", "2025-10-13", kHome, "浦东T2", "90.00");
         add_invoiced_flight(c, "xa-out", "2025-10-13", "09:00", "PVG", "XIY", "2025-10-13", "1050.00");
         add_stay_in(c, "xa", "西安", "2025-10-13", "2025-10-15");
         add_invoiced_flight(c, "xa-back", "2025-10-15", "17:00", "XIY", "PVG", "2025-10-15", "990.00");
         add_ride_invoice(c, "didi-xa-back", "2025-10-15", "上海浦东T2", kHome, "95.00");
         // 深圳 from 虹桥: 92 + 1100 + 900 + 1000 + 93.
         add_ride_invoice(c, "didi-sz-out", "2025-11-17", kHome, "虹桥T2", "92.00");
         add_invoiced_flight(c, "sz-out", "2025-11-17", "08:00", "SHA", "SZX", "2025-11-17", "1100.00");
         add_stay_in(c, "sz", "深圳", "2025-11-17", "2025-11-19");
         add_invoiced_flight(c, "sz-back", "2025-11-19", "18:00", "SZX", "SHA", "2025-11-19", "1000.00");
         add_ride_invoice(c, "didi-sz-back", "2025-11-19", "上海虹桥T2", kHome, "93.00");
       },
       {{"10月西安出差", "2025-10-13", "2025-10-15", "3125.00"},
        {"11月深圳出差", "2025-11-17", "2025-11-19", "3185.00"}},
       {{"didi-sha-wrong", "-"},
        {"didi-xa-out", "10月西安出差"},
        {"didi-xa-back", "10月西安出差"},
        {"didi-sz-out", "11月深圳出差"},
        {"didi-sz-back", "11月深圳出差"}}},
  };
  expect_whole_trips(at_shanghai);

  constexpr const char* kFlatChengdu = "成都市锦江区红星路三段1号";
  constexpr const char* kFlatWuhan = "武汉市武昌区中北路1号";
  const WholeTrips elsewhere[] = {
      {"home 成都",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "成都双流", "广州白云", "广州");
         // 昆明 from 双流: 90 + 900 + 900 + 850 + 95.
         add_ride_invoice(c, "didi-km-out", "2025-04-07", kFlatChengdu, "双流T2", "90.00");
         add_invoiced_flight(c, "km-out", "2025-04-07", "09:00", "CTU", "KMG", "2025-04-07", "900.00");
         add_stay_in(c, "km", "昆明", "2025-04-07", "2025-04-09");
         add_invoiced_flight(c, "km-back", "2025-04-09", "16:00", "KMG", "CTU", "2025-04-09", "850.00");
         add_ride_invoice(c, "didi-km-back", "2025-04-09", "成都双流T2", kFlatChengdu, "95.00");
         // 西安 from 天府, a ride to 双流 that morning too: 94 + 1100 + 900 + 1050 + 91.
         add_ride_invoice(c, "didi-ctu-wrong", "2025-05-12", kFlatChengdu, "双流T2", "70.00");
         add_ride_invoice(c, "didi-xa-out", "2025-05-12", kFlatChengdu, "天府T1", "94.00");
         add_invoiced_flight(c, "xa-out", "2025-05-12", "10:00", "TFU", "XIY", "2025-05-12", "1100.00");
         add_stay_in(c, "xa", "西安", "2025-05-12", "2025-05-14");
         add_invoiced_flight(c, "xa-back", "2025-05-14", "16:00", "XIY", "TFU", "2025-05-14", "1050.00");
         add_ride_invoice(c, "didi-xa-back", "2025-05-14", "天府T1", kFlatChengdu, "91.00");
       },
       {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"4月昆明出差", "2025-04-07", "2025-04-09", "2835.00"},
        {"5月西安出差", "2025-05-12", "2025-05-14", "3235.00"}},
       {{"didi-km-out", "4月昆明出差"},
        {"didi-km-back", "4月昆明出差"},
        {"didi-ctu-wrong", "-"},
        {"didi-xa-out", "5月西安出差"},
        {"didi-xa-back", "5月西安出差"}}},
      {"home 武汉",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "武汉天河", "上海虹桥", "上海");
         // 北京, the ride out on an itinerary with its city (an itinerary bills
         // nothing): 1200 + 900 + 1150 + 92.
         add_one_ride(c, "iti-wuh", "2025-06-09 06:30", kFlatWuhan, "天河T3", "武汉市");
         add_invoiced_flight(c, "bj-out", "2025-06-09", "08:30", "WUH", "PEK", "2025-06-09", "1200.00");
         add_stay_in(c, "bj", "北京", "2025-06-09", "2025-06-11");
         add_invoiced_flight(c, "bj-back", "2025-06-11", "16:00", "PEK", "WUH", "2025-06-11", "1150.00");
         add_ride_invoice(c, "didi-wuh", "2025-06-11", "天河T3", kFlatWuhan, "92.00");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"6月北京出差", "2025-06-09", "2025-06-11", "3342.00"}},
       {{"iti-wuh", "6月北京出差"}, {"didi-wuh", "6月北京出差"}}},
      {"home 广州",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "广州白云", "上海虹桥", "上海");
         // 成都 from 白云, a ride to 天河 (a district here) that morning: 95 + 1300 + 900 + 1250 + 90.
         add_ride_invoice(c, "didi-th", "2025-08-04", kFlatGuangzhou, "天河T3", "40.00");
         add_ride_invoice(c, "didi-cd-out", "2025-08-04", kFlatGuangzhou, "白云T2", "95.00");
         add_invoiced_flight(c, "cd-out", "2025-08-04", "10:00", "CAN", "CTU", "2025-08-04", "1300.00");
         add_stay_in(c, "cd", "成都", "2025-08-04", "2025-08-06");
         add_invoiced_flight(c, "cd-back", "2025-08-06", "16:00", "CTU", "CAN", "2025-08-06", "1250.00");
         add_ride_invoice(c, "didi-cd-back", "2025-08-06", "白云T2", kFlatGuangzhou, "90.00");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"8月成都出差", "2025-08-04", "2025-08-06", "3635.00"}},
       {{"didi-th", "-"}, {"didi-cd-out", "8月成都出差"}, {"didi-cd-back", "8月成都出差"}}},
  };
  expect_whole_trips(elsewhere, false);
}

}  // namespace
}  // namespace kvr::rebuild::test
