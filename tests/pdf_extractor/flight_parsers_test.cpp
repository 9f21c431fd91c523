/*
 * Feeds plain text to two flight parsers and to the dispatcher that chooses between them, and
 * compares the resulting records field by field. The standard parser reads Chinese labels and
 * rows, the agency parser reads English invoices with a leg table. The dispatcher probes the
 * layout first; for an unknown one it returns the standard record if usable, and otherwise may
 * complete it from the agency record. An absent field and an empty string are different results
 * throughout, so expectations of "" and std::nullopt can't be swapped.
 */
#include "pdf_extractor/flight_cits.h"
#include "pdf_extractor/flight_dispatch.h"
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/flight_standard.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

using Opt = std::optional<std::string>;

TEST(StandardFlightParser, RenderedOcrLines) {
  const auto r = parse_standard_flight_einvoice(
      "乘客姓名: 张三\n出发站: 北京\n到达站: 上海\n航班号: CA1501\n日期: 2024-03-01\n承运人: 国航\n"
      "票价: 1200.00\n合计: CNY 1350.00\n总计: 1350.00\n电子客票号码: 9991234567890\n填开日期: 2024-03-02\n"
      "发票号码: 24117000000123456789");
  EXPECT_EQ(r.passenger_name, "张三");
  EXPECT_EQ(r.origin, "北京");
  EXPECT_EQ(r.destination, "上海");
  EXPECT_EQ(r.flight_number, "CA1501");
  EXPECT_EQ(r.airline, "CA");  // the designator wins over the carrier text
  EXPECT_EQ(r.departure_date, "2024-03-01");
  EXPECT_EQ(r.total_amount, "1350.00");
  EXPECT_EQ(r.currency, "CNY");
  EXPECT_EQ(r.ticket_number, "9991234567890");
  EXPECT_EQ(r.invoice_date, "2024-03-02");
  EXPECT_EQ(r.invoice_number, "24117000000123456789");
  EXPECT_FALSE(r.arrival_date);
  EXPECT_FALSE(r.booking_code);
}

TEST(StandardFlightParser, PassengerName) {
  struct Case {
    std::string text;
    Opt name;
  };
  const Case cases[] = {
      {"旅客姓名:\n李四\n", "李四"},                                    // \s* crosses the line end
      {"旅客姓名\n\n王小明\n", "王小明"},                               // label line, empty line, name
      {"旅客姓名\n有效身份证件号码 110101\n旅客姓名\n赵六", "赵六"},  // rejected line, scan goes on
      {"旅客姓名：有效身份证件号码\n陈七", "陈七"},
      {"旅客姓名\nABCDEFGHIJKLMNOPQRSTU", std::nullopt},  // 21 bytes
      {"旅客姓名\nAB:C", std::nullopt},                    // a colon and no Chinese name
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_standard_flight_einvoice(c.text).passenger_name, c.name) << c.text;
}

