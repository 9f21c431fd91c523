/*
 * Tests the reader for ride-hailing itineraries in two parts: the trip table and the fields around
 * it. Table rows are read only below a column heading, and a row may run over several lines. Rows
 * print month and day without a year, so the year has to come from the trip period, the
 * application date, the text or the clock. The full parser then combines platform, passenger,
 * dates and totals with those rows.
 */
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/ride_itinerary.h"
#include "util/clock.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

using Opt = std::optional<std::string>;

// The column heading that opens a table. Its words, such as 车型 and 里程, are also field labels,
// which the last test relies on.
constexpr const char* kHeader = "序号 车型 上车时间 城市 起点 终点 里程[公里] 金额[元] 备注";

// Passes the text twice, as lines for the rows and whole for the search for a year. By default no
// period or application date is given.
std::vector<RideTripRow> rows_of(const std::string& text, const RideTripYearSource& years = {}) {
  return parse_ride_trip_rows(split_document_lines(text), text, years);
}

TEST(RideTripRows, RowSplitOverLinesWithYearFromText) {
  // The class 滴滴特快 and the time 12: 30 are broken up on purpose; both are put back together. The
  // city is the word after the weekday.
  const std::string table = std::string(kHeader) + "\n1 滴滴特\n快 05-01 12: 30 周三 北京市 朝阳区望京 海淀区中关村 12.3 45.60\n";
  const auto rows = rows_of("行程单 2025\n" + table);
  ASSERT_EQ(rows.size(), 1u);
  const RideTripRow& r = rows[0];
  EXPECT_EQ(r.trip_type, "滴滴特快");
  EXPECT_EQ(r.departure_time, "2025-05-01 12:30");
  EXPECT_EQ(r.city, "北京市");
  EXPECT_EQ(r.departure, "朝阳区望京");
  EXPECT_EQ(r.destination, "海淀区中关村");
  EXPECT_EQ(r.distance, "12.3公里");
  EXPECT_EQ(r.amount, "¥45.60");
  EXPECT_FALSE(r.car_type);
  EXPECT_FALSE(r.remark);
  // The latest year named in the text, not the first in a fixed list.
  EXPECT_EQ(rows_of("订单 2024 2026 2023\n" + table)[0].departure_time, "2026-05-01 12:30");
}

TEST(RideTripRows, YearFromPeriodApplyDateOrClock) {
  // The two rows lie on either side of New Year, so one year for the whole table would be wrong
  // for one of them.
  const std::string text = std::string(kHeader) + "\n1 快车 01-03 08:00 周三 上海市 甲地 乙站 3.0 10.00\n" +
                           "2 快车 12-30 08:00 周一 上海市 甲地 乙站 3.0 10.00\n";
  const auto span = rows_of(text, {"2024-12-28", "2025-01-05", std::nullopt});
  ASSERT_EQ(span.size(), 2u);
  // In the period 2024-12-28 to 2025-01-05, 01-03 fits only in 2025 and 12-30 only in 2024.
  EXPECT_EQ(span[0].departure_time, "2025-01-03 08:00");
  EXPECT_EQ(span[1].departure_time, "2024-12-30 08:00");
  const auto applied = rows_of(text, {std::nullopt, std::nullopt, "2025-01-10"});
  EXPECT_EQ(applied[0].departure_time, "2025-01-03 08:00");
  // In 2025 this day would come after the application date of 2025-01-10, so the year before is
  // used.
  EXPECT_EQ(applied[1].departure_time, "2024-12-30 08:00");
  // Neither the text nor the arguments name a year now, so the clock decides. It is fixed to make
  // the result independent of the day the test runs.
  util::Clock::set(std::chrono::sys_days(std::chrono::year(2031) / 6 / 1));
  EXPECT_EQ(rows_of(text)[0].departure_time, "2031-01-03 08:00");
  // The clock is shared by the whole process, so the fixed time must be cleared before other tests
  // run. The ASSERT above cannot skip this, as it comes before the clock is set.
  util::Clock::set(std::nullopt);
}

