// A question naming a period as a phrase (今年3月以来, 去年3月至5月, 今年3月和4月,
// 去年12月到今年2月, a day) is answered over that whole period as one period;
// with a comparison word it still compares.
#include "insight_dispatch/question_seed.h"

#include <fmt/format.h>

#include <tuple>

namespace kvr::test::period_answers {
namespace {

using nlohmann::json;
using namespace question_seed;

// Home 上海, by train there and back, one stay each:
// 2025: 杭州 03-10..12 (200+200+600 = 1,000.00), 南京 04-14..16 (150+150+500 = 800.00),
//       合肥 05-19..21 (180+180+400 = 760.00), 苏州 07-07..09 (50+50+300 = 400.00),
//       宁波 12-08..10 (120+120+500 = 740.00);
// 2026: 无锡 01-12..14 (60+60+350 = 470.00), 杭州 03-16..18 (210+210+650 = 1,070.00),
//       成都 04-13..15 by air (1200+1100+900 = 3,200.00), 北京 05-18..20 (550+550+1000 = 2,100.00),
//       南京 06-08..10 (150+150+550 = 850.00).
Seeded seed_trips_over_two_years(util::sqlite::Connection& c) {
  // `out` and `back` are the travel dates, the hotel's check-in and check-out at once. `fare` is
  // one way and is charged on both trains, so a trip's total is twice the fare plus the hotel.
  struct Trip {
    const char *id, *city, *out, *back, *station, *fare, *hotel;
  };
  const Trip trips[] = {
      {"hz25", "杭州", "2025-03-10", "2025-03-12", "杭州东站", "200.00", "600.00"},
      {"nj25", "南京", "2025-04-14", "2025-04-16", "南京南站", "150.00", "500.00"},
      {"hf25", "合肥", "2025-05-19", "2025-05-21", "合肥南站", "180.00", "400.00"},
      {"sz25", "苏州", "2025-07-07", "2025-07-09", "苏州站", "50.00", "300.00"},
      {"nb25", "宁波", "2025-12-08", "2025-12-10", "宁波站", "120.00", "500.00"},
      {"wx26", "无锡", "2026-01-12", "2026-01-14", "无锡站", "60.00", "350.00"},
      {"hz26", "杭州", "2026-03-16", "2026-03-18", "杭州东站", "210.00", "650.00"},
      {"bj26", "北京", "2026-05-18", "2026-05-20", "北京南站", "550.00", "1000.00"},
      {"nj26", "南京", "2026-06-08", "2026-06-10", "南京南站", "150.00", "550.00"},
  };
  for (const Trip& t : trips) {
    // The braced list runs all three inserts before the body looks at a result, so a failing first
    // insert doesn't stop the other two; the first error in list order is what comes back. The
    // "tr-" and "tr-back-" prefixes keep the two tickets of one trip under different ids.
    for (auto r : {add_train(c, (std::string("tr-") + t.id).c_str(), t.out, "08:00", "上海虹桥站", t.station, t.fare),
                   add_stay(c, t.id, t.city, t.out, t.back, t.hotel),
                   add_train(c, (std::string("tr-back-") + t.id).c_str(), t.back, "17:00", t.station, "上海虹桥站",
                             t.fare)})
      if (!r) return r;
  }
  // 成都 stands outside the table because it goes by air and its two fares differ, 1200.00 out and
  // 1100.00 back.
  for (auto r : {etl_seed::add_flight(c, "fl-cd26", "2026-04-13", "上海虹桥", "成都双流", "1200.00"),
                 add_stay(c, "cd26", "成都", "2026-04-13", "2026-04-15", "900.00"),
                 etl_seed::add_flight(c, "fl-back-cd26", "2026-04-15", "成都双流", "上海虹桥", "1100.00")})
    if (!r) return r;
  // Must follow every insert: the rows above are only tickets and stays, and the trips that
  // `stored` reads come from the clustering run here.
  return refresh_and_cluster(c);
}

class PeriodAnswers : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_trips_over_two_years, 2026, 6, 15); }
  // The stored trips that start within the period, and their total, as the answer writes money.
  std::pair<std::string, std::string> stored(const char* from, const char* to) {
    // A trip belongs to a period by its start date alone, both ends included. From 2026-03-10 to
    // 2026-04-12 only 杭州 (03-16) counts, since 成都 starts on 04-13, one day after the end.
    const std::string where = fmt::format(
        "FROM trip_clusters WHERE deleted_at IS NULL AND start_date BETWEEN '{}' AND '{}'", from, to);
    // Both values stay text, so they can be put straight into the expected sentence. COALESCE
    // turns the NULL sum of a period without trips into 0.00.
    return {scalar("SELECT COUNT(*) " + where), scalar("SELECT printf('%.2f', COALESCE(SUM(total_amount), 0)) " + where)};
  }
};

