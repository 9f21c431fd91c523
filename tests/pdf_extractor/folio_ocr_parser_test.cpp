/*
 * Feeds OCR-style text to the folio parser and checks which line wins for each field. A label may
 * carry its value on the same line or on the next one, so the table covers both forms. Charges are
 * gathered from a date line and the lines below it. Text headed INFORMATION INVOICE goes to a
 * separate layout parser instead.
 */
#include "pdf_extractor/folio_parser.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

using Opt = std::optional<std::string>;

TEST(FolioOcrParser, FieldPasses) {
  // The member pointer lets one table test different fields. A row checks its own field and says
  // nothing about what else the parser filled.
  struct Case {
    const char* what;
    std::string text;
    Opt ParsedHotelFolio::*field;
    Opt want;
  };
  // Where two lines compete, the later arrival date stands, and a Chinese name under GUEST NAME
  // replaces the Latin one. In the total row the result is the 0.00 of the Balance line, although
  // 1,288.00 stands before it.
  const Case cases[] = {
      {"hotel line with label", "酒店名称：深圳某某大酒店\n地址：深圳市福田区某某路1号酒店旁", &ParsedHotelFolio::hotel_name,
       "酒店名称：深圳某某大酒店"},
      {"address rejected", "地址：深圳市福田区某某路1号酒店旁", &ParsedHotelFolio::hotel_name, std::nullopt},
      {"bare 酒店", "酒店", &ParsedHotelFolio::hotel_name, "酒店"},
      {"english hotel", "HILTON GARDEN INN", &ParsedHotelFolio::hotel_name, "HILTON GARDEN INN"},
      {"guest caps", "GUEST NAME: ZHANG SAN\nRoom", &ParsedHotelFolio::guest_name, "ZHANG SAN"},
      {"guest chinese next line", "GUEST NAME: ZHANG SAN\n张三", &ParsedHotelFolio::guest_name, "张三"},
      {"guest same line", "姓名 李四 先生", &ParsedHotelFolio::guest_name, "李四"},
      {"room labelled", "Room No: 1208", &ParsedHotelFolio::room_number, "1208"},
      {"room next line", "房间\n 808 ", &ParsedHotelFolio::room_number, "808"},
      {"arrival last wins", "Arrival 2024/05/01\nArrival Date 2024/05/02", &ParsedHotelFolio::check_in_date, "2024/05/02"},
      {"arrival next line", "Arrival\n2024-05-03 14:00", &ParsedHotelFolio::check_in_date, "2024-05-03"},
      {"departure", "离店 2024-05-04", &ParsedHotelFolio::check_out_date, "2024-05-04"},
      {"reservation", "CRS No: 1234567890123", &ParsedHotelFolio::folio_number, "1234567890123"},
      {"account next line", "Account No.\n 12345678", &ParsedHotelFolio::folio_number, "12345678"},
      {"total zero skipped then balance zero", "Total 0.00\n1,288.00\nBalance 0.00", &ParsedHotelFolio::total_amount, "0.00"},
      {"total with comma kept", "合计 1,288.00", &ParsedHotelFolio::total_amount, "1,288.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hotel_folio_ocr_text(c.text).*c.field, c.want) << c.what;
}

TEST(FolioOcrParser, ChargeLines) {
  // The block for 05/02 has no description and gets 房费. For 05/03 the tax note and the 0.00 are
  // passed over, so 488.00 is the amount. The block for 05/04 has its amount six lines below the
  // date and gives no charge.
  auto r = parse_hotel_folio_ocr_text("05/01\n房费\n588.00\n05/02\n588.00\n05/03\nRoom Charge\n(Tax incl.)\n0.00\n488.00\n"
                                      "05/04\na\nb\nc\nd\ne\n1.00");
  ASSERT_EQ(r.charges.size(), 3u);
  EXPECT_EQ(r.charges[0], (ChargeItem{"05/01", "房费", "588.00"}));
  EXPECT_EQ(r.charges[1], (ChargeItem{"05/02", "房费", "588.00"}));
  EXPECT_EQ(r.charges[2], (ChargeItem{"05/03", "Room Charge", "488.00"}));
  EXPECT_EQ(r.currency, "CNY");
  // Empty text still yields the currency CNY; comparing whole records shows that no other field is
  // set.
  ParsedHotelFolio only_currency;
  only_currency.currency = "CNY";
  EXPECT_EQ(parse_hotel_folio_ocr_text(""), only_currency);
}

TEST(FolioOcrParser, InformationInvoiceGoesToTheLayoutParser) {
  // The Latin hotel line comes back as the Chinese name, which the layout parser supplies.
  const auto r = parse_hotel_folio_ocr_text("INFORMATION INVOICE\nHoliday Inn Shenzhen Donghua\nRoom No. 1808\n合计 9.00");
  EXPECT_EQ(r.hotel_name, "深圳东华假日酒店");
  EXPECT_EQ(r.room_number, "1808");
  EXPECT_EQ(r.total_amount, std::nullopt);  // the general passes did not run
}

}  // namespace
}  // namespace kvr::pdf_extractor
