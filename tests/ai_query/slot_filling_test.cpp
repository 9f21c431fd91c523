/*
 * Checks how time texts and other slots become concrete query values. Each dated test first pins
 * the clock through the fixture, since relative phrases such as 上个月 resolve against today, and
 * then compares the resulting start and end dates. The first tests cover single time texts and
 * calendar edges, the next ones the filling of a full slot set and the order of its errors. The
 * phrase tests then require that the time parser, run over a whole question, and the router's
 * extracted slot, parsed afterwards, lead to the same dates.
 */
#include "ai/query/period_phrase.h"
#include "ai/query/slot_filling.h"
#include "ai/query/time_range.h"
#include "util/clock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kvr::ai::query {
namespace {

// Noon UTC of the day: the same local date in every time zone within 11 hours.
util::Clock::time_point noon_utc(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(12);
}

// Pins the clock for tests that depend on today and renders parse results as one string, so that a
// table row can hold either a range or an error.
class SlotFillingTest : public ::testing::Test {
 protected:
  // The clock override is static state, not part of the fixture object; without this reset a
  // pinned day would leak into later tests in the same process.
  void TearDown() override { util::Clock::set(std::nullopt); }
  void today(int y, unsigned m, unsigned d) { util::Clock::set(noon_utc(y, m, d)); }
  // "start..end|original" or "ERR:" + the error.
  static std::string parsed(std::string_view text) {
    auto r = parse_time_slot(text);
    return r ? r->start_date + ".." + r->end_date + "|" + r->original_text : "ERR:" + r.error();
  }
  // "start..end" or "ERR:" + the error.
  static std::string range_of(std::string_view text) {
    // Leaves out the original text, so that a whole question and the slot cut from it can be
    // compared by dates alone.
    auto r = parse_time_slot(text);
    return r ? r->start_date + ".." + r->end_date : "ERR:" + r.error();
  }
};

TEST_F(SlotFillingTest, WorkedTimeTextsOnAWednesday) {
  // The week of this Wednesday runs from Monday 2025-05-19 to Sunday 2025-05-25, which the week
  // rows build on: 上周 starts on the 12th and 上上周 on the 5th.
  today(2025, 5, 21);
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each range is followed by the matched text, which may be shorter than the input: 去年10月份在北京…
  // reports 去年10月. 过去3个月 goes back three months from May and starts on the first, 2025-02-01,
  // ending today; 0 months starts on May 1. 11月到2月 ends in the next year because 2 is less than
  // 11. An explicit date pair wins over a relative word before it. A slot the router extracts can
  // still be an error here, as Q1到Q2 is, and a month count too large for its integer type reports
  // an error instead of wrapping.
  for (const auto& c : std::initializer_list<Case>{
           {"2025-01-01至2025-01-31", "2025-01-01..2025-01-31|2025-01-01至2025-01-31"},
           {"过去3个月", "2025-02-01..2025-05-21|过去3个月"},
           {"3月到5月", "2025-03-01..2025-05-31|3月到5月"},
           {"11月到2月", "2025-11-01..2026-02-28|11月到2月"},
           {"上个月15号", "2025-04-15..2025-04-15|上个月15号"},
           {"上上周", "2025-05-05..2025-05-11|上上周"},
           {"本周", "2025-05-19..2025-05-25|本周"},
           {"这周", "2025-05-19..2025-05-25|这周"},
           {"上周", "2025-05-12..2025-05-18|上周"},
           {"上上个月", "2025-03-01..2025-03-31|上上个月"},
           {"上个月", "2025-04-01..2025-04-30|上个月"},
           {"本月", "2025-05-01..2025-05-31|本月"},
           {"下个月", "2025-06-01..2025-06-30|下个月"},
           {"去年", "2024-01-01..2024-12-31|去年"},
           {"前年", "2023-01-01..2023-12-31|前年"},
           {"今年3月", "2025-03-01..2025-03-31|今年3月"},
           {"去年10月份在北京住了哪些酒店", "2024-10-01..2024-10-31|去年10月"},
           {"上年12月", "2024-12-01..2024-12-31|上年12月"},
           {"前年2月", "2023-02-01..2023-02-28|前年2月"},
           {"全年", "2025-01-01..2025-12-31|全年"},
           {"Q2", "2025-04-01..2025-06-30|Q2"},
           {"第三季度", "2025-07-01..2025-09-30|第三季度"},
           {"昨天", "2025-05-20..2025-05-20|昨天"},
           {"前天", "2025-05-19..2025-05-19|前天"},
           {"3月份", "2025-03-01..2025-03-31|3月"},
           {"2024年3月", "2024-03-01..2024-03-31|2024年3月"},
           {"2024年", "2024-01-01..2024-12-31|2024年"},
           {"今天", "2025-05-21..2025-05-21|今天"},
           {"2025-01-01 至 2025-01-31", "2025-01-01..2025-01-31|2025-01-01 至 2025-01-31"},
           {"2025-01-01~2025-01-31", "2025-01-01..2025-01-31|2025-01-01~2025-01-31"},
           {"2025-13-45至2025-01-01", "2025-13-45..2025-01-01|2025-13-45至2025-01-01"},
           {"上个月的 2025-01-01-2025-01-31", "2025-01-01..2025-01-31|2025-01-01-2025-01-31"},
           {"上个月31号", "2025-04-31..2025-04-31|上个月31号"},
           {"过去0个月", "2025-05-01..2025-05-21|过去0个月"},
           {"过去12个月", "2024-05-01..2025-05-21|过去12个月"},
           {"13月", "ERR:无效月份: 13月，月份应在 1–12 之间"},
           {"13月到14月", "ERR:无效月份范围: 13月到14月，月份应在 1–12 之间"},
           {"Q5", "ERR:Invalid quarter"},
           {"Q1到Q2", "ERR:Invalid quarter"},
           {"本季度", "ERR:无法解析时间表达式: 本季度"},
           {"最近7天", "ERR:无法解析时间表达式: 最近7天"},
           {"下周", "ERR:无法解析时间表达式: 下周"},
           {"", "ERR:无法解析时间表达式: "},
           {"过去99999999999个月", "ERR:Invalid months: number too large to fit in target type"},
       })
    EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST_F(SlotFillingTest, CalendarEdges) {
  // January is the month where stepping back one also has to step back a year.
  today(2025, 1, 10);
  EXPECT_EQ(parsed("上个月"), "2024-12-01..2024-12-31|上个月");
  EXPECT_EQ(parsed("上上个月"), "2024-11-01..2024-11-30|上上个月");
  // Two months back from February crosses the year as well: 2 - 2 gives 0, which has to become
  // December 2024.
  today(2025, 2, 3);
  EXPECT_EQ(parsed("上上个月"), "2024-12-01..2024-12-31|上上个月");
  // On the 31st, moving a month ahead must start from the month and not the day, and December
  // rolls over into January of the next year.
  today(2024, 12, 31);
  EXPECT_EQ(parsed("下个月"), "2025-01-01..2025-01-31|下个月");
  // The end month falls in 2028, a leap year, so its last day must be computed for the rolled-over
  // year and not for 2027.
  today(2027, 6, 1);
  EXPECT_EQ(parsed("11月到2月"), "2027-11-01..2028-02-29|11月到2月");
  // Sunday closes the week that began on Monday the 19th; counting weeks from Sunday would move
  // both ranges.
  today(2025, 5, 25);  // a Sunday
  EXPECT_EQ(parsed("本周"), "2025-05-19..2025-05-25|本周");
  EXPECT_EQ(parsed("上周"), "2025-05-12..2025-05-18|上周");
  // The other edge: Monday opens its own week, so the offset back to the week's start is zero.
  today(2025, 5, 19);  // a Monday
  EXPECT_EQ(parsed("本周"), "2025-05-19..2025-05-25|本周");
}

TEST_F(SlotFillingTest, FillsEverySlot) {
  today(2025, 5, 21);
  const SlotFiller tables = build_slot_filler();
  auto r = fill_time_slot(tables,
                          Slots{.time = "上个月（含出差）", .ticket_type = "hotel", .city = "魔都", .amount = ">=:500",
                                .status = "x", .dimension = "总计"},
                          SceneTag::B2);
  ASSERT_TRUE(r) << r.error();
  // The part in full-width brackets is dropped before parsing, which is why the original text is
  // just 上个月.
  EXPECT_EQ(r->time_range, (DateRange{"2025-04-01", "2025-04-30", "上个月"}));
  // One router type can stand for several stored types; the filling expands it through its table,
  // and likewise maps the nickname 魔都 to 上海.
  EXPECT_EQ(r->ticket_types, (std::vector<std::string>{"hotel_invoice", "hotel_folio"}));
  EXPECT_EQ(r->city, "上海");
  ASSERT_TRUE(r->amount);
  EXPECT_EQ(r->amount->op, ">=");
  EXPECT_EQ(r->amount->value, 500.0);
  EXPECT_EQ(r->amount->original_text, ">=:500");
  EXPECT_EQ(r->status, "x");
  EXPECT_EQ(r->dimension, "总计");

  // Values without a table entry pass through unchanged, so 酒店 stays a single type and 上海 stays
  // itself. The city alone satisfies the trip scene C3, and the missing time leaves the range
  // empty instead of failing.
  auto plain = fill_time_slot(tables, Slots{.ticket_type = "酒店", .city = "上海"}, SceneTag::C3);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->ticket_types, std::vector<std::string>{"酒店"});
  EXPECT_EQ(plain->city, "上海");
  EXPECT_FALSE(plain->time_range);
  EXPECT_EQ(fill_time_slot(tables, Slots{.ticket_type = "toll"}, SceneTag::B2)->ticket_types,
            (std::vector<std::string>{"toll_invoice", "路桥费发票"}));
}

TEST_F(SlotFillingTest, Errors) {
  today(2025, 5, 21);
  const SlotFiller& tables = shared_slot_filler();
  auto error = [&](Slots s, SceneTag scene) {
    auto r = fill_time_slot(tables, s, scene);
    return r ? std::string("OK") : r.error();
  };
  // With the bracketed part removed nothing is left to parse, so the error ends in an empty text.
  EXPECT_EQ(error(Slots{.time = "（全部）"}, SceneTag::B2), "无法解析时间表达式: ");
  EXPECT_EQ(error(Slots{.amount = "500"}, SceneTag::B2), "Invalid amount format: 500");
  EXPECT_EQ(error(Slots{.amount = ">=:abc"}, SceneTag::B2), "Invalid amount value: invalid float literal");
  // The colon is present, so the format passes and the empty number is what fails; compare "500"
  // above, which has no operator part and fails on format.
  EXPECT_EQ(error(Slots{.amount = ">=:"}, SceneTag::B2), "Invalid amount value: cannot parse float from empty string");
  // Only the ASCII colon separates operator and value; the full-width one leaves the text in one
  // piece.
  EXPECT_EQ(error(Slots{.amount = ">=：500"}, SceneTag::B2), "Invalid amount format: >=：500");
  // Splitting must give exactly two parts, so a second colon is a format error, not part of the
  // number.
  EXPECT_EQ(error(Slots{.amount = "a:1:2"}, SceneTag::B2), "Invalid amount format: a:1:2");
  // The same empty slots fail for a trip scene and pass for B2 below, because only the trip scenes
  // checked here need a time or a city.
  EXPECT_EQ(error(Slots{}, SceneTag::C3), "出差单元查询需要时间或城市信息");
  EXPECT_EQ(error(Slots{}, SceneTag::B2), "OK");
  // A time error comes before the trip check; an amount error before it too.
  EXPECT_EQ(error(Slots{.time = "13月"}, SceneTag::C1), "无效月份: 13月，月份应在 1–12 之间");
  EXPECT_EQ(error(Slots{.amount = "x"}, SceneTag::C1), "Invalid amount format: x");
}

// A period phrase around months and days is read whole, the same way by the
// slot filling over the question (the plans' way) and by the router's time
// slot filled afterwards (the streamed answer's way), on days across the year.
struct PhraseCase {
  int y;
  unsigned m, d;     // today
  const char* question;
  const char* range;  // start..end
  const char* slot;   // the router's time slot
};

// A row passes when the question itself and the slot cut from it give the same dates. The slot
// text must therefore keep everything the range depends on: dropping 以来 from 今年3月以来 would end it
// on March 31 instead of today.
TEST_F(SlotFillingTest, PeriodPhrasesReadWholeByTheFillingAndTheRoutersSlot) {
  // Missing years are worked out from the other end. In 去年11月到2月 the end month is smaller than the
  // start, so it moves on to 2026; in 11月到今年2月 the year belongs to the end, so November falls back
  // to 2025; in 3月至去年5月 both ends are in 2025. For an open start, a day equal to today counts as
  // reached: on January 10, 1月10日以来 begins this year, while 1月11日以来 begins in 2025. Joined months
  // need to be consecutive, with December to January counting as such.
  const PhraseCase cases[] = {
      // Widened to today; a month after today with its year word runs to the year's end.
      {2026, 6, 15, "今年3月以来的出差花了多少", "2026-03-01..2026-06-15", "今年3月以来"},
      {2026, 6, 15, "去年3月之后的机票", "2025-03-01..2026-06-15", "去年3月之后"},
      {2026, 6, 15, "本年3月至今的酒店", "2026-03-01..2026-06-15", "本年3月至今"},
      {2026, 6, 15, "上年10月以后花了多少", "2025-10-01..2026-06-15", "上年10月以后"},
      {2026, 6, 15, "前年3月份以来", "2024-03-01..2026-06-15", "前年3月份以来"},
      {2026, 6, 15, "今年8月以来", "2026-08-01..2026-12-31", "今年8月以来"},
      {2026, 6, 15, "从去年3月到现在的出差", "2025-03-01..2026-06-15", "去年3月到现在"},
      {2026, 6, 15, "去年到今天", "2025-01-01..2026-06-15", "去年到今天"},
      {2026, 1, 10, "今年3月以来的出差", "2026-03-01..2026-12-31", "今年3月以来"},
      {2026, 12, 31, "今年12月以来", "2026-12-01..2026-12-31", "今年12月以来"},
      // Without a year word: the latest such month or day not after today.
      {2026, 6, 15, "3月以来的出差花了多少", "2026-03-01..2026-06-15", "3月以来"},
      {2026, 6, 15, "6月以来", "2026-06-01..2026-06-15", "6月以来"},
      {2026, 6, 15, "8月以来的打车", "2025-08-01..2026-06-15", "8月以来"},
      {2026, 1, 10, "3月以来", "2025-03-01..2026-01-10", "3月以来"},
      {2026, 1, 10, "1月10日以来", "2026-01-10..2026-01-10", "1月10日以来"},
      {2026, 1, 10, "1月11日以来", "2025-01-11..2026-01-10", "1月11日以来"},
      // A year word alone.
      {2026, 6, 15, "今年以来出差花了多少", "2026-01-01..2026-06-15", "今年以来"},
      {2026, 6, 15, "去年以来的酒店", "2025-01-01..2026-06-15", "去年以来"},
      {2026, 6, 15, "去年至今", "2025-01-01..2026-06-15", "去年至今"},
      {2026, 1, 10, "今年以来", "2026-01-01..2026-01-10", "今年以来"},
      // Ranges, each mark, with and without year words.
      {2026, 6, 15, "去年3月至5月的出差花了多少", "2025-03-01..2025-05-31", "去年3月至5月"},
      {2026, 6, 15, "3月到5月", "2026-03-01..2026-05-31", "3月到5月"},
      {2026, 6, 15, "11月到2月", "2026-11-01..2027-02-28", "11月到2月"},
      {2026, 6, 15, "今年1-3月的机票", "2026-01-01..2026-03-31", "今年1-3月"},
      {2026, 6, 15, "1～3月", "2026-01-01..2026-03-31", "1～3月"},
      {2026, 6, 15, "去年4~6月", "2025-04-01..2025-06-30", "去年4~6月"},
      {2026, 6, 15, "3月－5月", "2026-03-01..2026-05-31", "3月－5月"},
      {2026, 6, 15, "3月—5月", "2026-03-01..2026-05-31", "3月—5月"},
      {2026, 6, 15, "3月份到5月份的酒店", "2026-03-01..2026-05-31", "3月份到5月"},
      {2026, 6, 15, "去年12月到今年2月", "2025-12-01..2026-02-28", "去年12月到今年2月"},
      {2026, 1, 10, "去年12月到今年2月", "2025-12-01..2026-02-28", "去年12月到今年2月"},
      {2026, 6, 15, "去年11月到2月", "2025-11-01..2026-02-28", "去年11月到2月"},
      {2026, 6, 15, "3月至去年5月", "2025-03-01..2025-05-31", "3月至去年5月"},
      {2026, 6, 15, "11月到今年2月", "2025-11-01..2026-02-28", "11月到今年2月"},
      {2026, 6, 15, "去年3月至今年5月", "2025-03-01..2026-05-31", "去年3月至今年5月"},
      {2026, 6, 15, "2025年3月至5月", "2025-03-01..2025-05-31", "2025年3月至5月"},
      {2026, 6, 15, "2025年12月到2026年2月", "2025-12-01..2026-02-28", "2025年12月到2026年2月"},
      {2024, 6, 15, "1月到2月", "2024-01-01..2024-02-29", "1月到2月"},
      // Consecutive months joined.
      {2026, 6, 15, "今年3月和4月的机票花了多少", "2026-03-01..2026-04-30", "今年3月和4月"},
      {2026, 6, 15, "3月、4月、5月的酒店", "2026-03-01..2026-05-31", "3月、4月、5月"},
      {2026, 6, 15, "去年3月与4月", "2025-03-01..2025-04-30", "去年3月与4月"},
      {2026, 6, 15, "今年4月及5月", "2026-04-01..2026-05-31", "今年4月及5月"},
      {2026, 6, 15, "12月和1月", "2026-12-01..2027-01-31", "12月和1月"},
      {2026, 6, 15, "去年12月和今年1月", "2025-12-01..2026-01-31", "去年12月和今年1月"},
      {2026, 6, 15, "今年3、4月的酒店", "2026-03-01..2026-04-30", "今年3、4月"},
      {2026, 6, 15, "3、4、5月", "2026-03-01..2026-05-31", "3、4、5月"},
      {2026, 6, 15, "去年11和12月", "2025-11-01..2025-12-31", "去年11和12月"},
      // A gap, or one month of two years: the first month, as before.
      {2026, 6, 15, "今年3月和5月", "2026-03-01..2026-03-31", "今年3月"},
      {2026, 6, 15, "今年3月和去年3月", "2026-03-01..2026-03-31", "今年3月"},
      {2026, 6, 15, "3月和5月", "2026-03-01..2026-03-31", "3月"},
      {2026, 6, 15, "今年3月和4号", "2026-03-01..2026-03-31", "今年3月"},
      // Days.
      {2026, 6, 15, "去年3月10日的打车", "2025-03-10..2025-03-10", "去年3月10日"},
      {2026, 6, 15, "3月10号在哪", "2026-03-10..2026-03-10", "3月10号"},
      {2026, 6, 15, "3月10日到15日", "2026-03-10..2026-03-15", "3月10日到15日"},
      {2026, 6, 15, "去年3月10日到15日", "2025-03-10..2025-03-15", "去年3月10日到15日"},
      {2026, 6, 15, "3月10日到4月5日", "2026-03-10..2026-04-05", "3月10日到4月5日"},
      {2026, 6, 15, "去年3月10日以来", "2025-03-10..2026-06-15", "去年3月10日以来"},
      {2026, 6, 15, "2025年3月10日", "2025-03-10..2025-03-10", "2025年3月10日"},
      // What held before.
      {2026, 6, 15, "今年3月花了多少钱", "2026-03-01..2026-03-31", "今年3月"},
      {2026, 6, 15, "去年3月的机票花了多少", "2025-03-01..2025-03-31", "去年3月"},
      {2026, 6, 15, "过去3个月", "2026-03-01..2026-06-15", "过去3个月"},
      {2026, 6, 15, "上个月15号", "2026-05-15..2026-05-15", "上个月15号"},
      {2026, 1, 10, "上个月15号", "2025-12-15..2025-12-15", "上个月15号"},
      {2026, 6, 15, "去年", "2025-01-01..2025-12-31", "去年"},
      {2026, 6, 15, "今年", "2026-01-01..2026-12-31", "今年"},
      {2026, 12, 31, "今年", "2026-01-01..2026-12-31", "今年"},
      {2026, 6, 15, "2025年3月", "2025-03-01..2025-03-31", "2025年3月"},
      {2026, 6, 15, "3月份", "2026-03-01..2026-03-31", "3月"},
      // Neighbours that are no phrase.
      {2026, 6, 15, "3月到北京出差", "2026-03-01..2026-03-31", "3月"},
      {2026, 6, 15, "今年3月到北京出差", "2026-03-01..2026-03-31", "今年3月"},
      {2026, 6, 15, "过去3个月以来", "2026-03-01..2026-06-15", "过去3个月"},
  };
  for (const PhraseCase& c : cases) {
    // Every check in the loop is tagged with the question and the day, as one question appears
    // under different days.
    SCOPED_TRACE(fmt::format("{} on {}-{:02}-{:02}", c.question, c.y, c.m, c.d));
    today(c.y, c.m, c.d);
    EXPECT_EQ(range_of(c.question), c.range);
    const auto slot = extract_time_slot(c.question);
    // Stops the test when no slot is found, since the next lines dereference it; the remaining
    // rows are then not run.
    ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, c.slot);
    // Parses the slot a second time on its own, as happens when the router runs first and the
    // filling afterwards.
    EXPECT_EQ(range_of(*slot), c.range);
  }
}