void set_today(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // Noon UTC keeps the calendar day the same when it is read in China's time, where it is 20:00.
  // The fixture's TearDown clears the clock again.
  util::Clock::set(sys_days{year{y} / month{m} / day{d}} + hours(12));
}

TEST_F(PeriodAnswers, APeriodPhraseIsAnsweredOverItsWholePeriod) {
  struct Asked {
    int y;
    unsigned m, d;  // today
    const char* question;
    // These bounds are written by hand and go to `stored`, not to the program, so a phrase
    // resolved to the wrong dates shows up as a different count or total.
    const char *from, *to;  // the stored trips it must answer
    std::size_t trips;
  };
  // An open phrase (以来, 以后) ends today, while a closed range keeps its written end even when that
  // lies ahead. A month without a year can fall back: on 2026-01-10, 3月以来 starts in March 2025 and
  // finds the five trips of 2025, 无锡 starting only on 01-12. A range such as 11月到2月 runs over the
  // new year, so asked in June 2025 it ends on 2026-02-28 and holds 宁波 and 无锡.
  const Asked table[] = {
      {2026, 6, 15, "今年3月以来的出差花了多少", "2026-03-01", "2026-06-15", 4},
      {2026, 6, 15, "3月以来的出差花了多少", "2026-03-01", "2026-06-15", 4},
      {2026, 6, 15, "去年5月以后的出差花了多少", "2025-05-01", "2026-06-15", 8},
      {2026, 6, 15, "去年以来的出差花了多少", "2025-01-01", "2026-06-15", 10},
      {2026, 6, 15, "去年3月至5月的出差花了多少", "2025-03-01", "2025-05-31", 3},
      {2026, 6, 15, "今年1-3月的出差花了多少", "2026-01-01", "2026-03-31", 2},
      {2026, 6, 15, "今年3月和4月的出差花了多少", "2026-03-01", "2026-04-30", 2},
      {2026, 6, 15, "去年12月到今年2月的出差花了多少", "2025-12-01", "2026-02-28", 2},
      {2026, 6, 15, "今年3月10日到4月12日的出差花了多少", "2026-03-10", "2026-04-12", 1},
      {2026, 6, 15, "去年7月10日以来的出差花了多少", "2025-07-10", "2026-06-15", 6},
      {2026, 6, 15, "去年3月的出差花了多少", "2025-03-01", "2025-03-31", 1},
      {2026, 6, 15, "今年3月花了多少钱", "2026-03-01", "2026-03-31", 1},
      {2026, 1, 10, "3月以来的出差花了多少", "2025-03-01", "2026-01-10", 5},
      {2026, 1, 14, "今年以来的出差花了多少", "2026-01-01", "2026-01-14", 1},
      {2026, 1, 10, "去年12月到今年2月的出差花了多少", "2025-12-01", "2026-02-28", 2},
      {2026, 12, 31, "今年3月以来的出差花了多少", "2026-03-01", "2026-12-31", 4},
      {2026, 12, 31, "11月到2月的出差花了多少", "2026-11-01", "2027-02-28", 0},
      {2026, 6, 15, "3月到5月的出差花了多少", "2026-03-01", "2026-05-31", 3},
      {2025, 6, 15, "11月到2月的出差花了多少", "2025-11-01", "2026-02-28", 2},
      {2026, 6, 15, "今年3、4月的出差花了多少", "2026-03-01", "2026-04-30", 2},
      {2026, 6, 15, "2026-03的出差花了多少", "2026-03-01", "2026-03-31", 1},
      {2026, 6, 15, "2026-03至2026-05的出差花了多少", "2026-03-01", "2026-05-31", 3},
  };
  for (const Asked& a : table) {
    SCOPED_TRACE(fmt::format("{} on {}-{:02}-{:02}", a.question, a.y, a.m, a.d));
    // Has to come before the question is asked, because 今年, 去年 and a bare month are resolved
    // against this clock.
    set_today(a.y, a.m, a.d);
    const auto [count, total] = stored(a.from, a.to);
    // Checks the seed against the handwritten count first, so that a changed trip table stops the
    // test here and isn't mistaken for a wrong answer.
    ASSERT_EQ(count, std::to_string(a.trips));
    const json answer = ask(a.question);
    const std::string content = answer["content"].get<std::string>();
    // A comparison heads its parts with 周期 A and 周期 B, as the last test of this fixture expects;
    // the absence of the first heading shows that the phrase was kept as one period.
    EXPECT_EQ(content.find("周期 A"), std::string::npos) << content;
    // A period without trips, as 11月到2月 asked on 2026-12-31, is only checked for not being a
    // comparison; the wording of an empty answer is left open.
    if (a.trips == 0) continue;
    EXPECT_NE(content.find(fmt::format("查询期间您共有 {} 次出差行程", a.trips)), std::string::npos) << content;
    // For 去年3月至5月 this is 1000 + 800 + 760, looked for as ¥2560.00 without a thousands separator.
    EXPECT_NE(content.find(fmt::format("总金额为 ¥{}", total)), std::string::npos) << content;
  }
}

