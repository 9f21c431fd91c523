/*
 * Pins how a ticket's text becomes its file name: fields are captured by pattern, normalised and
 * joined with '-' behind a label for the kind. Without a date the given name is kept. With a date
 * but another needed field missing, the name stops after the date, except that a toll invoice
 * still adds its amount when just the seller is missing.
 */
#include "ticket_classifier/ticket_naming.h"

#include <gtest/gtest.h>

namespace kvr::ticket_classifier {
namespace {

TEST(TicketNaming, Helpers) {
  for (const char* d : {"2024年3月5日", "2024-03-05", "2024/3/5"}) EXPECT_EQ(normalize_filename_date(d), "20240305");
  // A date without a day is returned unchanged, not padded.
  EXPECT_EQ(normalize_filename_date("2024-03"), "2024-03");
  EXPECT_EQ(format_amount_text("2560.5"), "2560.50");
  EXPECT_EQ(format_amount_text(" 1,234 "), "1234.00");
  // Stripping separators leaves nothing here, hence the empty result, while text that is no number
  // passes through.
  EXPECT_EQ(format_amount_text(","), "");
  EXPECT_EQ(format_amount_text("abc"), "abc");
  EXPECT_EQ(clean_name_for_filename(" 北京南\r\n站    有限公司 "), "北京南站");
  EXPECT_EQ(first_regex_capture("a: x ", R"(a:(\s*x\s*))"), std::optional<std::string>("x"));
  // A malformed pattern gives no value instead of throwing. Below, "ab" matches but the group
  // takes no part, which also counts as no capture.
  EXPECT_EQ(first_regex_capture("abc", "("), std::nullopt);
  EXPECT_EQ(first_regex_capture("ab", "a(x)?b"), std::nullopt);
}

TEST(TicketNaming, ByKind) {
  struct Case {
    const char* what;
    TicketFileKind kind;
    const char* text;
    std::optional<std::string> hint;
    const char* want;
  };
  // A seller read from the text loses 有限公司 on hotel and dining invoices but keeps it on toll
  // invoices. A hint bypasses the cleaning, so even its 销售方 label stays.
  const Case cases[] = {
      {"hotel invoice", 0, "开票日期:2024年3月5日\n销售方名称:上海浦江饭店有限公司\n价税合计(小写):¥1,280.00", {},
       "酒店发票-20240305-上海浦江饭店-1280.00"},
      {"hotel invoice full-width parens fall to currency sign", 0,
       "开票日期:2024年3月5日\n销售方名称:上海浦江饭店\n价税合计（小写）¥1,280.00", {}, "酒店发票-20240305-上海浦江饭店-1280.00"},
      {"hint used unchanged", 0, "开票日期:2024-03-05\n销售方名称:X\n金额:10", std::string("销售方:某酒店有限公司"),
       "酒店发票-20240305-销售方:某酒店有限公司-10.00"},
      {"no seller", 0, "开票日期:2024-03-05\n金额:10", {}, "酒店发票-20240305"},
      {"no date", 0, "销售方名称:X\n金额:10", {}, "in.pdf"},
      {"folio", 1, "入住日期:2024-03-05\n离店日期:2024-03-07\n酒店名称:上海外滩W酒店 W Shanghai\n总金额:2560.5", {},
       "酒店水单-20240305-20240307-上海外滩酒店-2560.50"},
      {"folio ascii hotel", 1, "Arrival:2024/3/5\nDeparture:2024/3/7\nHotel: Hilton Garden Inn\nTotal: 100", {},
       "酒店水单-20240305-20240307-Hilton Garden Inn-100.00"},
      {"folio check-in only", 1, "入住日期:2024-03-05\n酒店名称:X酒店\n总金额:1", {}, "酒店水单-20240305"},
      {"folio nothing", 1, "酒店名称:X酒店", {}, "in.pdf"},
      {"dining", 2, "开票日期:2024-03-05\n销售方名称:商户:老乡鸡有限公司\n合计金额:88", {}, "餐饮发票-20240305-老乡鸡-88.00"},
      {"train", 6, "日期:2024-03-05\n出发站:北京南\n到达站:上海虹桥\n票价:553", {}, "火车票-20240305-北京南-上海虹桥-553.00"},
      {"train no arrival", 6, "日期:2024-03-05\n出发站:北京南\n票价:553", {}, "火车票-20240305"},
      {"toll", 8, "开票日期:2024年03月05日\n销售方名称:某某高速公路有限公司\n价税合计(小写):¥35.00", {},
       "路桥费发票-20240305-某某高速公路有限公司-35.00"},
      {"toll total only", 8, "开票日期:2024年03月05日\n价税合计(小写):¥35.00", {}, "路桥费发票-20240305-35.00"},
      {"toll full-width total ignored", 8, "日期:2024-03-05\n价税合计（小写）¥35.00", {}, "路桥费发票-20240305"},
      {"toll label stripped once", 8, "开票日期:2024-03-05\n销售方：销售方：卖方：甲公司", {}, "路桥费发票-20240305-卖方：甲公司"},
      {"flight kind keeps name", 7, "日期:2024-03-05", {}, "in.pdf"},
      {"kind above 9", 42, "日期:2024-03-05", {}, "in.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_ticket_file_name(c.kind, c.text, "in.pdf", c.hint), c.want) << c.what;
}

TEST(TicketNaming, TollSellerTruncatedToEightyCharacters) {
  std::string seller;
  // The limit counts characters, not bytes: 路 takes three bytes in UTF-8, so 80 of them are 240
  // bytes, and a cut at byte 80 would split one.
  for (int i = 0; i < 100; ++i) seller += "路";
  auto name = toll_invoice_name("开票日期:2024-03-05\n销售方名称:" + seller, "f");
  std::string want = "路桥费发票-20240305-";
  for (int i = 0; i < 80; ++i) want += "路";
  EXPECT_EQ(name, want);
}

}  // namespace
}  // namespace kvr::ticket_classifier