TEST_F(SlotFillingTest, PeriodPhrasesYearDashMonthIsAMonthAndBadMonthsKeepErrors) {
  today(2026, 6, 15);
  // A year, "-" and a month is that month, and a range only between two such.
  EXPECT_EQ(range_of("2026-03的酒店"), "2026-03-01..2026-03-31");
  EXPECT_EQ(range_of("2025-12"), "2025-12-01..2025-12-31");
  EXPECT_EQ(range_of("2026-03至2026-05的出差"), "2026-03-01..2026-05-31");
  // The year written on the start carries over to the end, then rolls on because 2 is less than
  // 11: February 2026.
  EXPECT_EQ(range_of("2025-11~2月"), "2025-11-01..2026-02-28");
  EXPECT_EQ(range_of("2025-12以来"), "2025-12-01..2026-06-15");
  EXPECT_EQ(extract_time_slot("2026-03的酒店"), "2026-03");
  // A further dash and day make it a full date, and 13 is no month, so neither may be taken for a
  // year and month.
  for (const char* text : {"2026-03-05", "2026-03-05的打车", "2026-13"}) EXPECT_FALSE(find_period_phrase(text)) << text;
  EXPECT_EQ(extract_time_slot("2024-03-05"), std::nullopt);
  EXPECT_EQ(range_of("13月到14月"), "ERR:无效月份范围: 13月到14月，月份应在 1–12 之间");
  // The message names the month without 以来, the same text that a plain 13月 gives.
  EXPECT_EQ(range_of("13月以来"), "ERR:无效月份: 13月，月份应在 1–12 之间");
  // A day the calendar lacks leaves the month.
  EXPECT_EQ(range_of("今年2月30日"), "2026-02-01..2026-02-28");
  // Today is passed in here instead of being read from the pinned clock, and the leading 请问 makes
  // the phrase start past the beginning.
  const auto phrase = find_period_phrase("请问去年3月至5月的出差", std::chrono::year_month_day{
                                                                     std::chrono::year{2026}, std::chrono::month{6},
                                                                     std::chrono::day{15}});
  ASSERT_TRUE(phrase);
  // The two offsets count bytes and the end is exclusive, so they fit substr directly. The two
  // characters of 请问 take 6 bytes in UTF-8, so the phrase begins at 6; a character count would cut
  // inside a character.
  EXPECT_EQ(std::string("请问去年3月至5月的出差").substr(phrase->begin, phrase->end - phrase->begin), "去年3月至5月");
}

TEST(DateRangeText, DebugForm) {
  // The text is compared literally: the Some( ) wrapper belongs to it, the fields are quoted, and
  // Chinese characters appear as themselves, not as escapes.
  EXPECT_EQ(debug_text(DateRange{"2025-04-01", "2025-04-30", "上个月"}),
            R"(Some(DateRange { start_date: "2025-04-01", end_date: "2025-04-30", original_text: "上个月" }))");
}

}  // namespace
}  // namespace kvr::ai::query
