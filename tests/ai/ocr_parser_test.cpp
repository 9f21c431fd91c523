/*
 * Runs tables of short OCR texts through the date and field parsers and compares each result
 * whole, so a field that should stay empty is checked too.
 */
#include "ai/ocr_parser.h"

#include <gtest/gtest.h>

namespace kvr::ai {
namespace {

TEST(OcrParser, Dates) {
  struct Case { std::string text; std::optional<std::string> want; };
  // A dashed date wins over a 年月日 date that stands before it. Slashed short dates read day, month,
  // year, and a three-digit year gets no century.
  const Case cases[] = {
      {"2024年3月5日 then 2024-03-06", "2024-03-06"},
      {"2024/03/05", "2024-03-05"},
      {"2024年12月1日", "2024-12-01"},
      {"开票日期：05/03/24", "2024-03-05"},  // a two-digit year is 20yy
      {"开票日期 05-03-2024", "2024-03-05"},
      {"日期05/03/19", "2019-03-05"},
      {"日期05/03/245", "245-03-05"},
      {"2024/03-05", "2024-03-05"},
      {"2024.03.05", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_first_pattern(c.text), c.want) << c.text;
  // With no year part the text comes back unchanged.
  EXPECT_EQ(normalize_short_date("05/03"), "05/03");
}

TEST(OcrParser, Fields) {
  struct Case { std::string text; OcrTextFields want; };
  // Thousands commas are dropped and decimals are cut, not rounded: 35.678 gives 35.67. The
  // English labels are case-sensitive.
  const Case cases[] = {
      {"金额：¥1,234.50", {std::nullopt, "1234.50", std::nullopt, std::nullopt}},
      {"合计：88.5", {std::nullopt, "88.5", std::nullopt, std::nullopt}},
      {"共 120 元", {std::nullopt, "120", std::nullopt, std::nullopt}},
      {"¥ 35.678", {std::nullopt, "35.67", std::nullopt, std::nullopt}},
      {"出发地：北京 目的地：上海", {std::nullopt, std::nullopt, "北京", "上海"}},
      {"From: Beijing To: Shanghai", {std::nullopt, std::nullopt, "Beijing", "Shanghai"}},
      {"from: beijing", {}},
      {"出发站：北京南", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ocr_text_fields(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kvr::ai
