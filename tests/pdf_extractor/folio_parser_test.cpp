/*
 * Tests the folio text parser from the whole call down to its single passes. The passes take a
 * record by reference and fill it step by step, so many cases preset a field to show whether a
 * pass overwrites or keeps it. Brand layouts are chosen by words in the text or by the file name,
 * the second argument of parse_hotel_folio_text. Expected values are mostly exact strings, since
 * dates and names stay as printed while several passes strip the commas from amounts.
 */
#include "pdf_extractor/folio_brands.h"
#include "pdf_extractor/folio_layouts.h"
#include "pdf_extractor/folio_parser.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

using Opt = std::optional<std::string>;
ChargeItem charge(Opt date, Opt description, Opt amount) { return {date, description, amount}; }

// Splits at line feeds without copying. The views point into the argument, so the string must
// outlive them; a temporary passed inside a call lives until that full expression ends, which is
// long enough here. A carriage return stays on its line, and a final line feed adds no empty line:
// "a\n" gives one line.
std::vector<std::string_view> lines_of(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    out.push_back(rest.substr(0, nl));
    // The last piece has no line feed. Without this exit, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

TEST(FolioParser, StructuredPath) {
  // Text with labels such as 水单号: is read by label. Of the lines under 消费明细: the numbered one and
  // the one with a thousands comma give no charge, while a second 消费明细: block is still read. The
  // dated line after 原始文本: adds nothing.
  const auto r = parse_hotel_folio_text(
      "水单号:   88123  \r\n客人姓名:\n房号: 1208: A\n~{RN:9999|GA:2024-01-01|G#:1}\n消费明细:\n"
      "2024-03-01 房费 税后 398.00\n1. 2024-03-01 房费 398.00\n2024-03-01 房费 1,398.00\n消费明细:\n03/02 洗衣 30\n"
      "原始文本:\n2024-03-05 房费 1.00\n",
      "");
  EXPECT_EQ(r.folio_number, "88123");
  EXPECT_EQ(r.guest_name, "");  // present but empty
  EXPECT_EQ(r.room_number, "1208: A");
  EXPECT_EQ(r.check_in_date, std::nullopt);  // coded lines are not read on this path
  EXPECT_EQ(r.charges, (std::vector<ChargeItem>{charge("2024-03-01", "房费 税后", "398.00"), charge("03/02", "洗衣", "30")}));
  EXPECT_EQ(r.currency, std::nullopt);
}

TEST(FolioParser, HotelNameLineAndSheratonCorrection) {
  struct Case { std::string text; Opt want; };
  // The IHG REWARDS line is passed over for the next candidate. The Sheraton correction turns
  // Shanghai into 上海 but leaves Wuxi in Latin letters, and it does not act on the upper-case
  // sentence. The last line is 106 characters long and is not accepted as a name.
  const Case cases[] = {
      {"IHG REWARDS CLUB HOTEL\nSheraton Lobby", "Sheraton Lobby"},
      {"Thank you for staying at Sheraton Shanghai Hotel", "上海喜来登酒店"},
      {"Thank you for staying at Sheraton Wuxi Hotel", "Wuxi喜来登酒店"},
      {"Thank you for staying at SHERATON SHANGHAI HOTEL", "Thank you for staying at SHERATON SHANGHAI HOTEL"},
      {std::string(100, 'x') + " HOTEL", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hotel_folio_text(c.text, "").hotel_name, c.want) << c.text;
}

TEST(FolioParser, CrownePlazaNameRepair) {
  // In both cases a line naming 皇冠 replaces the generic hotel line above it. In the second, 程日 is
  // also repaired to 假日.
  EXPECT_EQ(parse_hotel_folio_text("Grand Hotel\n上海浦东皇冠假日酒店\n", "crown.pdf").hotel_name, "上海浦东皇冠假日酒店");
  EXPECT_EQ(parse_hotel_folio_text("IHG HOTELS RESORTS\n北京程日皇冠 Crowne Plaza\n", "").hotel_name,
            "北京假日皇冠 Crowne Plaza");
  // A placeholder the repair cannot replace ends absent; without the hint it stays.
  EXPECT_EQ(parse_hotel_folio_text("HILTON HOTELS RESORTS\n", "crown.pdf").hotel_name, std::nullopt);
  EXPECT_EQ(parse_hotel_folio_text("HILTON HOTELS RESORTS\n", "").hotel_name, "HILTON HOTELS RESORTS");
}

TEST(FolioParser, SheratonCodedLines) {
  // The guest name is put together from GF and GN, in that order, with a blank between them.
  auto r = parse_hotel_folio_text("~{RN:1208|GA:2024-03-01|GD:2024-03-03|GF:SAN|GN:ZHANG|G#:778899}\n", "");
  EXPECT_EQ(r.room_number, "1208");
  EXPECT_EQ(r.check_in_date, "2024-03-01");
  EXPECT_EQ(r.check_out_date, "2024-03-03");
  EXPECT_EQ(r.guest_name, "SAN ZHANG");
  EXPECT_EQ(r.folio_number, "778899");

  const std::string two = "~{RN:1|G#:111|GF: SAN |GN: ZHANG|}\n~{RN:12A8|G#:222|GA:2024/03/01}";
  // Starts from an empty record, so values from the first text cannot satisfy the checks below.
  r = ParsedHotelFolio{};
  prefill_sheraton_coded_fields(lines_of(two), r);
  parse_sheraton_coded_lines(lines_of(two), r);
  // The room from the first line, 1, is overwritten by the second line. There 12A8 is cut at its
  // first non-digit, which leaves 12.
  EXPECT_EQ(r.room_number, "12");           // last coded line wins, digits only
  EXPECT_EQ(r.folio_number, "111");         // first coded line wins
  // The three blanks are the one after SAN, the joining one and the one before ZHANG; the outer
  // ends are trimmed.
  EXPECT_EQ(r.guest_name, "SAN   ZHANG");   // inner blanks kept
  EXPECT_EQ(r.check_in_date, std::nullopt);  // slashes do not match

  // The same codes outside a ~{ line are not read as coded data.
  r = parse_hotel_folio_text("G#:5 RN:7\n", "");
  EXPECT_EQ(r.room_number, std::nullopt);
}

TEST(FolioParser, CrownePlazaHeader) {
  ParsedHotelFolio r;
  // Presets a room to show that the header line overwrites it: the result is 1203, not 1.
  r.room_number = "1";
  std::string text = "F#:30012 NL:1203 BHC:7 FA:2024-05-01 FC:2024-05-03\nMr John Smith Jr\n";
  EXPECT_TRUE(parse_crowne_plaza_header_line(text, lines_of(text), "", r));
  EXPECT_EQ(r.folio_number, "30012");
  EXPECT_EQ(r.room_number, "1203");
  EXPECT_EQ(r.check_in_date, "2024-05-01");
  EXPECT_EQ(r.check_out_date, "2024-05-03");
  // The title is dropped and two words are taken, so Jr is left out.
  EXPECT_EQ(r.guest_name, "John Smith");

  ParsedHotelFolio s;
  // With a blank after NL: no room is read from that code, and the value of BHC is used instead.
  text = "F#:30012 NL: 1203 BHC:7 FA:2024-05-01\n";
  parse_crowne_plaza_header_line(text, lines_of(text), "", s);
  EXPECT_EQ(s.room_number, "7");

  ParsedHotelFolio t;
  // The codes are spread over two lines here. The text is still recognised, but no field is
  // filled, not even the guest name. A true result therefore does not promise any values.
  text = "F#:1\nFA:2024-05-01\nMr. Li Lei\n";
  EXPECT_TRUE(parse_crowne_plaza_header_line(text, lines_of(text), "", t));
  EXPECT_EQ(t, ParsedHotelFolio{});

  ParsedHotelFolio u;
  text = "Mr. Zhang San\n";
  EXPECT_FALSE(parse_crowne_plaza_header_line(text, lines_of(text), "", u));
  // The same text is refused without a hint; the file name alone is enough to have it recognised.
  EXPECT_TRUE(parse_crowne_plaza_header_line(text, lines_of(text), "crowne plaza 水单.pdf", u));
}

TEST(FolioParser, StayDatesAndTotal) {
  ParsedHotelFolio r;
  // The preset value is no date, yet it is kept. The second date still becomes the check-out date,
  // so the first one counts as the arrival even when it is not stored.
  r.check_in_date = "x";
  fill_stay_dates_from_lines(lines_of("2024/05/01\n2024/05/03"), r);
  EXPECT_EQ(r.check_in_date, "x");
  EXPECT_EQ(r.check_out_date, "2024/05/03");

  ParsedHotelFolio s;
  // A single date fills the check-in and leaves the check-out absent; the form 年月日 is kept as
  // printed.
  fill_stay_dates_from_lines(lines_of("printed 2024年5月1日"), s);
  EXPECT_EQ(s.check_in_date, "2024年5月1日");
  EXPECT_EQ(s.check_out_date, std::nullopt);

  ParsedHotelFolio t;
  // The preset 1 is replaced, the comma is dropped, and the zero balance on the last line does not
  // replace 1280.00.
  t.total_amount = "1";
  find_folio_total_amount(lines_of("Room Total\nTOTAL CNY 1,280.00\nBalance 0.00"), t);
  EXPECT_EQ(t.total_amount, "1280.00");
  // The record still holds 1280.00 from the call above, so this shows that a line with both labels
  // does not turn it into 0.00.
  find_folio_total_amount(lines_of("Total 1,280.00 Balance 0.00"), t);
  EXPECT_EQ(t.total_amount, "1280.00");
}

TEST(FolioParser, UrCoveLayout) {
  // The text mixes good values with near misses. The lines with 12080 and 1301 leave the room at
  // 1208, and the nine-digit CRS number is passed over for the thirteen-digit one. The arrival
  // loses its time of day.
  const auto r = parse_hotel_folio_text(
      "逸扉酒店\n宾客姓名/Guest Name: 张三 \n房间号码/Room No: 1208\nRoom No 12080\n房间号码/Room No. 1208\n"
      "Room No. 1301\n中央预订号/CRS No. 123456789\n中央预订号/CRS No. 2024030112345\n到店时间/Arrival 2024/03/01 14:00\n"
      "2024-03-01\nROOM CHARGE 房费 398.00\n2024-03-02 Manual Credit 手工信用卡 -398.00\n房费 2024.03.02 398.00\nHilton\n",
      "");
  EXPECT_EQ(r.guest_name, "张三");
  EXPECT_EQ(r.room_number, "1208");
  EXPECT_EQ(r.folio_number, "2024030112345");
  EXPECT_EQ(r.check_in_date, "2024/03/01");
  // The lower bound leaves the third charge line, with its dotted date, unchecked.
  ASSERT_GE(r.charges.size(), 2u);
  // The date stands on its own line above this charge, and ROOM CHARGE 房费 is reduced to 房费.
  EXPECT_EQ(r.charges[0], charge("2024-03-01", "房费", "398.00"));
  // The credit is printed as -398.00 and stored without its sign, under a fixed description.
  EXPECT_EQ(r.charges[1], charge("2024-03-02", "手工信用卡消费", "398.00"));
}

TEST(FolioParser, HiltonLayout) {
  ParsedHotelFolio r;
  // Two guest names compete: 张三丰先生 under the English label and 张三 under the Chinese one, which
  // wins. The seven digits under Accnt give no folio number. The departure shares a line with the
  // arrival and gives no check-out date.
  std::string text = "Hilton\nGuest Name\n张三丰先生\n姓名\n张三\nRoom Type\nDELUXE KING\n房费\n480\nAccnt\n1234567\n"
                     "Arrival 2024-05-01 Departure 2024-05-03\nBalance\n1,234.56\n";
  parse_hilton_folio_layout(text, lines_of(text), r, false);
  EXPECT_EQ(r.guest_name, "张三");
  EXPECT_EQ(r.room_number, "480");
  EXPECT_EQ(r.folio_number, std::nullopt);
  EXPECT_EQ(r.check_in_date, "2024-05-01");
  EXPECT_EQ(r.check_out_date, std::nullopt);
  EXPECT_EQ(r.total_amount, "1234.56");

  ParsedHotelFolio s;
  text = "Hampton\nArrival\n2024/5/1\n";
  parse_hilton_folio_layout(text, lines_of(text), s, false);
  EXPECT_EQ(s.check_in_date, "2024/5/1");
  ParsedHotelFolio skipped;
  // Two ways to leave the record alone: the last argument set to true, and a brand name in lower
  // case. Both calls share one record, so the single comparison below covers both.
  parse_hilton_folio_layout(text, lines_of(text), skipped, true);
  parse_hilton_folio_layout("hilton\nArrival\n2024/5/1\n", lines_of("hilton\nArrival\n2024/5/1\n"), skipped, false);
  EXPECT_EQ(skipped, ParsedHotelFolio{});
}

TEST(FolioParser, ChargePasses) {
  ParsedHotelFolio r;
  // The columns arrive one after another and are joined by position: first description, first
  // date, first amount. The third group, whose date has a four-digit year, gives no charge, and
  // the fourth amount has no partner.
  collect_vertical_charge_table(lines_of("房费\n餐饮费\n洗衣费\n01/12/24\n02/12/24\n01/12/2024\n480.00\n88.00\n35.00\n1,280.00\n消费明细"), r);
  EXPECT_EQ(r.charges, (std::vector<ChargeItem>{charge("01/12/24", "房费", "480.00"), charge("02/12/24", "餐饮费", "88.00")}));

  ParsedHotelFolio s;
  // Where a line ends in two amounts, the first is taken. The pre-authorisation and the $Folio
  // line are skipped, and equal charges on different lines both stay. The date 2024/05/12 is
  // stored as 24/05/12, and Laundry - Express keeps the part after the dash.
  parse_charge_line_patterns(lines_of("05/12/2024 Room Charge 客房 1,280.00 2560.00\n"
                                      "05/12/2024 Room Charge 客房 1,280.00 1,280.00\n"
                                      "05/12/24 预授权 Pre-Auth 2,000.00\n05/12/24 房费 480.00\n05/12/24 房费 480.00 CNY\n"
                                      "$Folio 05/12/24 房费 1.00\n2024/05/12 房费 480.00\n05/12/24 Laundry - Express 20.00"),
                             s);
  EXPECT_EQ(s.charges, (std::vector<ChargeItem>{charge("05/12/2024", "客房", "1,280.00"), charge("05/12/2024", "客房", "1,280.00"),
                                                charge("05/12/24", "房费", "480.00"), charge("05/12/24", "房费", "480.00"),
                                                charge("24/05/12", "房费", "480.00"), charge("05/12/24", "Express", "20.00")}));

  ParsedHotelFolio t;
  // The coded line is read as pairs of code and amount: 99200 gives 房费, 15100 gives 餐饮费 and 1234
  // gives 其他消费. It carries no date, so the charges have none.
  parse_folio_coded_charges(lines_of("~{FOLIO: 99200|480.00|15100|88.00|1234|5.00}"), t);
  EXPECT_EQ(t.charges, (std::vector<ChargeItem>{charge(std::nullopt, "房费", "480.00"), charge(std::nullopt, "餐饮费", "88.00"),
                                                charge(std::nullopt, "其他消费", "5.00")}));
}

TEST(FolioParser, Currency) {
  struct Case { std::string text; Opt want; };
  // An earlier line beats a later one, so usd wins over 人民币, and case does not matter. Within one
  // line CNY wins over the euro sign although it stands after it.
  const Case cases[] = {{"Amount in usd\n人民币", "USD"}, {"$ 12.00", "USD"}, {"€5 CNY", "CNY"}, {"nothing", std::nullopt}};
  for (const auto& c : cases) {
    ParsedHotelFolio r;
    detect_folio_currency(lines_of(c.text), r);
    EXPECT_EQ(r.currency, c.want) << c.text;
  }
}

TEST(FolioParser, CrownePlazaCharges) {
  ParsedHotelFolio r;
  // This date is the fallback for charge lines without one of their own: 迷你吧 gets 2025-05-03,
  // while dated lines keep their printed date.
  r.check_in_date = "2025-05-03";
  // Room 1208 is left out of the description, and the line starting with ~{ gives no charge.
  extract_crowne_plaza_charges(r, lines_of("05/03/25 Room 1208 房费 688.00\n05/03/2025 洗衣 30.00\n迷你吧 25.00\n~{ 房费 1.00"));
  EXPECT_EQ(r.charges, (std::vector<ChargeItem>{charge("05/03/25", "房费", "688.00"), charge("05/03/2025", "洗衣", "30.00"),
                                                charge("2025-05-03", "迷你吧", "25.00")}));
  // Thousands separators keep the whole value of the default room charge.
  ParsedHotelFolio s;
  // Without charge lines, one room charge is built from the first balance. The second balance adds
  // nothing, and with no check-in date the charge has no date either.
  extract_crowne_plaza_charges(s, lines_of("Balance 1,376.00\nBalance 2.00"));
  EXPECT_EQ(s.charges, (std::vector<ChargeItem>{charge(std::nullopt, "房费", "1376.00")}));
  ParsedHotelFolio t;
  extract_crowne_plaza_charges(t, lines_of("Deposit 8.50 x"));
  EXPECT_TRUE(t.charges.empty());  // format 5 needs more than 10.0
  // The record is still empty here, so the one charge comes from this call; an amount that ends
  // the line is accepted although it is below 10.0.
  extract_crowne_plaza_charges(t, lines_of("Deposit 8.50"));
  EXPECT_EQ(t.charges.size(), 1u);
}

TEST(FolioParser, HolidayInnInformationInvoice) {
  // The balance of 2,080.00 is preferred to the 2,160.00 of Total Charges. The two room charge
  // lines lead to a single item, the one dated 05/01/24.
  const std::string text =
      "IHG INFORMATION INVOICE\nHoliday Inn Shenzhen Donghua\nGuest Name:\n张三\nRoom No. 1808\nArrival: 05/01/24\n"
      "Departure: 05/03/24\nConf No. 66778899\n05/01/24 Room Charge 1,080.00\n05/02/24 Room Charge 1,080.00\n"
      "Total Charges 2,160.00\nBalance: 2,080.00 CNY\n";
  EXPECT_TRUE(is_holiday_inn_donghua_folio(text));
  EXPECT_FALSE(is_holiday_inn_donghua_folio("Holiday Inn Shenzhen"));
  const auto r = parse_holiday_inn_donghua_folio(text);
  EXPECT_EQ(r.hotel_name, "深圳东华假日酒店");
  EXPECT_EQ(r.guest_name, "张三");
  EXPECT_EQ(r.room_number, "1808");
  EXPECT_EQ(r.check_in_date, "05/01/24");
  EXPECT_EQ(r.check_out_date, "05/03/24");
  EXPECT_EQ(r.folio_number, "66778899");
  EXPECT_EQ(r.total_amount, "2080.00");
  EXPECT_EQ(r.charges, (std::vector<ChargeItem>{charge("05/01/24", "Room Charge", "1080.00")}));
  EXPECT_EQ(r.currency, "CNY");
  // Called directly on another Holiday Inn, the parser keeps the printed name; the Chinese name is
  // not a blanket default.
  EXPECT_EQ(parse_holiday_inn_donghua_folio("INFORMATION INVOICE\nHoliday Inn Express Beijing\n").hotel_name,
            "Holiday Inn Express Beijing");
}

TEST(FolioParser, HotelNameFills) {
  ParsedHotelFolio r;
  // A loyalty programme name counts as a gap and is replaced. The next block shows that a proper
  // hotel name is kept.
  r.hotel_name = "IHG Rewards Club";
  fill_holiday_inn_hotel_name(r, "欢迎 深圳皇冠假日酒店");
  EXPECT_EQ(r.hotel_name, "深圳皇冠假日酒店");

  ParsedHotelFolio s;
  s.hotel_name = "Crowne Plaza Shenzhen";
  fill_holiday_inn_hotel_name(s, "Holiday Inn Beijing");
  EXPECT_EQ(s.hotel_name, "Crowne Plaza Shenzhen");

  ParsedHotelFolio t;
  // With nothing more specific in the text, the bare brand is accepted.
  fill_holiday_inn_hotel_name(t, "Holiday Inn");
  EXPECT_EQ(t.hotel_name, "Holiday Inn");

  std::string shangri;
  for (int i = 0; i < 40; ++i) shangri += i == 25 ? "Shangri-La Hotel Qingdao\n" : i == 30 ? "Date Description Value Added Tax\n" : "row\n";
  ParsedHotelFolio u;
  fill_shangri_la_hotel_name(u, "INFORMATION INVOICE\n" + shangri);
  EXPECT_EQ(u.hotel_name, "Shangri-La Hotel");

  ParsedHotelFolio v;
  fill_shangri_la_hotel_name(v, "Shangri-La Hotel");  // no strong feature
  EXPECT_EQ(v.hotel_name, std::nullopt);
  // The name is still absent after the call above. The words 房费 and 余额 now mark the text as a
  // folio, and the whole line with the name is taken, greeting included.
  fill_shangri_la_hotel_name(v, "房费 余额\n欢迎光临青岛香格里拉大酒店");
  EXPECT_EQ(v.hotel_name, "欢迎光临青岛香格里拉大酒店");
}

TEST(FolioParser, GeneralPathEndToEnd) {
  // The Hilton fixture's text as the PDF reader gives it.
  const auto r = parse_hotel_folio_text(
      "深圳希尔顿酒店 Hilton Shenzhen\nGuest Name\n张三\nRoom No.\n1808\nArrival    2024-05-01\nDeparture\n2024-05-03\n"
      "Accnt No.\n12345678\n05/01/24 房费 588.00\n05/02/24 洗衣 30.00\nBalance\n618.00\nTotal CNY 618.00\n",
      "folio.pdf");
  // Comparing the whole record also catches a value in a field that should be empty. The stay
  // dates and the charge dates keep their different printed forms.
  ParsedHotelFolio want;
  want.hotel_name = "深圳希尔顿酒店 Hilton Shenzhen";
  want.guest_name = "张三";
  want.room_number = "1808";
  want.check_in_date = "2024-05-01";
  want.check_out_date = "2024-05-03";
  want.folio_number = "12345678";
  want.charges = {charge("05/01/24", "房费", "588.00"), charge("05/02/24", "洗衣", "30.00")};
  want.total_amount = "618.00";
  want.currency = "CNY";
  EXPECT_EQ(r, want);
}

}  // namespace
}  // namespace kvr::pdf_extractor
