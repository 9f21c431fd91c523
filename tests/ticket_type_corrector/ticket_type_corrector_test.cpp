/*
 * Checks the rules that correct a ticket type from its OCR text, along with the environment switch
 * that turns them off and the helpers that cut sections and labelled values out of the text. A
 * rule function answers with the name of the rule that matched, or with nothing when the type
 * should stay. The switch is read again on each call, so the tests can change it within one
 * process.
 */
#include "ticket_type_corrector/ticket_type_corrector.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kvr::ticket_type_corrector {
namespace {

class Switch : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Left at "off", it would make the hotel rule tests
  // that follow find nothing.
  void TearDown() override { ::unsetenv("KVR_OCR_TYPE_CORRECTION"); }
};

TEST_F(Switch, EnvironmentValues) {
  ::unsetenv("KVR_OCR_TYPE_CORRECTION");
  EXPECT_TRUE(ocr_type_correction_enabled());
  // Only a few words switch the correction off; other values, even "no" and the empty string,
  // leave it on. The off words are compared without regard to case and after trimming, which
  // includes the ideographic space.
  for (const char* on : {"", "1", "no", "yes", "00", "off!"}) {
    ::setenv("KVR_OCR_TYPE_CORRECTION", on, 1);
    EXPECT_TRUE(ocr_type_correction_enabled()) << on;
  }
  for (const char* off : {" OFF ", "False", "FALSE", "0", "\u3000off"}) {
    ::setenv("KVR_OCR_TYPE_CORRECTION", off, 1);
    EXPECT_FALSE(ocr_type_correction_enabled()) << off;
  }
  ::setenv("KVR_OCR_TYPE_CORRECTION", "\xff", 1);
  // A byte that is not valid UTF-8 counts as an unknown value, so the correction stays on.
  EXPECT_TRUE(ocr_type_correction_enabled());
  ::setenv("KVR_OCR_TYPE_CORRECTION", "off", 1);
  EXPECT_EQ(correct_ocr_ticket_type("发票号码:1\n住宿费", false), std::nullopt);
}

TEST(TypeCorrection, TollRules) {
  struct Case { const char* what; std::string text; std::string type; bool edited; std::optional<std::string_view> want; };
  const Case cases[] = {
      {"remark entry/exit", "销售方名称：某公司\n备注：入口：甲站 出口：乙站", "其他票据", false, "R2"},
      {"entry and exit on two lines", "备注：入口：甲站\n出口：乙站", "其他票据", false, std::nullopt},
      {"toll goods", "货物/服务明细:\n*经营租赁*通行费", "酒店发票", false, "R1"},
      {"hotel word in goods", "货物/服务明细:\n通行费 住宿", "其他票据", false, std::nullopt},
      {"hotel seller", "销售方名称:某某大酒店\n货物/服务明细:\n高速", "其他票据", false, std::nullopt},
      {"dining goods", "货物/服务明细:\n餐饮服务 高速", "其他票据", false, std::nullopt},
      {"other current type", "货物/服务明细:\n通行费", "火车票", false, std::nullopt},
      {"manually edited", "货物/服务明细:\n通行费", "其他票据", true, std::nullopt},
      {"no goods section is no R1", "通行费", "其他票据", false, std::nullopt},
  };
  // R1 needs a toll word inside the goods section, and a hotel or dining word there or a hotel
  // seller blocks it. R2 needs entry and exit on the same line.
  for (const auto& c : cases) EXPECT_EQ(match_toll_invoice_rule(c.text, c.type, c.edited), c.want) << c.what;
}

TEST(TypeCorrection, HotelRules) {
  // These sit on either side of the H3 limit: 80 characters between the label and the hotel word
  // still match, 81 do not.
  std::string chars80, chars81;
  for (int i = 0; i < 80; ++i) chars80 += "甲";
  chars81 = chars80 + "甲";
  struct Case { const char* what; std::string text; std::optional<std::string_view> want; };
  const Case cases[] = {
      {"H1", "电子发票\n发票号码:1\n货物/服务明细:\n*住宿服务*住宿费", "H1"},
      {"toll first", "电子发票\n货物/服务明细:\n通行费", std::nullopt},
      {"toll with hotel word then hotel check", "电子发票\n货物/服务明细:\n代订住宿", "H1"},
      {"dining excludes", "发票号码:1\n住宿费\n货物/服务明细:\n餐饮", std::nullopt},
      {"no invoice evidence", "发票 收据 住宿费", std::nullopt},
      {"H2 caps", "电子发票\n销售方名称: GRAND HOTEL\n", "H2"},
      {"H2 odd case", "电子发票\n销售方名称: GRAND hOtel\n", std::nullopt},
      {"H3 at 80", "电子发票\n名称：" + chars80 + "酒店", "H3"},
      {"H3 at 81", "电子发票\n名称：" + chars81 + "酒店", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(correct_ocr_ticket_type(c.text, false), c.want) << c.what;
  EXPECT_EQ(correct_ocr_ticket_type("电子发票\n住宿费", true), std::nullopt);
}

TEST(TypeCorrection, Helpers) {
  // The section starts right after the label and runs across line breaks to the end of the text.
  EXPECT_EQ(extract_goods_section("a货物/服务明细:b\nc"), "b\nc");
  EXPECT_EQ(extract_goods_section("none"), "");
  EXPECT_EQ(extract_labelled_value("销售方名称：  某公司 \n", "销售方名称"), "某公司");
  EXPECT_EQ(extract_labelled_value("销售方名称:   \n", "销售方名称"), std::nullopt);
  // A label that is special in regular expressions gives no value and throws nothing.
  EXPECT_EQ(extract_labelled_value("x", "("), std::nullopt);
}

}  // namespace
}  // namespace kvr::ticket_type_corrector
