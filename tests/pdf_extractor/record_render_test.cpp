/*
 * Checks the plain text made from hotel and flight records. A field that is present gives a line
 * of label and value, and an absent one gives no line. Lines are joined without a final line feed,
 * so an empty record gives an empty string.
 */
#include "pdf_extractor/record_render.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

TEST(RecordRender, HotelFolio) {
  ParsedHotelFolio f;
  EXPECT_EQ(render_hotel_folio_text(f), "");
  f.hotel_name = "Grand Hotel";
  f.total_amount = "1200.00";
  EXPECT_EQ(render_hotel_folio_text(f), "酒店名称: Grand Hotel\n总消费: 1200.00");

  ParsedHotelFolio g;
  // Present but empty, so the label is still printed with nothing after it.
  g.guest_name = "";
  // The second charge has no description and is left out, but the numbering still counts it: the
  // list goes from 1 to 3. The third has no date, which leaves two blanks after its number.
  g.charges = {{std::string("05/01/24"), std::string("房费"), std::string("588.00")},
               {std::nullopt, std::nullopt, std::string("10.00")},
               {std::nullopt, std::string("洗衣"), std::string("30.00")}};
  g.currency = "CNY";
  EXPECT_EQ(render_hotel_folio_text(g),
            "客人姓名: \n消费明细:\n  1. 05/01/24 房费 - 588.00\n  3.  洗衣 - 30.00\n币种: CNY");

  ParsedHotelFolio h;
  // An empty description is skipped like an absent one, yet the heading stays because the list
  // itself is not empty.
  h.charges = {{std::nullopt, std::string(""), std::string("1.00")}};
  EXPECT_EQ(render_hotel_folio_text(h), "消费明细:");
}

TEST(RecordRender, FlightNumberWithAirline) {
  struct Case { std::optional<std::string> number, airline; std::string want; };
  // The airline code is put in front unless the number already starts with it. The comparison is
  // case-sensitive, so ca1234 becomes CAca1234.
  const Case cases[] = {
      {"1234", "CA", "航班号: CA1234\n航空公司: CA"},
      {"CA1234", "CA", "航班号: CA1234\n航空公司: CA"},
      {"ca1234", "CA", "航班号: CAca1234\n航空公司: CA"},
      {"1234", std::nullopt, "航班号: 1234"},
      {std::nullopt, "CA", "航空公司: CA"},
  };
  for (const auto& c : cases) {
    ParsedFlightTicket t;
    t.flight_number = c.number;
    t.airline = c.airline;
    EXPECT_EQ(render_flight_ticket_text(t), c.want);
  }
}

TEST(RecordRender, FlightOrderOfAirportLines) {
  ParsedFlightTicket t;
  // The airport lines are printed right after their own city, not after both cities.
  t.origin = "北京";
  t.destination = "上海";
  t.departure_airport = "首都";
  t.arrival_airport = "虹桥";
  t.class_ = "Y";
  t.ta_number = "TA1";
  t.description = "";
  EXPECT_EQ(render_flight_ticket_text(t), "出发地: 北京\n出发机场: 首都\n目的地: 上海\n到达机场: 虹桥\n舱位: Y\nTA号: TA1\n描述: ");
}

}  // namespace
}  // namespace kvr::pdf_extractor
