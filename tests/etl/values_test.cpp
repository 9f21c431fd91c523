// The single-value rules of the refresh and of the statistics: dates, cities,
// amounts, times and hotel names, each as a table of cases.
#include "ai/rag_engine/amount_text.h"
#include "ai/statistics/date_place.h"
#include "db/etl/etl_values.h"
#include "db/etl/stages.h"
#include "util/sqlite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvr::db::etl {
namespace {

using Opt = std::optional<std::string>;

TEST(EtlValues, DatesInTheSevenWrittenForms) {
  // The two-digit year of the compact form turns over between 69 and 70: 15MAR69 is 2069, 15MAR70
  // is 1970. With slashes the day comes first, so 05/03/2024 is 5 March; 03/15/2024 can only be
  // month first, since there is no month 15. A dashed year is taken as written, which makes 24 the
  // year 0024. Days the calendar lacks, such as 30 February, give no value.
  const std::vector<std::pair<std::string, Opt>> cases{
      {" 2024-03-05 ", "2024-03-05"}, {"2024-3-5", "2024-03-05"},     {"15MAR24", "2024-03-15"},
      {"15mar24", "2024-03-15"},      {"5MAR24", "2024-03-05"},       {"15MAR70", "1970-03-15"},
      {"15MAR69", "2069-03-15"},      {"15March24", std::nullopt},    {"2024/03/05", "2024-03-05"},
      {"2024年3月5日", "2024-03-05"}, {"05-Mar-2024", "2024-03-05"},  {"05/03/2024", "2024-03-05"},
      {"03/15/2024", "2024-03-15"},   {"24-03-05", "0024-03-05"},     {"2024- 3- 5", "2024-03-05"},
      {"2024-03-05 10:30", std::nullopt}, {"20240305", std::nullopt}, {"2024.03.05", std::nullopt},
      {"2024-02-30", std::nullopt},   {"2024-02-29", "2024-02-29"},   {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_etl_date(in), want) << in;
}

TEST(EtlValues, AmountsCitiesAndAirlines) {
  // Commas are grouping marks wherever they stand and the point is the decimal mark, so "1.234,50"
  // reads as 1.23450 and not as 1234.5. A currency mark is accepted in front, but text after the
  // digits voids the amount.
  const std::vector<std::pair<std::string, std::optional<double>>> amounts{
      {"¥1,280.00", 1280.0}, {"CNY 99.5", 99.5},      {"-12", -12.0},         {"1.234,50", 1.2345},
      {"USD 100", 100.0},    {"100元", std::nullopt}, {"cny100", std::nullopt}, {"1 280", std::nullopt},
      {"¥", std::nullopt},   {"", std::nullopt},      {"+5", 5.0},
  };
  for (const auto& [in, want] : amounts) EXPECT_EQ(parse_etl_amount(in), want) << in;

  // The lookup ignores case, and a name it does not know comes back unchanged, blanks included, so
  // a result is no proof of a match.
  EXPECT_EQ(normalize_etl_city("BEIJING"), "北京");
  EXPECT_EQ(normalize_etl_city("Shanghai"), "上海");
  EXPECT_EQ(normalize_etl_city("上海虹桥"), "上海虹桥");
  EXPECT_EQ(normalize_etl_city(" Beijing"), " Beijing") << "looked up with its blank";
  EXPECT_EQ(normalize_etl_city("  "), "  ");

  EXPECT_EQ(airline_display_name("cz"), "中国南方航空");
  EXPECT_EQ(airline_display_name("Cz"), "中国南方航空");
  EXPECT_EQ(airline_display_name("3u"), "四川航空");
  // The trailing blank keeps the code from matching, and the input is returned as it came.
  EXPECT_EQ(airline_display_name("CA "), "CA ");
  EXPECT_EQ(airline_display_name("Air China"), "Air China");
  EXPECT_EQ(airline_display_name(""), "");

  // The retrieval reading: no trimming and no currency marks.
  EXPECT_EQ(ai::rag_engine::parse_amount_text("1,234.50"), 1234.5);
  EXPECT_EQ(ai::rag_engine::parse_amount_text("¥12"), std::nullopt);
  EXPECT_EQ(ai::rag_engine::parse_amount_text(" 12"), std::nullopt);
  // Common number parsers accept "inf" as a value, so this row pins that it does not become an
  // amount.
  EXPECT_EQ(ai::rag_engine::parse_amount_text("inf"), std::nullopt);
}

TEST(EtlValues, TimesAndHotelNames) {
  // Four bare digits only get a colon put in, with no range check: "9975" becomes "99:75". Text
  // with an ASCII colon is cut before a second one and is not padded, so "8:5" stays.
  const std::vector<std::pair<Opt, Opt>> times{
      {" 0830 ", "08:30"}, {"083", std::nullopt},  {"08h30", std::nullopt}, {"08：30", std::nullopt},
      {"12:00:00:00", "12:00"}, {"08:30:00", "08:30"}, {"8:5", "8:5"},   {"8:30", "8:30"},
      {"08:", "08:"},      {"9975", "99:75"},      {std::nullopt, std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, want] : times) EXPECT_EQ(normalize_time_of_day(in), want) << in.value_or("<none>");

  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(parse_hour_minute("0830"), P(8, 30));
  // Hour and minute are not checked against the clock; a caller that needs a real time has to test
  // the range itself.
  EXPECT_EQ(parse_hour_minute("25:70"), P(25, 70));
  EXPECT_EQ(parse_hour_minute("10:45:00"), P(10, 45));
  EXPECT_EQ(parse_hour_minute("830"), std::nullopt);
  EXPECT_EQ(parse_hour_minute("8: 30"), std::nullopt);

  EXPECT_EQ(choose_fact_hotel_name(" 某某宾馆 ", std::nullopt), "某某宾馆");
  // A blank seller counts as absent, so no name is left to choose.
  EXPECT_EQ(choose_fact_hotel_name(std::nullopt, " "), std::nullopt);
  EXPECT_EQ(choose_fact_hotel_name("店", std::nullopt), "店");
  // A name that is only the generic word for hotel gives way to one drawn from the seller. The
  // exact replacement is left open here; only the difference is tested.
  const auto from_seller = choose_fact_hotel_name("酒店", "杭州西湖国宾馆有限公司");
  ASSERT_TRUE(from_seller);
  EXPECT_NE(*from_seller, "酒店");
}

TEST(EtlValues, InvoiceDateRuleInCodeAndInSqlAgree) {
  auto conn = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(conn);
  // Stricter than normalize_etl_date on one-digit months in the Chinese form, yet looser on a
  // trailing time, which is dropped here.
  const std::vector<std::pair<Opt, Opt>> cases{
      {"2026年03月24日", "2026-03-24"}, {"2026年3月24日", std::nullopt}, {"20260324", "2026-03-24"},
      {"2026-03-24 10:00:00", "2026-03-24"}, {"2026/03/24", "2026-03-24"}, {"  2026-03-24  ", "2026-03-24"},
      {"2026.03.24", std::nullopt}, {std::nullopt, std::nullopt}, {"   ", std::nullopt},
  };
  // The function builds SQL text around the expression it is given. The numbered parameter ?1 lets
  // one bound value serve however often the text repeats it.
  auto st = conn->prepare("SELECT " + normalize_invoice_date_sql("?1"));
  ASSERT_TRUE(st) << st.error();
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize_invoice_date(in), want) << in.value_or("<null>");
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
    ASSERT_TRUE(st->bind(1, in));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_text(0), want) << "SQL form of " << in.value_or("<null>");
  }
}