TEST(StandardFlightParser, RowsFlightDateAndTotals) {
  {
    // The row labels win over 出发站, so 天津 is dropped. Each row is split at its three-letter code:
    // the text before it is the place, the code is the airport.
    const auto r = parse_standard_flight_einvoice("出发站: 天津\n自: 北京首都 PEK\n至: 上海虹桥 SHA\n");
    EXPECT_EQ(r.origin, "北京首都");
    EXPECT_EQ(r.departure_airport, "PEK");
    EXPECT_EQ(r.destination, "上海虹桥");
    EXPECT_EQ(r.arrival_airport, "SHA");
  }
  // Nothing stands before PEK, so the origin is present but empty. Comparing an optional with ""
  // fails if it holds no value.
  EXPECT_EQ(parse_standard_flight_einvoice("自: PEK 东方航空").origin, "");
  {
    // Without labels, the flight number, date, time and class are recognised by the shape of their
    // own lines.
    const auto r = parse_standard_flight_einvoice("旅客 X\n3U8888\n2024-05-06\n12:05\nY1\n");
    EXPECT_EQ(r.flight_number, "3U8888");
    EXPECT_EQ(r.airline, "3U");
    EXPECT_EQ(r.departure_date, "2024-05-06");
    EXPECT_EQ(r.invoice_date, "2024-05-06");  // copied from the departure date
    EXPECT_EQ(r.departure_time, "12:05");
    EXPECT_EQ(r.class_, "Y1");
  }
  {
    // Labelled values win over bare lines: 08:30 over 12:05 and F over Y1. A flight number made
    // only of digits still gives its first two characters as the airline.
    const auto r = parse_standard_flight_einvoice("123456\n时间: 08:30\n12:05\n座位等级: F\nY1\n");
    EXPECT_EQ(r.flight_number, "123456");
    EXPECT_EQ(r.airline, "12");
    EXPECT_EQ(r.departure_time, "08:30");
    EXPECT_EQ(r.class_, "F");
  }
  // The copy goes one way: a departure date can fill the invoice date, as above, but an issue date
  // never becomes the departure date.
  EXPECT_EQ(parse_standard_flight_einvoice("填开日期: 2024-01-01").departure_date, std::nullopt);
  EXPECT_EQ(parse_standard_flight_einvoice("合计: CNY 1,234.50").total_amount, "1234.50");
  // 价税合计 does not count as 合计, so its amount is passed over. In the next check the search goes on
  // to the second line and returns 1280.00, with the comma removed.
  EXPECT_EQ(parse_standard_flight_einvoice("价税合计 ¥1380.00").total_amount, std::nullopt);
  EXPECT_EQ(parse_standard_flight_einvoice("价税合计 ¥1380.00\n合计：¥1,280.00").total_amount, "1280.00");
  // Twenty digits are refused as a whole, not cut down to a shorter number; the thirteen digits
  // below are accepted.
  EXPECT_EQ(parse_standard_flight_einvoice("电子客票号码: 12345678901234567890").ticket_number, std::nullopt);
  EXPECT_EQ(parse_standard_flight_einvoice("电子客票号码: 1234567890123").ticket_number, "1234567890123");
  const auto empty = parse_standard_flight_einvoice("");
  // The currency is set to CNY even when the text is empty, so an empty result differs from a
  // default record in that one field.
  ParsedFlightTicket only_currency;
  only_currency.currency = "CNY";
  EXPECT_EQ(empty, only_currency);
}

TEST(StandardFlightParser, FurtherLegsGoIntoDescription) {
  const auto r = parse_standard_flight_einvoice(
      "填开单位: 某某航空服务有限公司\n自: 北京 PEK\n至: 上海 SHA\n至: 广州 CAN\n至: 深圳 SZX\n");
  EXPECT_EQ(r.destination, "上海");
  // The first 至 row is the destination, and later ones are numbered from 2 because that first one
  // counts as leg 1. The issuer comes before the bar, and two spaces separate place and code.
  EXPECT_EQ(r.description, "某某航空服务有限公司 | 段2: 广州  CAN; 段3: 深圳  SZX");
}

TEST(StandardFlightParser, AirlineCode) {
  // Outer spaces are ignored. Two capitals, or a digit and a capital, must be followed by enough
  // digits: three suffice in 3U888, two in CA12 do not.
  EXPECT_EQ(airline_code_from_flight_number(" CA1234 "), "CA");
  EXPECT_EQ(airline_code_from_flight_number("3U888"), "3U");
  EXPECT_EQ(airline_code_from_flight_number("CA12"), std::nullopt);
  EXPECT_EQ(airline_code_from_flight_number("ca1234"), std::nullopt);
}

// Several lines are near misses that must not be taken: an invoice number label with a colon, a
// second leg, and a grand total after the total. The CRLF endings also check that no carriage
// return stays in a value.
constexpr const char* kAgencyInvoice =
    "INVOICE\r\n"
    "Copy\r\n"
    "Invoice No.: ignored\r\n"
    "Invoice No. INV2024A01\r\n"
    "Date: 2024/03/12\r\n"
    "1. Online Dom Air Ticket\r\n"
    "ZHANG/SAN MR 781-1234567890\r\n"
    "Origin Destination Departure Arrival Airline Flight Class\r\n"
    "1. BEIJING SHANGHAI 12MAR/0800 12MAR/1015 MU 5101 Y\r\n"
    "2. SHANGHAI BEIJING 15MAR/0900 15MAR/1115 MU 5102 Y\r\n"
    "TA NO: 5566\r\n"
    "DEPT CODE: charge to 8899\r\n"
    "CC CODE:    \r\n"
    "EMP NO: 1001\r\n"
    "Sales AMY WANG\r\n"
    "Online Dom Air\r\n"
    "Total: CNY 1,560.00\r\n"
    "Grand Total: CNY 2,560.00\r\n";

