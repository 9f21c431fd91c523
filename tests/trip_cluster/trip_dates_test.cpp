// Date test, date normaliser and OCR field extraction of trip clustering.
#include "ai/trip_cluster/trip_dates.h"

#include <gtest/gtest.h>

namespace kvr::ai::trip_cluster {
namespace {

// Calendar rules and the year range are separate checks: 1999-12-31 and 2101-01-01 are real days
// yet refused.
TEST(TripDates, ValidYmdDate) {
  // 2000 is a leap year because 400 divides it; 2100 is not, so its 29 February fails. One-digit
  // parts and a leading plus pass, but a leading space or trailing time does not.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2024-02-29", true},  {"2000-02-29", true},  {"2023-02-29", false}, {"2100-02-29", false},
      {"1999-12-31", false}, {"2101-01-01", false}, {"2024-3-5", true},    {"+2024-03-05", true},
      {" 2024-03-05", false}, {"2024-03-05 10:20", false}, {"2024-04-31", false}, {"2024-13-01", false},
      {"2024-00-10", false}, {"2024/03/05", false}, {"", false},           {"2024-03--5", false}};
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_ymd_date(text), ok) << text;
  // The canonical form pads month and day to two digits and drops the plus sign; an impossible day
  // gives nullopt.
  EXPECT_EQ(canonical_ymd_date("2025-3-5"), "2025-03-05");
  EXPECT_EQ(canonical_ymd_date("+2025-03-05"), "2025-03-05");
  EXPECT_EQ(canonical_ymd_date("2025-02-30"), std::nullopt);
}

TEST(TripDates, NormaliseForms) {
  // Two-digit groups read day first, so 05-03-19 is 5 March 2019. Text in no accepted form comes
  // back unchanged, so a non-empty result need not be a date.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"15mar24", "2024-03-15"},
      {"5MAR24", "2024-03-05"},
      {"2024年3月5日", "2024-03-05"},
      {"2024/3/5", "2024-03-05"},
      {"15/03/2024", "2024-03-15"},
      {"15-03-2024", "2024-03-15"},
      {"05-03-19", "2019-03-05"},
      // A two-digit year is always this century.
      {"05-03-20", "2020-03-05"},
      {"15/03/24", "2024-03-15"},
      // A time after the day keeps the day.
      {"2024-03-15 10:20", "2024-03-15"},
      {"2024-03-15T10:20:00", "2024-03-15"},
      {"2024/03/15 08:05", "2024-03-15"},
      // A part that is not a number gives no date.
      {"2024-ab-15", "2024-ab-15"},
      {"20240315", "20240315"},
      {"", ""},
      {"2025.03.05", "2025.03.05"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_date_text(in), out) << in;
  EXPECT_EQ(normalize_trip_date(std::string("2024-3-5")), "2024-03-05");
  EXPECT_EQ(normalize_trip_date(std::string("2024-03-15 10:20")), "2024-03-15");
  // Unlike normalize_date_text, which hands 20240315 back as it was, this one gives nullopt when
  // no valid date results.
  EXPECT_EQ(normalize_trip_date(std::string("20240315")), std::nullopt);
  EXPECT_EQ(normalize_trip_date(std::nullopt), std::nullopt);
}

TEST(TripDates, OcrFields) {
  struct Case {
    const char* text;
    std::optional<std::string> date, city, amount;
  };
  // 24/03/15 also reads day first, giving 24 March 2015. In the route 上海 至 北京 the expected city is
  // the destination.
  const std::vector<Case> cases = {
      {"开票日期：2024年3月5日\n上海 至 北京\n金额：1234.50", "2024-03-05", "北京", "1234.50"},
      {"发票日期: 24/03/15", "2015-03-24", std::nullopt, std::nullopt},
      {"行程 2024-03-15 中山路", "2024-03-15", "中山", std::nullopt},
      {"金额 1234 合计：88.5", std::nullopt, std::nullopt, "88.5"},
      {"价税 ¥ 99.00 CNY 1", std::nullopt, std::nullopt, "99.00"},
      // Only the leftmost match of a pattern counts.
      {"日期：2024/02/30 又 2024-02-28", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = extract_ocr_trip_fields(std::string(c.text));
    // The fields are compared as optionals, so a nullopt in a case asserts that nothing was
    // extracted.
    EXPECT_EQ(f.date, c.date) << c.text;
    EXPECT_EQ(f.city, c.city) << c.text;
    EXPECT_EQ(f.amount, c.amount) << c.text;
  }
  auto none = extract_ocr_trip_fields(std::nullopt);
  // This tests presence, so even an empty string in a field would fail.
  EXPECT_FALSE(none.date || none.city || none.amount);
}

}  // namespace
}  // namespace kvr::ai::trip_cluster
