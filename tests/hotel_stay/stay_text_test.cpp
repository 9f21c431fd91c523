/*
 * Checks the text and matching rules for stays as plain function calls, with no database behind
 * them. Amounts, dates and id lists are covered first, since they turn loosely written input into
 * one fixed form. The later tests go on to decisions about whole stays: whether a folio continues
 * a stay, which city and hotel name count, and which stays share a folio's city. Most rules are
 * laid out as tables or short runs of input and expected result.
 */
#include "hotel_stay/folio_linking.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_text.h"

#include "support/numeric_locale.h"

#include <gtest/gtest.h>

namespace kvr::hotel_stay {
namespace {

// Currency signs, thousands commas and spaces, including the full-width one, are removed before
// the number is read and printed with two decimals. Text that still is not a finite number comes
// back cleaned but otherwise as it was: "12元" keeps its unit, and "inf" is not taken as a number.
TEST(StayText, AmountsNormaliseToTwoDecimalsOrCleanedText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},           {" ¥1,280 ", "1280.00"}, {"1280.456", "1280.46"}, {"abc", "abc"},
      {"￥88", "88.00"},   {"12元", "12元"},         {"$ 1 000.5", "1000.50"}, {"€-3", "-3.00"},
      {"inf", "inf"},     {"1e3", "1000.00"},      {"\u3000 99 \u3000", "99.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_amount_text(c.in), c.out) << c.in;
  // Text that is not an amount counts as 0.0, so the result alone cannot tell it from a real zero.
  EXPECT_EQ(amount_value("12元"), 0.0);
  EXPECT_EQ(amount_value("1280.00"), 1280.0);
}

// GTK's start sets the locale from the environment; amounts read the same.
TEST(StayText, AmountsReadTheSameUnderACommaDecimalLocale) {
  // In this locale the decimal sign is a comma, so a parser that followed it would stop at the
  // point and read "1234.5" as 1234. The test fails when the locale is not installed, since it
  // would otherwise pass without testing anything.
  test::CommaDecimalLocale de;
  ASSERT_TRUE(de.active()) << "the de_DE.UTF-8 locale is missing (tools/install-deps.sh creates it)";
  EXPECT_EQ(normalize_amount_text("1,280.50"), "1280.50");
  EXPECT_EQ(normalize_amount_text("1234.5"), "1234.50");
  EXPECT_EQ(amount_value("1234.50"), 1234.5);
  // Too large for a double, so it is treated like other unreadable text and returned unchanged.
  EXPECT_EQ(normalize_amount_text("1e999"), "1e999");
}

// A time after the date is cut off by the ten-character limit, and single-digit months and days
// are accepted. February 30 has the right shape but is refused because no such day exists.
TEST(StayText, DatesParseFromTheirNormalisedFirstTenCharacters) {
  using namespace std::chrono;
  EXPECT_EQ(parse_normalized_date("2024年03月05日"), year_month_day(2024y, March, 5d));
  EXPECT_EQ(parse_normalized_date("2024-03-05 14:00:00"), year_month_day(2024y, March, 5d));
  EXPECT_EQ(parse_normalized_date("2024/3/5"), year_month_day(2024y, March, 5d));
  EXPECT_FALSE(parse_normalized_date("2024-3"));
  EXPECT_FALSE(parse_normalized_date("2024-02-30"));
  EXPECT_FALSE(parse_normalized_date(""));
}

TEST(StayText, IdListsSplitTrimmedAndJoinWithoutBlanks) {
  EXPECT_EQ(split_id_list(std::optional<std::string>(" a , b,, c ")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_id_list(std::optional<std::string>()).empty());
  EXPECT_EQ(join_id_list({"a", "b"}), "a,b");
  // An empty list joins to no value instead of an empty string, so it can be stored as NULL.
  EXPECT_EQ(join_id_list({}), std::nullopt);
  EXPECT_TRUE(id_list_contains(std::string("x,abc"), "abc"));
  EXPECT_FALSE(id_list_contains(std::string("abcd,xyz"), "abc"));
  EXPECT_FALSE(id_list_has_entries(std::string(" , ,")));
  // Repeats of the given id do not count as another entry, so "a, a" has nothing besides a.
  EXPECT_FALSE(id_list_has_other_entry("a", std::string("a, a")));
  EXPECT_TRUE(id_list_has_other_entry("a", std::string("a,b")));
}

// Fills just the fields the matching tests need and leaves the rest unset.
HotelStay stay(const char* city, const char* start, const char* end) {
  HotelStay s;
  s.city_name = std::string(city);
  s.stay_start_date = std::string(start);
  s.stay_end_date = std::string(end);
  return s;
}

// A folio may overlap an edge of the stay or lie up to one day away from it. Against May 1 to May
// 3, a check-in on May 4 passes and one on May 5 fails; on the other side, a check-out on April 30
// passes and one on April 29 fails. Dates are compared as days, so the way they are written does
// not matter.
TEST(StayText, ContinuationRuleOnCityAndDates) {
  struct Case {
    const char* folio_city;
    const char* ci;
    const char* co;
    const char* stay_city;
    const char* s;
    const char* e;
    bool yes;
  } cases[] = {
      {"上海", "2024-05-04", "2024-05-06", "上海", "2024-05-01", "2024-05-03", true},   // starts the day after
      {"上海", "2024-05-05", "2024-05-06", "上海", "2024-05-01", "2024-05-03", false},  // two days after
      {"上海", "2024-04-28", "2024-04-30", "上海", "2024-05-01", "2024-05-03", true},   // ends the day before
      {"上海", "2024-04-27", "2024-04-29", "上海", "2024-05-01", "2024-05-03", false},
      {"上海", "2024-05-04", "2024-05-06", "上海", "2024-05-01", "2024-05-10", false},  // strictly inside
      {"上海", "2024-05-03", "2024-05-05", "上海", "2024-05-01", "2024-05-03", true},   // touches the end
      {"上海", "2024-05-01", "2024-05-03", "上海", "2024-05-01", "2024-05-03", true},   // exact
      {"上海", "2024/05/01", "2024/05/03", "上海", "2024-05-01", "2024-05-03", true},   // same dates, other text
      {"北京", "2024-05-01", "2024-05-03", "上海", "2024-05-01", "2024-05-03", false},  // other city
      {"", "2024-05-01", "2024-05-03", "", "2024-05-01", "2024-05-03", false},          // no city
      {"上海", "", "2024-05-03", "上海", "2024-05-01", "2024-05-03", false},            // missing date
      {"上海", "soon", "later", "上海", "2024-05-01", "2024-05-03", false},             // unparsable
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_continuation_stay(c.folio_city, c.ci, c.co, stay(c.stay_city, c.s, c.e)), c.yes)
        << c.ci << ".." << c.co << " vs " << c.s << ".." << c.e;
}

TEST(StayText, StayCityAndChosenHotelName) {
  HotelStay s;
  // A city of blanks counts as missing, so the city is taken from the hotel name instead.
  s.city_name = std::string("  ");
  s.hotel_name_cn = std::string("北京希尔顿酒店");
  EXPECT_EQ(get_stay_city(s), "北京");
  EXPECT_EQ(get_stay_city(HotelStay{}), "");
  // The company ending is dropped from the chosen name. In the next check the second name wins, so
  // the order of the arguments does not settle the choice; with a blank second name the first is
  // returned trimmed.
  EXPECT_EQ(choose_hotel_name("北京希尔顿酒店管理有限公司", "北京酒店"), "北京希尔顿酒店");
  EXPECT_EQ(choose_hotel_name("随便什么酒店", "北京希尔顿酒店"), "北京希尔顿酒店");
  EXPECT_EQ(choose_hotel_name(" 酒店 ", " "), "酒店");
}

TEST(StayText, FoliosJoinOnlyStaysOfTheirCity) {
  // The dates are no real dates, which shows that this filter goes by city alone. Cities are
  // trimmed on both sides before they are compared, and a blank city matches no stay.
  std::vector<HotelStay> stays{stay("上海", "a", "b"), stay("北京", "a", "b"), stay(" 上海 ", "a", "b")};
  EXPECT_EQ(retain_same_city_stays(stays, " 上海").size(), 2u);
  EXPECT_TRUE(retain_same_city_stays(stays, "  ").empty());
}

}  // namespace
}  // namespace kvr::hotel_stay
