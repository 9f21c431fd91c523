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

}  // namespace
}  // namespace kvr::rebuild::test