TEST(AgencyFlightParser, WholeInvoice) {
  const auto r = parse_cits_flight_itinerary(kAgencyInvoice);
  EXPECT_EQ(r.invoice_number, "INV2024A01");
  // The invoice date keeps its printed slashes, while the leg dates below are rewritten with
  // dashes.
  EXPECT_EQ(r.invoice_date, "2024/03/12");
  EXPECT_EQ(r.passenger_name, "ZHANG/SAN MR");
  EXPECT_EQ(r.origin, "BEIJING");
  EXPECT_EQ(r.departure_airport, "BEIJING");
  EXPECT_EQ(r.destination, "SHANGHAI");
  EXPECT_EQ(r.arrival_airport, "SHANGHAI");
  // The leg's day and month take the year of the invoice's Date: line.
  EXPECT_EQ(r.departure_date, "2024-03-12");
  EXPECT_EQ(r.departure_time, "0800");
  EXPECT_EQ(r.arrival_date, "2024-03-12");
  EXPECT_EQ(r.arrival_time, "1015");
  EXPECT_EQ(r.airline, "MU");
  // The number comes without its carrier, unlike the standard parser's CA1501, because the two are
  // separate columns here.
  EXPECT_EQ(r.flight_number, "5101");
  EXPECT_EQ(r.class_, "Y");
  EXPECT_EQ(r.ticket_number, "781-1234567890");
  EXPECT_EQ(r.ta_number, "5566");
  // The digits are found behind other words, so "charge to" is skipped.
  EXPECT_EQ(r.dept_code, "8899");
  // A label with only spaces after it gives an empty value, not an absent one.
  EXPECT_EQ(r.cc_code, "");
  EXPECT_EQ(r.emp_no, "1001");
  EXPECT_EQ(r.sales_person, "AMY WANG");
  // The amount keeps its comma here, whereas the standard parser strips it. Total is taken, not
  // the Grand Total of 2,560.00.
  EXPECT_EQ(r.total_amount, "1,560.00");
  EXPECT_EQ(r.currency, "CNY");
  EXPECT_EQ(r.description, "Online Dom Air");
  EXPECT_FALSE(r.booking_code);
}

