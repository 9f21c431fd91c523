/*
 * Table checks of three independent text helpers: two rewrite a string and are compared byte for
 * byte, the third accepts or refuses a name.
 */
#include "pdf_extractor/text_helpers.h"

#include <gtest/gtest.h>

namespace kvr::pdf_extractor {
namespace {

TEST(TextHelpers, CollapseSpacesAndTabs) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a \t b", "a b"},
      {"  a  ", " a "},
      {"a\n  b", "a\n b"},
      {"a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b"},       // ideographic space stays
      {"金额：12", "金额:12"},
      {"：：", "::"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_spaces_and_tabs(c.in), c.out) << c.in;
}

TEST(TextHelpers, ExtractCjkRuns) {
  struct Case { std::string in, out; };
  // Runs are joined without a separator. With no run, the trimmed text after the '-' is taken, so
  // "Laundry-" gives an empty string.
  const Case cases[] = {
      {"Room 房费 Charge 服务费", "房费服务费"},
      {"  Room Charge ", "Room Charge"},
      {"Laundry - Express ", "Express"},
      {"Laundry-", ""},
      {"\xE9\xBE\xA6", "\xE9\xBE\xA6"},  // U+9FA6 is outside the runs: no '-' -> trimmed text
  };
  for (const auto& c : cases) EXPECT_EQ(extract_cjk_runs(c.in), c.out) << c.in;
}

// Two to four characters pass once the outer spaces are trimmed. The count is of characters, not
// bytes: 张三 is already six bytes in UTF-8.
TEST(TextHelpers, PlausibleChineseName) {
  EXPECT_TRUE(is_plausible_chinese_name(" 张三 "));
  EXPECT_TRUE(is_plausible_chinese_name("欧阳小明"));
  EXPECT_FALSE(is_plausible_chinese_name("张"));
  EXPECT_FALSE(is_plausible_chinese_name("欧阳小明明"));
  EXPECT_FALSE(is_plausible_chinese_name("张A"));
  EXPECT_FALSE(is_plausible_chinese_name(""));
}

}  // namespace
}  // namespace kvr::pdf_extractor