TEST(RideTripRows, ClassesPlacesAndTableBoundaries) {
  // The 页码 line closes the table until the heading is repeated, so the line with 6 快车 99.00
  // between them is ignored. The line with the trip count closes it as well, which drops the last
  // row.
  const std::string text = std::string(kHeader) +
                           "\n2 特快 05-02 09:00 周四 北京市 北京西站 国贸大厦 首都机场T3航站楼 30.5 99.00"
                           "\n3 甄选快车 05-03 09:00 周五 北京市 朝阳区|望京SOHO 海淀区|中关村 8.0 20.00"
                           "\n4 滴滴 05-04 10:00 周六 北京市 国贸 5.0 15.00"
                           "\n7 快车"
                           "\n5 拼车 05-08 10:00 周六 北京市 国贸 望京 5.0 16.00"
                           "\n页码：1/2\n这一行不在表里 6 快车 99.00\n" +
                           kHeader +
                           "\n6 快车 05-05 11:00 周日 上海市 人民广场 外滩 12.3 12.30"
                           "\n共3笔行程，合计45.60元\n7 快车 05-06 11:00 周一 上海市 A B 1.0 2.00\n";
  const auto rows = rows_of(text);
  ASSERT_EQ(rows.size(), 5u);
  // The short class 特快 is completed to 滴滴特快.
  EXPECT_EQ(rows[0].trip_type, "滴滴特快");
  // Three words stand for two places. The first two are joined as the departure, and the last one
  // is the destination.
  EXPECT_EQ(rows[0].departure, "北京西站国贸大厦");
  EXPECT_EQ(rows[0].destination, "首都机场T3航站楼");
  EXPECT_EQ(rows[1].trip_type, "甄选快车");
  EXPECT_EQ(rows[1].departure, "朝阳区望京SOHO");
  EXPECT_EQ(rows[1].destination, "海淀区中关村");
  // "4 滴滴" is a class start without its ending: no class, kept for its amount.
  EXPECT_FALSE(rows[2].trip_type);
  EXPECT_EQ(rows[2].amount, "¥15.00");
  // A single place is taken as the departure, and the destination stays absent.
  EXPECT_EQ(rows[2].departure, "国贸");
  EXPECT_FALSE(rows[2].destination);
  // "5 拼车" starts no row: it continues the row opened by "7 快车".
  EXPECT_EQ(rows[3].trip_type, "快车");
  EXPECT_EQ(rows[3].amount, "¥16.00");
  // Distance 12.3 and amount 12.30: the places stop where the distance starts.
  EXPECT_EQ(rows[4].departure, "人民广场");
  EXPECT_EQ(rows[4].destination, "外滩");
  EXPECT_EQ(rows[4].distance, "12.3公里");
}
TEST(RideTripRows, NoHeaderNoRowsAndDroppedRows) {
  EXPECT_TRUE(rows_of("1 快车 05-01 12:30 周三 北京市 A B 1.0 2.00\n").empty());
  // A class alone is enough to keep a row, even without time, places or amount.
  EXPECT_TRUE(rows_of(std::string(kHeader) + "\n9 特惠\n").size() == 1);
  EXPECT_TRUE(rows_of(std::string(kHeader) + "\n10 出租车 no amount here\n").size() == 1);
  EXPECT_TRUE(rows_of(std::string(kHeader) + "\n说明 文字\n").empty());  // neither class nor amount
  // The word ends in 市 but is not accepted as a city; 杭州市 in the next line is.
  EXPECT_EQ(extract_city_after_weekday("周三 舒适市"), std::nullopt);
  EXPECT_EQ(extract_city_after_weekday("周三 杭州市 西湖"), "杭州市");
  // Blanks inside a class name are closed, while the blank between two different classes stays.
  EXPECT_EQ(normalize_vehicle_classes("滴滴 特 快 惊喜特 价 甄选 快车"), "滴滴特快 惊喜特价 甄选快车");
  // The bytes E3 80 80 are the ideographic space, which is removed like a normal blank. The
  // literal is split because c is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(remove_whitespace_and_bars(" a|b\xE3\x80\x80" "c "), "abc");
  RideTripRow row;
  row.trip_type = "快车";
  row.amount = "¥2.00";
  EXPECT_EQ(ride_trip_rows_json({row}),
            R"([{"trip_type":"快车","car_type":null,"departure":null,"destination":null,"departure_time":null,)"
            R"("arrival_time":null,"distance":null,"duration":null,"amount":"¥2.00","city":null,"remark":null}])");
}

