/*
 * Covers the helpers that work on a flight record and its source text: the usability test, the
 * merge of two records, and the searches for totals, route markers, lines and flights. Flights
 * from running text and from stored rows are reduced to the same key, number plus month and day,
 * so the two can be compared. The year is not part of that key.
 */
#include "pdf_extractor/flight_record.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

TEST(FlightRecord, UsableNeedsPassengerAndRouteOrTicketAndTotal) {
  ParsedFlightTicket a;
  a.passenger_name = "张三";
  // One end of the route is enough beside the name. Without a route, the ticket number and the
  // total are both needed, as the next record shows.
  a.destination = "上海";
  EXPECT_TRUE(flight_record_is_usable(a));

  ParsedFlightTicket b;
  b.passenger_name = "张三";
  b.ticket_number = "7841234567890";
  EXPECT_FALSE(flight_record_is_usable(b));
  b.total_amount = "880.00";
  EXPECT_TRUE(flight_record_is_usable(b));

  ParsedFlightTicket c;
  c.passenger_name = " \t\xE3\x80\x80";  // white space only counts as absent
  c.origin = "北京";
  EXPECT_FALSE(flight_record_is_usable(c));
}

TEST(FlightRecord, FillTakesBlankFieldsButNeverAgencyFields) {
  ParsedFlightTicket target;
  // An empty string counts as missing and is overwritten, while the filled origin below must
  // survive.
  target.currency = "";
  target.origin = "北京";
  ParsedFlightTicket source;
  source.currency = "CNY";
  source.origin = "上海";
  source.destination = " 广州 ";
  source.ta_number = "123";
  source.sales_person = "AMY";
  fill_missing_flight_fields(target, source);
  EXPECT_EQ(target.currency, "CNY");
  EXPECT_EQ(target.origin, "北京");
  EXPECT_EQ(target.destination, " 广州 ");  // copied untrimmed
  EXPECT_FALSE(target.ta_number);
  EXPECT_FALSE(target.sales_person);
}

TEST(FlightRecord, TotalAmountPatterns) {
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::string> total;
  };
  // The label 合计 is tried before 总计, and commas are removed: 1,234.50 gives 1234.50. 价税合计 alone
  // gives nothing, so the third case falls through to 总金额. A value may also stand on the line
  // after its label.
  const Case cases[] = {
      {{"合计 CNY 1,234.50\n总计：¥880.00"}, "1234.50"},
      {{"价税合计：¥1,380.00"}, std::nullopt},
      {{"价税合计：¥1,380.00\n总金额：1380.00"}, "1380.00"},
      {{"票价：   ¥ 660.00"}, "660.00"},
      {{"合计\nCNY 99.00"}, "99.00"},
      {{"Grand Total: CNY 2,345.00"}, "2345.00"},
      {{"总计：¥10.00", "合计：20.00"}, "20.00"},  // group 1 in the second text wins
      {{}, std::nullopt},
      {{"  ", ""}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_field_patterns_in_lines(c.texts), c.total) << testing::PrintToString(c.texts);
}

TEST(FlightRecord, RouteMarkers) {
  struct Case {
    std::vector<std::string_view> words;
    bool marker;
  };
  // Only the first word is examined, and it must match in full, ignoring ASCII case. A leg number
  // needs its dot, and 4. is already out of range.
  const Case cases[] = {
      {{"1.", "BEIJING", "SHANGHAI"}, true}, {{"direct"}, true}, {{"Stop"}, true}, {{"4."}, false},
      {{"1"}, false}, {{"VIA:"}, false}, {{"NONSTOP"}, false}, {{"BEIJING", "VIA", "SHANGHAI"}, false},
      {{"\xEF\xBC\xB6\xEF\xBC\xA9\xEF\xBC\xA1"}, false},  // full-width VIA
  };
  // The message reads the first word, so each case must hold at least one.
  for (const auto& c : cases) EXPECT_EQ(first_word_is_route_marker(c.words), c.marker) << c.words[0];
}

TEST(FlightRecord, DocumentLines) {
  EXPECT_EQ(split_document_lines(""), std::vector<std::string_view>{});
  // A final line break adds no empty line, but an empty line in the middle is kept so that line
  // positions hold.
  EXPECT_EQ(split_document_lines("a\r\nb\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split_document_lines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
}

// The flights an itinerary prints, each by its number and its day and
// month, read alike from the printed forms and from a stored row; a number
// with no day after it, a train's number or a fare is no flight.
TEST(FlightRecord, FlightsByTheirNumberAndDay) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> flights;
  };
  // The day must follow closely: a class letter or a fare class and blank may stand between, but
  // two places with a code may not. 08APR and 2026-12-01 become 04-08 and 12-01.
  const Case cases[] = {
      {"the day printed 08APR", "上海虹桥 SHA MU5331 Y 08APR 0800 1010", {"MU5331/04-08"}},
      {"carrier and number apart", "自 FROM 上海虹桥 SHA MU 5331 Y 08APR 0800", {"MU5331/04-08"}},
      {"a full date", "自 上海虹桥 SHA 至 北京首都 PEK MU5101 Y 2026-12-01 08:00", {"MU5101/12-01"}},
      {"a code with a digit", "成都双流 CTU 3U8881 W 10apr26 0730", {"3U8881/04-10"}},
      {"two legs",
       "上海虹桥 SHA MU5331 Y 08APR 0800\n北京首都 PEK MU5332 Y 12APR 1900\n至 TO 上海虹桥 SHA",
       {"MU5331/04-08", "MU5332/04-12"}},
      {"no day after the number", "承运人 MU 航班号 MU5331 座位等级 Y", {}},
      {"the day too far after", "MU5331 上海虹桥 SHA 北京首都 08APR", {}},
      {"fares and an e-ticket number", "票价: CNY 1,360.00 合计: CNY 1,410.00 电子客票号码: 7842345678981", {}},
      {"a number of five digits", "MU53310 Y 08APR", {}},
      {"three capitals", "SHA123 Y 08APR", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(flights_in_text(c.text), c.flights) << c.what;
  EXPECT_EQ(flight_of_row("MU5331", "2026-04-08"), "MU5331/04-08");
  EXPECT_EQ(flight_of_row(" MU 5331 ", "08APR"), "MU5331/04-08");
  EXPECT_EQ(flight_of_row("MU5331", ""), std::nullopt);
  EXPECT_EQ(flight_of_row("", "2026-04-08"), std::nullopt);
  // Two numbers in one field are ambiguous, so no flight is returned rather than the first.
  EXPECT_EQ(flight_of_row("MU5331 MU5332", "2026-04-08"), std::nullopt);
}

}  // namespace
}  // namespace kvr::pdf_extractor