// The hotel history bounds its stays by the whole period too.
TEST_F(PeriodAnswers, TheHotelHistoryKeepsTheWholePeriod) {
  struct Asked {
    const char* question;
    std::vector<std::string> check_ins;  // latest first
  };
  // Asked on the fixture's 15 June 2026. The city and the period both have to hold: 去年3月至5月 leaves
  // out the 杭州 stay of 2026, and 去年4月和5月 in 南京 leaves out the May stay because that one is in 合肥.
  for (const Asked& a : {Asked{"去年以来在杭州住过哪些酒店", {"2026-03-16", "2025-03-10"}},
                         Asked{"去年3月至5月在杭州住过哪些酒店", {"2025-03-10"}},
                         Asked{"今年3月以来在南京住过哪些酒店", {"2026-06-08"}},
                         Asked{"去年4月和5月在南京住过哪些酒店", {"2025-04-14"}}}) {
    SCOPED_TRACE(a.question);
    const json answer = ask(a.question);
    std::vector<std::string> check_ins;
    // For a hotel stay `biz_date` carries the check-in date. An entry without it becomes an empty
    // string and fails the comparison below.
    for (const json& t : answer["structured"]["tickets"]) check_ins.push_back(t.value("biz_date", ""));
    EXPECT_EQ(check_ins, a.check_ins) << answer.dump();
    const std::string content = answer["content"].get<std::string>();
    EXPECT_NE(content.find(fmt::format("共找到 {} 条", a.check_ins.size())), std::string::npos) << content;
  }
}

// With a comparison word, or months with a gap or of two years, the
// question still compares, each month in the year it is written with.
TEST_F(PeriodAnswers, ComparisonsStillCompareTheirTwoPeriods) {
  struct Asked {
    const char* question;
    const char *a_from, *a_to, *b_from, *b_to;
  };
  // The last question has no comparison word, but April lies between its two months, so they can't
  // be joined into one period. The third names adjacent months and compares only because of 哪个花得多;
  // the same months with 花了多少 are one period in the first test.
  for (const Asked& a : {Asked{"3月和4月比一下", "2026-03-01", "2026-03-31", "2026-04-01", "2026-04-30"},
                         Asked{"今年3月和去年3月比", "2026-03-01", "2026-03-31", "2025-03-01", "2025-03-31"},
                         Asked{"今年3月和4月哪个花得多", "2026-03-01", "2026-03-31", "2026-04-01", "2026-04-30"},
                         Asked{"今年3月和5月的出差花了多少", "2026-03-01", "2026-03-31", "2026-05-01", "2026-05-31"}}) {
    SCOPED_TRACE(a.question);
    const json answer = ask(a.question);
    const std::string content = answer["content"].get<std::string>();
    // A is the period named first, not the earlier one: for 今年3月和去年3月比, A is March 2026 and B is
    // March 2025.
    for (const auto& [name, from, to] : {std::tuple{"A", a.a_from, a.a_to}, std::tuple{"B", a.b_from, a.b_to}}) {
      EXPECT_NE(content.find(fmt::format("周期 {} 概要（{} 至 {}）", name, from, to)), std::string::npos) << content;
      EXPECT_NE(content.find(fmt::format("总金额：¥{}", stored(from, to).second)), std::string::npos) << content;
    }
  }
}

}  // namespace
}  // namespace kvr::test::period_answers
