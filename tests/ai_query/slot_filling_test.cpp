#include "ai/query/slot_filling.h"
#include "util/clock.h"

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

class SlotFillingTest : public ::testing::Test {
 protected:
  void TearDown() override { util::Clock::set(std::nullopt); }
  void today(int y, unsigned m, unsigned d) { util::Clock::set(noon_utc(y, m, d)); }
  // "start..end|original" or "ERR:" + the error.
  static std::string parsed(std::string_view text) {
    auto r = parse_time_slot(text);
    return r ? r->start_date + ".." + r->end_date + "|" + r->original_text : "ERR:" + r.error();
  }
};

TEST_F(SlotFillingTest, WorkedTimeTextsOnAWednesday) {
  today(2025, 5, 21);
  struct Case {
    const char* text;
    const char* expected;
  };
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
  today(2025, 1, 10);
  EXPECT_EQ(parsed("上个月"), "2024-12-01..2024-12-31|上个月");
  EXPECT_EQ(parsed("上上个月"), "2024-11-01..2024-11-30|上上个月");
  today(2025, 2, 3);
  EXPECT_EQ(parsed("上上个月"), "2024-12-01..2024-12-31|上上个月");
  today(2024, 12, 31);
  EXPECT_EQ(parsed("下个月"), "2025-01-01..2025-01-31|下个月");
  today(2027, 6, 1);
  EXPECT_EQ(parsed("11月到2月"), "2027-11-01..2028-02-29|11月到2月");
  today(2025, 5, 25);  // a Sunday
  EXPECT_EQ(parsed("本周"), "2025-05-19..2025-05-25|本周");
  EXPECT_EQ(parsed("上周"), "2025-05-12..2025-05-18|上周");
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
  EXPECT_EQ(r->time_range, (DateRange{"2025-04-01", "2025-04-30", "上个月"}));
  EXPECT_EQ(r->ticket_types, (std::vector<std::string>{"hotel_invoice", "hotel_folio"}));
  EXPECT_EQ(r->city, "上海");
  ASSERT_TRUE(r->amount);
  EXPECT_EQ(r->amount->op, ">=");
  EXPECT_EQ(r->amount->value, 500.0);
  EXPECT_EQ(r->amount->original_text, ">=:500");
  EXPECT_EQ(r->status, "x");
  EXPECT_EQ(r->dimension, "总计");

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
  EXPECT_EQ(error(Slots{.time = "（全部）"}, SceneTag::B2), "无法解析时间表达式: ");
  EXPECT_EQ(error(Slots{.amount = "500"}, SceneTag::B2), "Invalid amount format: 500");
  EXPECT_EQ(error(Slots{.amount = ">=:abc"}, SceneTag::B2), "Invalid amount value: invalid float literal");
  EXPECT_EQ(error(Slots{.amount = ">=:"}, SceneTag::B2), "Invalid amount value: cannot parse float from empty string");
  EXPECT_EQ(error(Slots{.amount = ">=：500"}, SceneTag::B2), "Invalid amount format: >=：500");
  EXPECT_EQ(error(Slots{.amount = "a:1:2"}, SceneTag::B2), "Invalid amount format: a:1:2");
  EXPECT_EQ(error(Slots{}, SceneTag::C3), "出差单元查询需要时间或城市信息");
  EXPECT_EQ(error(Slots{}, SceneTag::B2), "OK");
  // A time error comes before the trip check; an amount error before it too.
  EXPECT_EQ(error(Slots{.time = "13月"}, SceneTag::C1), "无效月份: 13月，月份应在 1–12 之间");
  EXPECT_EQ(error(Slots{.amount = "x"}, SceneTag::C1), "Invalid amount format: x");
}

TEST(DateRangeText, DebugForm) {
  EXPECT_EQ(debug_text(DateRange{"2025-04-01", "2025-04-30", "上个月"}),
            R"(Some(DateRange { start_date: "2025-04-01", end_date: "2025-04-30", original_text: "上个月" }))");
}

}  // namespace
}  // namespace kvr::ai::query
