// The shared text builders of the template answers: amounts, dates, place
// cells, briefs, detail tables, route narrative and the plan requests.
#include "ai/plan/presentation/presentation_helpers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace kvr::ai::plan::presentation {
namespace {

// Checks the text builders one at a time against literal strings, from single amounts and dates up
// to whole tables and route sentences. The small rules return inside the larger results: weekdays
// in the trip headlines, plain amounts in the table cells, place rules in the departure and
// arrival columns. detail makes a bare ticket row on which leg, stay and hotel_document build, and
// ticket does the same for list items. Fields that a builder leaves unset are part of the test,
// since many expectations concern fallbacks. The tests are independent of each other.
TEST(AmountFormatting, CommasRoundingAndSigns) {
  struct Case {
    double amount;
    const char* commas;
    const char* plain;
  };
  // Each row gives the amount, its text with commas and its text without. 0.375 is also an exact
  // tie and goes up to the even digit 8. A small negative amount keeps its sign after rounding to
  // zero, but negative zero itself prints without one.
  const Case cases[] = {
      {0, "0.00", "0.00"},
      {5, "5.00", "5.00"},
      {999.5, "999.50", "999.50"},
      {1000, "1,000.00", "1000.00"},
      {1234567.891, "1,234,567.89", "1234567.89"},
      {-1234.5, "-1,234.50", "-1234.50"},
      {0.125, "0.12", "0.12"},  // exact tie to even
      {0.375, "0.38", "0.38"},
      {2.675, "2.67", "2.67"},  // the double lies below the tie
      {-0.001, "-0.00", "-0.00"},
      {-0.0, "0.00", "0.00"},
      // other magnitudes than the worked examples
      {98765432.1, "98,765,432.10", "98765432.10"},
      {100000, "100,000.00", "100000.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_amount_with_commas(c.amount), c.commas) << c.amount;
    EXPECT_EQ(format_amount_plain(c.amount), c.plain) << c.amount;
  }
}

// The weekday is added only to a real calendar date in the form YYYY-MM-DD. Leap day 2028 is
// accepted.
TEST(DateFormatting, WeekdaysRangesAndPeriodLabels) {
  EXPECT_EQ(format_date_with_weekday("2025-03-02"), "2025-03-02（周日）");
  EXPECT_EQ(format_date_with_weekday("2031-07-14"), "2031-07-14（周一）");
  EXPECT_EQ(format_date_with_weekday("2028-02-29"), "2028-02-29（周二）");
  // Other separators, a trailing time, empty text and the impossible February 30 all come back
  // unchanged instead of failing.
  for (const char* unchanged : {"2025/03/02", "2025-03-02 08:00:00", "", "2025-02-30"})
    EXPECT_EQ(format_date_with_weekday(unchanged), unchanged);
  // Each end is formatted separately, so an unreadable start does not stop the end from getting
  // its weekday, and equal ends are both printed.
  EXPECT_EQ(format_date_range_with_weekdays("x", "2025-03-02"), "x ~ 2025-03-02（周日）");
  EXPECT_EQ(format_date_range_with_weekdays("2025-03-02", "2025-03-02"), "2025-03-02（周日） ~ 2025-03-02（周日）");

  // Only year and month are compared. Two dates in the same month give the month label even if
  // they are reversed or cover just part of it, and the month loses its leading zero.
  EXPECT_EQ(format_period_label("2025-03-01", "2025-03-31"), "2025年3月");
  EXPECT_EQ(format_period_label("2025-03-31", "2025-03-01"), "2025年3月");
  EXPECT_EQ(format_period_label("2033-11-02", "2033-11-20"), "2033年11月");
  EXPECT_EQ(format_period_label("2025-03-01", "2025-04-01"), "2025-03-01 至 2025-04-01");
  // The same month in different years must not collapse into one label.
  EXPECT_EQ(format_period_label("2024-03-01", "2025-03-31"), "2024-03-01 至 2025-03-31");
  EXPECT_EQ(format_period_label("2025-03-01", ""), "2025-03-01 至 ");
}

// Everything but id, type and date stays unset; tests that do not set a date rely on 2025-03-01.
TicketDetail detail(std::string line_type) {
  TicketDetail d;
  d.ticket_record_id = "t";
  d.line_type = std::move(line_type);
  d.biz_date = "2025-03-01";
  return d;
}

// The cell rules depend on the ticket type. A toll place is cut to four characters, counted as
// characters and not as UTF-8 bytes: 杭州市西湖区 becomes 杭州市西.
TEST(PlaceCells, TollRideAndGeneralRules) {
  TicketDetail toll = detail("toll_invoice");
  toll.origin_city = "浦东新区张江镇";
  // A city of blanks counts as missing, so the end location is used instead.
  toll.dest_city = "  ";
  toll.end_location = "杭州市西湖区";
  EXPECT_EQ(detail_departure_place(toll), "浦东新区");
  EXPECT_EQ(detail_arrival_place(toll), "杭州市西");

  // A ride prefers the exact location to the city. The arrival has no location, so there the city
  // is shown.
  TicketDetail ride = detail("ride_hailing_invoice");
  ride.origin_city = "上海";
  ride.start_location = "虹桥站";
  ride.dest_city = "上海";
  EXPECT_EQ(detail_departure_place(ride), "虹桥站");
  EXPECT_EQ(detail_arrival_place(ride), "上海");

  // For a train the order is reversed: the city wins over the station. With neither, the cell is a
  // dash.
  TicketDetail train = detail("train");
  train.origin_city = "上海";
  train.start_location = "上海虹桥";
  EXPECT_EQ(detail_departure_place(train), "上海");
  EXPECT_EQ(detail_arrival_place(train), "-");

  TicketDetail hotel = detail("hotel");
  // Starts with a full-width space, so trimming has to remove that as well as the ASCII blank at
  // the end.
  hotel.hotel_name = "　全季酒店 ";
  EXPECT_EQ(detail_departure_place(hotel), "-");
  EXPECT_EQ(detail_arrival_place(hotel), "全季酒店");

  // The list item is a different type but must follow the same rules as the detail row.
  TicketListItem item;
  item.line_type = "ride";
  item.end_location = " 静安寺 ";
  EXPECT_EQ(detail_arrival_place(item), "静安寺");
}

TEST(TicketBrief, FormsAndGapText) {
  const std::optional<std::string> none;
  EXPECT_EQ(format_ticket_brief("flight", "上海", "北京", "2025-03-01"), "航班·上海→北京（2025-03-01）");
  // A hotel brief names a single city, so the destination is dropped.
  EXPECT_EQ(format_ticket_brief("hotel_invoice", "上海", "北京", "2025-03-01"), "酒店住宿·上海（2025-03-01）");
  // A blank origin drops the whole route, even though a destination is known.
  EXPECT_EQ(format_ticket_brief("train", " ", "北京", "2025-03-01"), "火车票（2025-03-01）");
  EXPECT_EQ(format_ticket_brief(none, "上海", none, ""), "票据·上海（）");
  // The blanks around the type do not prevent the hotel label from being found, but the
  // single-city form needs the exact type, so the full route appears here.
  EXPECT_EQ(format_ticket_brief(" hotel_invoice ", "上海", "北京", "d"), "酒店住宿·上海→北京（d）");

  DateGap gap;
  gap.before_date = "2030-01-02";
  gap.after_date = "2030-01-11";
  gap.gap_days = 9;
  gap.before_line_type = "train";
  gap.before_origin_city = "上海";
  gap.before_dest_city = "南京";
  EXPECT_EQ(format_date_gap_finding(gap), "相邻行程间隔 9 天：火车票·上海→南京（2030-01-02） → 票据（2030-01-11）");
}

// The readers return no value for a malformed request instead of throwing. Objects and positional
// arrays are both accepted.
TEST(PlanRequests, ReadersAcceptOnlyWellTypedRequests) {
  using nlohmann::json;
  // ex and rf wrap the value under the key its reader looks for, so each line below shows only the
  // request itself.
  const auto ex = [](json v) { return ExtremumMetricSpec::deserialize(json{{"extremum_metric", v}}); };
  const auto rf = [](json v) { return RouteFrequencySpec::deserialize(json{{"route_frequency", v}}); };
  EXPECT_FALSE(ExtremumMetricSpec::deserialize(json::object()));
  // The unknown key x is ignored, and an absent depart_from_home reads as false.
  EXPECT_EQ(ex({{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "max"}, {"x", 1}}),
            (ExtremumMetricSpec{"flight", "distance_km", "max", false}));
  EXPECT_EQ(ex(json::array({"flight", "distance_km", "max", true})),
            (ExtremumMetricSpec{"flight", "distance_km", "max", true}));
  // An explicit null differs from an absent key: it has the wrong type and rejects the whole
  // request.
  EXPECT_FALSE(ex({{"entity", "flight"}, {"metric", "distance_km"}, {"agg", "max"}, {"depart_from_home", nullptr}}));
  EXPECT_FALSE(ex({{"entity", "flight"}, {"metric", "distance_km"}, {"agg", 3}}));
  EXPECT_FALSE(ex("flight"));
  EXPECT_FALSE(ex(json::object()));

  EXPECT_EQ(rf({{"entity", "train"}, {"min_count", 2}}), (RouteFrequencySpec{"train", 2}));
  // The reader checks the type and not the range, so a negative count passes and is left to the
  // code that uses it.
  EXPECT_EQ(rf({{"entity", "train"}, {"min_count", -1}}), (RouteFrequencySpec{"train", -1}));
  // Parsed from text so that the number keeps its JSON type: 2.0 and 2e0 are floating point and
  // are refused although their value is whole.
  EXPECT_FALSE(rf(json::parse(R"({"entity":"train","min_count":2.0})")));
  EXPECT_FALSE(rf(json::parse(R"({"entity":"train","min_count":2e0})")));
  // This is 2^63, one more than a signed 64-bit integer can hold.
  EXPECT_FALSE(rf(json::parse(R"({"entity":"train","min_count":9223372036854775808})")));
  EXPECT_FALSE(rf({{"entity", "train"}, {"min_count", "2"}}));
  EXPECT_FALSE(rf({{"entity", "train"}}));
  EXPECT_EQ(rf(json::array({"flight", 3})), (RouteFrequencySpec{"flight", 3}));
  // The array form must have the exact length; an extra element is not ignored.
  EXPECT_FALSE(rf(json::array({"flight", 3, 4})));
}

// Nights are summed when rows state them. If none does, each distinct source id counts as one
// night.
TEST(NightsAndHours, CountFallbacksAndHourTest) {
  auto with = [](std::string type, std::optional<int> nights, std::optional<std::string> source) {
    TicketDetail d = detail(std::move(type));
    d.stay_nights = nights;
    d.source_id = std::move(source);
    return d;
  };
  EXPECT_EQ(count_hotel_nights_in_details({with("hotel", 2, {}), with("hotel", 1, {})}), 3);
  // Source a occurs twice and counts once, so the result is 2 and not 3.
  EXPECT_EQ(count_hotel_nights_in_details({with("hotel", {}, "a"), with("hotel", {}, "a"), with("hotel", {}, "b")}), 2);
  EXPECT_EQ(count_hotel_nights_in_details({with("hotel_folio", 2, {})}), 2);
  EXPECT_EQ(count_hotel_nights_in_details({}), 0);

  // The hour is the number before the first colon, with at most one plus sign. Hours from 18 on
  // and the early hours, such as 05:59, are night. A full timestamp fails because the text before
  // its colon is not a plain number.
  for (const char* t : {"21:30", "05:59", "18:00", "+19:10", "0"}) EXPECT_TRUE(is_night_hour(t)) << t;
  for (const char* t : {"08:00", "17:59", "", "2025-03-01 21:30", "-1:00", "++21:00", "x"})
    EXPECT_FALSE(is_night_hour(t)) << t;
}

// An empty time leaves the field unset, whereas an empty city is stored as empty text. The tests
// use this to tell a missing time from a blank place.
TicketDetail leg(std::string type, std::string date, std::string from, std::string to, std::string dep = "",
                 std::string arr = "") {
  TicketDetail d = detail(std::move(type));
  d.biz_date = std::move(date);
  d.origin_city = std::move(from);
  d.dest_city = std::move(to);
  if (!dep.empty()) d.departure_time = std::move(dep);
  if (!arr.empty()) d.arrival_time = std::move(arr);
  return d;
}

// A hotel row with its own night count, which is what marks it as a stay in the route cases.
TicketDetail stay(std::string hotel, int nights) {
  TicketDetail d = detail("hotel");
  d.hotel_name = std::move(hotel);
  d.stay_nights = nights;
  return d;
}

// An invoice or folio has a hotel name but no nights, so it can name a hotel without adding to the
// stay.
TicketDetail hotel_document(std::string type, std::string hotel) {
  TicketDetail d = detail(std::move(type));
  d.hotel_name = std::move(hotel);
  return d;
}

TEST(RouteNarrative, ClausesFromLegsHotelsAndNights) {
  struct Case {
    const char* name;
    std::optional<std::string> city;
    std::vector<TicketDetail> rows;
    std::string start = "2025-03-01", end = "2025-03-03";
    // The trip's own count. The one case that sets it has no ticket rows, which shows where the
    // nights come from when no row states them.
    std::int32_t hotel_nights = 0;
    const char* expected;
  };
  // Legs are put in date order first, then neighbouring legs of the same mode merge: flight,
  // flight, train reads 先飞机后高铁. Two or more different hotels end the sentence, so the 3 and 2
  // nights of that case are not printed. Hotel names are compared with their blanks. The overnight
  // clause needs a night departure on the way out: 21:30 gives it, 08:00 does not.
  const std::vector<Case> cases = {
      {"out and back by train",
       "上海",
       {leg("train", "2025-03-01", "北京", "上海"), stay("全季", 2), leg("train", "2025-03-03", "上海", "北京")},
       "2025-03-01",
       "2025-03-03",
       0,
       "目的地上海，高铁往返，住宿2晚"},
      {"flight then train", {}, {leg("train", "2025-03-02", "a", "b"), leg("flight", "2025-03-01", "b", "a")}, "", "", 0,
       "先飞机后高铁"},
      {"three words", {}, {leg("flight", "1", "a", "b"), leg("train", "2", "b", "c"), leg("flight", "3", "c", "a")}, "", "", 0,
       "先后经飞机、高铁、飞机"},
      {"runs collapse", {}, {leg("flight", "1", "a", "b"), leg("flight", "2", "b", "c"), leg("train", "3", "c", "a")}, "", "",
       0, "先飞机后高铁"},
      {"two hotels stop the clauses", "杭州", {stay("A", 3), stay("B", 2)}, "", "", 0, "目的地杭州，途中分别入住2家酒店"},
      {"blanks make another hotel", {}, {stay("A", 1), stay(" A", 1)}, "", "", 0, "途中分别入住2家酒店"},
      {"a stay's invoice under its seller's name is no second hotel",
       {},
       {stay("广州白云宾馆", 2), hotel_document("hotel_invoice", "广州白云宾馆有限公司")},
       "",
       "",
       0,
       "住宿2晚"},
      {"without stays the documents name the hotels",
       {},
       {hotel_document("hotel_invoice", "A"), hotel_document("hotel_folio", "B")},
       "",
       "",
       0,
       "途中分别入住2家酒店"},
      {"overnight legs",
       {},
       {leg("train", "2025-03-01", "a", "b", "21:30", "06:10"), stay("A", 1), leg("train", "2025-03-02", "b", "a", "07:00", "19:10")},
       "2025-03-01",
       "2025-03-02",
       0,
       "高铁往返，夜间去次日傍晚返，住宿一晚"},
      {"morning departure is not overnight",
       {},
       {leg("train", "2025-03-01", "a", "b", "08:00", "10:00"), leg("train", "2025-03-02", "b", "a", "07:00", "19:10")},
       "2025-03-01",
       "2025-03-02",
       0,
       "高铁往返"},
      {"nights from the trip alone", "杭州", {}, "", "", 3, "目的地杭州，住宿3晚"},
      {"nothing at all", {}, {}, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    TimelineItem trip;
    trip.city_name = c.city;
    trip.ticket_details = c.rows;
    trip.start_date = c.start;
    trip.end_date = c.end;
    trip.hotel_nights = c.hotel_nights;
    // The case name is printed on failure, because the rows all run through this one line.
    EXPECT_EQ(describe_trip_route(trip), c.expected) << c.name;
  }
}

// Three trips go in and two blocks come out. The second has no transport leg and is skipped, but
// the numbering follows the input, so the last block is 行程3.
TEST(TripDetailTable, HeadlinesLegsAndSkippedTrips) {
  // No trips at all give empty text, while a list whose trips are all skipped still gives the
  // heading, as checked at the end.
  EXPECT_EQ(render_trip_detail_table({}), "");

  TimelineItem first;
  first.start_date = "2031-05-05";
  first.end_date = "2031-05-07";
  first.city_name = "杭州";
  first.hotel_name = "亚朵酒店";
  first.stay_nights = 2;
  TicketDetail out = leg("train", "2031-05-05", "上海", "杭州", "08:00", "09:10");
  out.flight_train_number = "G7311";
  // A changed ticket still counts as travelled. It stays in the table, and the flag is added in
  // brackets after the train number.
  out.refund_flag = "改签";
  out.amount = 73;
  // 杭州 to 杭州东 stays within one city, so this leg is left out.
  TicketDetail same_city = leg("train", "2031-05-06", "杭州", "杭州东");
  TicketDetail refunded = leg("flight", "2031-05-06", "杭州", "北京");
  // The flag is recognized despite the blanks, and the refunded flight disappears from the table.
  refunded.refund_flag = " 退票 ";
  TicketDetail back = leg("flight", "2031-05-07", "杭州", "上海");
  // An empty end date falls back to the ticket date, so the arrival shows 2031-05-07. The missing
  // amount and times become dashes.
  back.end_date = "";
  back.flight_train_number = "MU5102";
  first.ticket_details = {out, same_city, refunded, back};

  TimelineItem hotel_only;
  hotel_only.start_date = "2031-06-01";
  hotel_only.end_date = "2031-06-02";
  hotel_only.ticket_details = {stay("A", 1)};

  // Without a city the headline has no destination, and with 0 nights the hotel stands without a
  // number in brackets.
  TimelineItem third;
  third.start_date = "2031-07-01";
  third.end_date = "2031-07-01";
  third.hotel_name = "汉庭";
  third.stay_nights = 0;
  TicketDetail day = leg("train", "2031-07-01", "上海", "南京");
  // The flag for a normal ticket adds nothing to the remark, which is just the trimmed number G1.
  day.refund_flag = "正常";
  day.flight_train_number = " G1 ";
  day.amount = 1234.5;
  third.ticket_details = {day};

  const std::string header = "| 类型 | 出发地点 | 出发日期 | 出发时间 | 到达地点 | 到达日期 | 到达时间 | 备注 | 金额 |\n"
                             "|------|----------|----------|----------|----------|----------|----------|------|------|\n";
  const std::string expected = "\n📑 **行程明细**\n\n"
                               "**行程1：**2031-05-05（周一） ~ 2031-05-07（周三），目的地：杭州；住宿：亚朵酒店（2晚）\n\n" +
                               header +
                               "| 火车 | 上海 | 2031-05-05 | 08:00 | 杭州 | 2031-05-05 | 09:10 | G7311（改签） | 73.00 |\n"
                               "| 航班 | 杭州 | 2031-05-07 | - | 上海 | 2031-05-07 | - | MU5102 | - |\n\n"
                               "**行程3：**2031-07-01（周二） ~ 2031-07-01（周二）；住宿：汉庭\n\n" +
                               header + "| 火车 | 上海 | 2031-07-01 | - | 南京 | 2031-07-01 | - | G1 | 1234.50 |\n";
  EXPECT_EQ(render_trip_detail_table({first, hotel_only, third}), expected);
  EXPECT_EQ(render_trip_detail_table({hotel_only}), "\n📑 **行程明细**\n");
}

// A hotel row counts as a trip detail only if it is not an invoice. A dash stands for "no number",
// while a real number or a ticket name containing 发票 excludes the row.
TEST(TripDetailRows, RefundAndHotelTests) {
  TicketDetail hotel = detail("hotel");
  hotel.invoice_number = "-";
  EXPECT_TRUE(is_trip_detail_row(hotel));
  EXPECT_FALSE(is_listed_transport_leg(hotel));
  hotel.invoice_number = "0123";
  EXPECT_FALSE(is_trip_detail_row(hotel));
  // Clears the number so that the next check depends on the ticket name alone.
  hotel.invoice_number.reset();
  hotel.ticket_name = "增值税电子普通发票";
  EXPECT_FALSE(is_trip_detail_row(hotel));
  EXPECT_FALSE(is_trip_detail_row(detail("hotel_folio")));
  TicketDetail refunded = detail("train");
  // The refund word is searched for inside the flag, so longer forms such as 差额退票 exclude the row
  // too.
  refunded.refund_flag = "差额退票";
  EXPECT_FALSE(is_trip_detail_row(refunded));

  TicketDetail blank_origin = leg("train", "d", "", "南京");
  // The station does not replace a blank city here: without an origin city the leg is not listed.
  blank_origin.start_location = "上海虹桥";
  EXPECT_FALSE(is_listed_transport_leg(blank_origin));
}

// The date doubles as the record id, so it must be copied before it is moved into biz_date.
TicketListItem ticket(std::string type, std::string date, std::optional<double> amount) {
  TicketListItem t;
  t.ticket_record_id = date;
  t.line_type = std::move(type);
  t.biz_date = std::move(date);
  t.amount = amount;
  return t;
}

// Rows are sorted by date, and rows of the same day keep the order they came in. The flight is
// given first and therefore ends up as number 3.
TEST(TicketDetailTable, OrderLabelsCellsAndNote) {
  EXPECT_EQ(render_ticket_detail_table({}, 30), "");

  TicketListItem a = ticket("flight", "2032-03-05", 880);
  a.origin_city = "上海";
  a.dest_city = "成都";
  a.flight_train_number = "CA4502";
  TicketListItem b = ticket("hotel", "2032-03-01", {});
  // A blank hotel name gives a dash; the ticket name 水单 is not used in its place.
  b.hotel_name = " ";
  b.ticket_name = "水单";
  TicketListItem c = ticket("hotel_invoice", "2032-03-01", -12);
  c.service_provider = " 锦江之星 ";
  c.hotel_name = "锦江之星";
  // The second argument is the total number of tickets. The note subtracts the limit of 20 rows
  // from it, not the number of rows given: 30 - 20 = 10.
  const std::string text = render_ticket_detail_table({a, b, c}, 30);
  EXPECT_EQ(text,
            "\n🧾 **票据明细**\n\n| 序号 | 类型 | 日期 | 金额 | 出发地 | 目的地 | 航班/车次/酒店 |\n"
            "|------|------|------|------|--------|--------|----------------|\n"
            "| 1 | 🏨 酒店住宿 | 2032-03-01 | - | - | - | - |\n"
            "| 2 | 🏨 酒店住宿 | 2032-03-01 | ¥-12.00 | - | 锦江之星 | 锦江之星 |\n"
            "| 3 | ✈️ 机票 | 2032-03-05 | ¥880.00 | 上海 | 成都 | CA4502 |\n"
            "\n*... 还有 10 张票据未显示*");

  std::vector<TicketListItem> many;
  // Days are padded to two digits so that text order equals date order. A folio has no label of
  // its own in this table and appears as 其他.
  for (int i = 0; i < 25; ++i) many.push_back(ticket("hotel_folio", fmt::format("2032-04-{:02}", i + 1), 1));
  const std::string full = render_ticket_detail_table(many, 25);
  EXPECT_NE(full.find("| 20 | 📋 其他 | 2032-04-20 |"), std::string::npos);
  EXPECT_EQ(full.find("| 21 |"), std::string::npos);
  EXPECT_TRUE(full.ends_with("\n\n*... 还有 5 张票据未显示*"));
  // A total of exactly 20 leaves nothing over, so the note is omitted.
  EXPECT_FALSE(render_ticket_detail_table(many, 20).contains("还有"));

  // Dates compare as text.
  const std::string order = render_ticket_detail_table({ticket("train", "2025-3-9", 1), ticket("train", "2025-10-01", 1)}, 2);
  // The two dates first differ at the sixth character, where 1 sorts before 3, so October comes
  // before March.
  EXPECT_LT(order.find("2025-10-01"), order.find("2025-3-9"));
}

}  // namespace
}  // namespace kvr::ai::plan::presentation