TEST(AgencyFlightParser, LegLayouts) {
  struct Case {
    std::string leg;
    Opt origin, destination, airline, flight, cls;
    // These defaults repeat the places, so cases without airport codes can omit them. They read
    // origin and destination, which must therefore stay declared before them.
    Opt departure_airport = origin, arrival_airport = destination;
  };
  // A leading VIA is dropped when two places follow it, giving BEIJING to SHANGHAI, but with only
  // SHANGHAI after it VIA itself is the origin. A leg without places still yields its airline and
  // flight. QQQ has no known city, so the code serves as the place too.
  const Case cases[] = {
      {"VIA SHANGHAI 12MAR/0800 12MAR/1015 MU 5101", "VIA", "SHANGHAI", "MU", "5101", std::nullopt},
      {"12MAR/0800 12MAR/1015 MU 5101 Y", std::nullopt, std::nullopt, "MU", "5101", "Y"},
      {"VIA BEIJING SHANGHAI 12MAR/0800 12MAR/1015 MU 5101 Y", "BEIJING", "SHANGHAI", "MU", "5101", "Y"},
      // Airport codes: the places are their cities, the airports the codes.
      {"PEK SHA 12MAR 0800 12MAR 1015 MU 5101 Y", "北京", "上海", "MU", "5101", "Y", "PEK", "SHA"},
      {"PEK SHA 12MAR 0800 12MAR 1015 MU", "北京", "上海", "MU", std::nullopt, std::nullopt, "PEK", "SHA"},
      {"PEK QQQ 12MAR 0800 12MAR 1015 MU", "北京", "QQQ", "MU", std::nullopt, std::nullopt, "PEK", "QQQ"},
  };
  for (const auto& c : cases) {
    const auto r = parse_cits_flight_itinerary("Origin Destination\n" + c.leg + "\n");
    EXPECT_EQ(r.origin, c.origin) << c.leg;
    EXPECT_EQ(r.departure_airport, c.departure_airport) << c.leg;
    EXPECT_EQ(r.arrival_airport, c.arrival_airport) << c.leg;
    EXPECT_EQ(r.destination, c.destination) << c.leg;
    // No full date in the text: the dates stay as printed.
    EXPECT_EQ(r.arrival_date, "12MAR") << c.leg;
    EXPECT_EQ(r.airline, c.airline) << c.leg;
    EXPECT_EQ(r.flight_number, c.flight) << c.leg;
    EXPECT_EQ(r.class_, c.cls) << c.leg;
    EXPECT_EQ(r.departure_time, "0800") << c.leg;
  }
  // A tax line between the header and the leg keeps the leg from being read. The last check shows
  // that a leg without the header is not read either.
  const auto taxed = parse_cits_flight_itinerary(
      "Origin Destination\nTax Detail: CN 50.00\n1. BEIJING SHANGHAI 12MAR/0800 12MAR/1015 MU 5101 Y\n");
  EXPECT_FALSE(taxed.origin);
  EXPECT_FALSE(taxed.departure_date);
  EXPECT_FALSE(parse_cits_flight_itinerary("1. BEIJING SHANGHAI 12MAR/0800 12MAR/1015 MU 5101 Y").origin);
}