TEST(StatisticsValues, BusinessDatesAndDayNumbers) {
  using ai::statistics::normalize_statistics_date;
  // Eight digits are split 4-2-2 without a calendar check: "CA1234 15 24" holds 12341524 and
  // becomes 1234-15-24. Likewise 30 February passes here, unlike in normalize_etl_date.
  const std::vector<std::pair<std::string, Opt>> cases{
      {"2024-03-05 08:30", "2024-03-05"}, {"2024/03/05", "2024-03-05"}, {" 2024年3月5日 ", "2024-03-05"},
      {"2024 年 03 月 05 日", "2024-03-05"}, {"2024年3月5", "2024-03-05"}, {"2023年2月30日", "2023-02-30"},
      {"1899年1月1日", std::nullopt}, {"20240305", "2024-03-05"}, {"15MAR24", "2024-03-15"},
      {"15mar24", "2024-03-15"}, {"2024/3/5", std::nullopt}, {"", std::nullopt}, {"2024年", std::nullopt},
      {"2024-03-0年", std::nullopt}, {"CA1234 15 24", "1234-15-24"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_statistics_date(in), want) << in;
  // The eight-digit value is passed over although normalize_statistics_date accepts it above, so
  // the two functions do not take the same forms.
  EXPECT_EQ(ai::statistics::first_normalized_date(std::nullopt, "20240305", "2024-03-06"), "2024-03-06");

  using ai::statistics::date_parts_to_day_number;
  EXPECT_EQ(date_parts_to_day_number("2024", "03", "01") - date_parts_to_day_number("2024", "02", "28"), 2);
  EXPECT_EQ(date_parts_to_day_number("2023", "03", "01") - date_parts_to_day_number("2023", "02", "28"), 1);
  // 2000 is divisible by 400 and has a 29 February; 1900, divisible by 100 only, has none.
  EXPECT_EQ(date_parts_to_day_number("2000", "03", "01") - date_parts_to_day_number("2000", "02", "28"), 2);
  EXPECT_EQ(date_parts_to_day_number("1900", "03", "01") - date_parts_to_day_number("1900", "02", "28"), 1);
  EXPECT_EQ(date_parts_to_day_number("1", "1", "1"), 1);
  // Month 13 neither fails nor adds a year of days. Differences mean something only for parts
  // already known to be valid.
  EXPECT_EQ(date_parts_to_day_number("2024", "13", "0") - date_parts_to_day_number("2024", "0", "0"), 1);
  // A month with a leading blank counts as month 0.
  EXPECT_EQ(date_parts_to_day_number("2024", " 3", "1"), date_parts_to_day_number("2024", "0", "1"));

  using ai::statistics::normalize_location_key;
  EXPECT_EQ(normalize_location_key("shanghai"), "上海");
  EXPECT_EQ(normalize_location_key("上海虹桥站"), "上海");
  EXPECT_EQ(normalize_location_key("杭州东站"), "杭州");
  // The direction character goes along with the airport suffix, leaving a single character.
  EXPECT_EQ(normalize_location_key("浦东机场"), "浦");
  // A key can be empty although the input was not, so two equal empty keys do not show the same
  // place.
  EXPECT_EQ(normalize_location_key("虹桥站"), "");
  EXPECT_EQ(normalize_location_key(""), "");
}

}  // namespace
}  // namespace kvr::db::etl