TEST(RideItinerary, HeaderFields) {
  // A full document with traps: an order number that contains a phone number, two application
  // dates, and a table whose distance differs from the one in the header.
  const std::string text =
      "DiDi Chuxing 行程单\n"
      "订单 9913812345678901\n"
      "乘客：张三 手机号 13912345678\n"
      "申请日期：2024-05-02\n"
      "申请日期: 2024-06-01\n"
      "行程起止日期：2024-05-01 至 2024-05-31\n"
      "共 3 笔行程，合计 45.60 元\n"
      "下单时间: 2024-05-01 12:00\n"
      "从 北京南站 到 首都机场T3航站楼\n"
      "车型：舒适型\n"
      "车牌号：京A·12345\n"
      "司机：李四\n"
      "用时 1小时20分钟\n"
      "里程: 15.2公里\n" +
      std::string(kHeader) + "\n1 快车 05-01 12:30 周三 北京市 北京南站 首都机场 20.0 45.60\n";
  const auto r = parse_ride_hailing_itinerary_text(text);
  EXPECT_EQ(r.platform, "滴滴出行");
  EXPECT_EQ(r.passenger_name, "张三");
  EXPECT_EQ(r.phone, "13912345678");  // the order number's inner digits are no phone
  // Of the two application dates the later line stands.
  EXPECT_EQ(r.apply_date, "2024-06-01");
  EXPECT_EQ(r.trip_start_date, "2024-05-01");
  EXPECT_EQ(r.trip_end_date, "2024-05-31");
  EXPECT_EQ(r.trip_count, 3);
  EXPECT_EQ(r.total_amount, "¥45.60");
  EXPECT_EQ(r.order_time, "2024-05-01 12:00");
  EXPECT_EQ(r.departure, "北京南站");
  EXPECT_EQ(r.destination, "首都机场T3航站楼");
  EXPECT_EQ(r.car_type, "舒适型");
  // The dot between 京A and the digits is dropped.
  EXPECT_EQ(r.license_plate, "京A12345");
  EXPECT_EQ(r.driver_name, "李四");
  EXPECT_EQ(r.duration, "1小时20分钟");  // the 下单时间 line sets no duration
  // Taken from the 里程 line; the 20.0 in the table row does not replace it.
  EXPECT_EQ(r.distance, "15.2公里");
  ASSERT_EQ(r.trips.size(), 1u);
  EXPECT_EQ(r.trips[0].departure_time, "2024-05-01 12:30");
}

TEST(RideItinerary, SmallCases) {
  EXPECT_EQ(parse_ride_hailing_itinerary_text(""), ParsedRideItinerary{});
  // The platform follows a fixed preference, not the position in the text: 滴滴 wins although 美团
  // comes first. In the next line t3 matches in lower case and also beats 美团.
  EXPECT_EQ(parse_ride_hailing_itinerary_text("美团 与 滴滴\n").platform, "滴滴出行");
  EXPECT_EQ(parse_ride_hailing_itinerary_text("航站楼 t3\n美团打车").platform, "T3出行");
  // The count is too large for a 32-bit integer. It is left absent, and the sum on the same line
  // is still read.
  const auto big = parse_ride_hailing_itinerary_text("共 12345678901 笔行程，合计 45.60 元");
  EXPECT_FALSE(big.trip_count);
  EXPECT_EQ(big.total_amount, "¥45.60");
  EXPECT_EQ(parse_ride_hailing_itinerary_text("时长: 35分钟").duration, "35分钟");
  // A bare number is taken as minutes.
  EXPECT_EQ(parse_ride_hailing_itinerary_text("时长 45").duration, "45分钟");
  EXPECT_EQ(parse_ride_hailing_itinerary_text("下单时间: 2024-05-01 12:00").duration, std::nullopt);
  EXPECT_EQ(parse_ride_hailing_itinerary_text("车型：一二三四五六七八九十").car_type, std::nullopt);  // 30 bytes
  // An amount with a label beats a bare one. In the next line no label exists, and the first
  // amount is used.
  EXPECT_EQ(parse_ride_hailing_itinerary_text("合计 ¥88.00\n¥12.30").total_amount, "¥88.00");
  EXPECT_EQ(parse_ride_hailing_itinerary_text("备注\n¥12.30\n¥20.00").total_amount, "¥12.30");
  // The destination is 51 characters long and is refused; the departure is then dropped too,
  // although 甲 alone is short enough.
  EXPECT_EQ(parse_ride_hailing_itinerary_text("从 甲 到 " + std::string(51, 'x')).departure, std::nullopt);
  // The heading alone must not yield values: 终点 after 起点, for example, is the next column and not
  // a place.
  const auto header = parse_ride_hailing_itinerary_text(kHeader);
  EXPECT_FALSE(header.departure);
  EXPECT_FALSE(header.destination);
  EXPECT_FALSE(header.car_type);
  EXPECT_FALSE(header.distance);
  // The first eleven digits look like a mobile number, but the run goes on to fourteen, so no
  // phone is taken.
  EXPECT_EQ(parse_ride_hailing_itinerary_text("电话 13912345678901").phone, std::nullopt);
}

}  // namespace
}  // namespace kvr::pdf_extractor