TEST(AgencyFlightParser, LegDatesTakeTheYearOfTheInvoice) {
  struct Case {
    const char* name;
    std::string text;
    Opt departure, arrival;
  };
  // The late leg crosses New Year, so its two dates need different years. With an invoice of
  // 2026/01/03, 31DEC becomes 2025-12-31, three days earlier, and 01JAN becomes 2026-01-01;
  // copying the invoice year would put the departure almost a year ahead.
  const std::string leg = "Origin Destination\nPEK CAN 15APR 0800 15APR 1115 CZ 3100 Y\n";
  const std::string late = "Origin Destination\nSHA CTU 31DEC 2200 01JAN 0110 MU 5401 Y\n";
  const Case cases[] = {
      {"the Date: line", "Date: 2024/04/10\n" + leg, "2024-04-15", "2024-04-15"},
      {"a Date: line with letters", "Date: 10APR24\n" + leg, "2024-04-15", "2024-04-15"},
      {"another full date in the text", "Issued 2024-04-10 Beijing\n" + leg, "2024-04-15", "2024-04-15"},
      {"the Date: line before other dates", "Printed 2023-01-01\nDate: 2024/04/10\n" + leg, "2024-04-15",
       "2024-04-15"},
      {"issued in the new year", "Date: 2026/01/03\n" + late, "2025-12-31", "2026-01-01"},
      {"issued before the flight", "Date: 2025/12/20\n" + late, "2025-12-31", "2026-01-01"},
      {"no year anywhere", "Date: 15\n" + leg, "15APR", "15APR"},
      // A leg that prints its own year keeps it.
      {"the leg's own year", "Date: 2026/01/03\nOrigin Destination\nPEK CAN 15APR2025 0800 15APR25 1115 CZ 3100 Y\n",
       "2025-04-15", "2025-04-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_cits_flight_itinerary(c.text);
    EXPECT_EQ(r.departure_date, c.departure);
    EXPECT_EQ(r.arrival_date, c.arrival);
    // The legs depart from either PEK or SHA, so the airport decides which city is expected. A new
    // case with another departure airport needs a change here.
    EXPECT_EQ(r.origin, r.departure_airport == "PEK" ? Opt("北京") : Opt("上海"));
  }
}

TEST(AgencyFlightParser, PassengerStagesAndSmallFields) {
  EXPECT_EQ(parse_cits_flight_itinerary("1. Air ticket\nZHANG/SAN\n").passenger_name, "ZHANG/SAN");
  // The line with "Transaction 42" is passed over, and the ticket number is cut from the name.
  // Below, Room-12 is rejected and a name without a slash is accepted.
  EXPECT_EQ(parse_cits_flight_itinerary("1. Air ticket\nTransaction 42\nLI/SI 781-99\n").passenger_name, "LI/SI");
  EXPECT_EQ(parse_cits_flight_itinerary("INVOICE\nCopy\nRoom-12\nWang Wu\n").passenger_name, "Wang Wu");
  // Only the leading digits become the invoice date, though a date such as 10APR24 on this line
  // can still supply the year for the legs.
  EXPECT_EQ(parse_cits_flight_itinerary("Date: 15MAR24").invoice_date, "15");
  EXPECT_EQ(parse_cits_flight_itinerary("Sales: Bob").sales_person, std::nullopt);
  EXPECT_EQ(parse_cits_flight_itinerary("Amount Received: CNY 880.00").total_amount, "880.00");
  EXPECT_EQ(parse_cits_flight_itinerary("DEPT CODE: 42").dept_code, "42");
  // The agency parser sets no default currency, so here an empty text does equal a default record.
  EXPECT_EQ(parse_cits_flight_itinerary(""), ParsedFlightTicket{});
}

TEST(FlightDispatch, LayoutProbe) {
  struct Case {
    std::string text;
    FlightDocumentLayout layout;
  };
  // The standard title needs its column words beside it, and then it wins even over agency marks
  // such as TA NO. With Origin Destination instead, the agency layout is chosen. 781- also counts
  // inside a longer number, and an ideographic space between TA and NO does not match.
  const Case cases[] = {
      {"航空运输电子客票行程单\n承运人 航班号\nTA NO: 1 781-12", FlightDocumentLayout::StandardEInvoice},
      {"航空运输电子客票行程单", FlightDocumentLayout::Unknown},
      {"航空运输电子客票行程单 Origin Destination", FlightDocumentLayout::Cits},
      {"Origin only", FlightDocumentLayout::Unknown},
      {"TA NO", FlightDocumentLayout::Cits},
      {"x 12781-5", FlightDocumentLayout::Cits},
      {"TA  \t NO", FlightDocumentLayout::Cits},
      {"TA\xE3\x80\x80NO", FlightDocumentLayout::Unknown},
      {"", FlightDocumentLayout::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_flight_document_layout(c.text), c.layout) << c.text;
}

TEST(FlightDispatch, PicksAndMergesRecords) {
  // Unknown, standard usable: returned as is.
  const auto standard = parse_flight_itinerary_pdf("旅客姓名: 张三\n出发站: 北京\n");
  EXPECT_EQ(standard.passenger_name, "张三");
  EXPECT_EQ(standard.origin, "北京");
  // Cits returns the agency record even when it is not usable.
  const auto agency = parse_flight_itinerary_pdf("TA NO: 77\n");
  EXPECT_EQ(agency.ta_number, "77");
  // An absent currency shows that the standard record, with its CNY default, was not merged in.
  EXPECT_FALSE(agency.currency);
  // Unknown, neither usable: the standard record completed from the agency
  // one, agency-only fields left out.
  const auto merged = parse_flight_itinerary_pdf("日期: 2024-03-01\nNo. ABC123\nWang Wu\n");
  // The date comes from the standard parser, the number and name from the agency parser. Neither
  // record has a route or a total, so neither is usable alone.
  EXPECT_EQ(merged.departure_date, "2024-03-01");
  EXPECT_EQ(merged.invoice_number, "ABC123");
  EXPECT_EQ(merged.passenger_name, "Wang Wu");
  EXPECT_EQ(merged.currency, "CNY");
  EXPECT_EQ(parse_flight_itinerary_pdf("").currency, "CNY");
}

}  // namespace
}  // namespace kvr::pdf_extractor
