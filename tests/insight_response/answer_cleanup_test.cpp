/*
 * Runs the repairs that turn a garbled model answer into readable Chinese text, comparing whole
 * strings against tables of input and expected output. One test each covers headings with cut
 * years and totals, section layout, the closing blank line and the dates of trip lines. The last
 * two tests pass whole answers through postprocess_llm_answer, where several kinds of damage meet
 * in one text. Since a missing year can be taken from the clock, the fixture fixes the date first,
 * and a test that needs another year sets it before the call.
 */
#include "ai/plan/presentation/answer_cleanup.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kvr::ai::plan::presentation {
namespace {

using namespace std::chrono;

// Mid-year noon: the year is the same in every time zone.
void set_year(int year) { util::Clock::set(sys_days{std::chrono::year{year} / 6 / 15} + hours{12}); }

// Holds the clock at 2026, the year most rows with an incomplete date expect. TearDown clears the
// set time, so a test that ends in 2031 leaves nothing behind for the next one.
class AnswerCleanup : public ::testing::Test {
 protected:
  void SetUp() override { set_year(2026); }
  void TearDown() override { util::Clock::set(std::nullopt); }
};

// One table row: the name goes into the failure message, because a loop over rows would otherwise
// not tell which one failed.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// The answer the prompt's worked example describes, in the prescribed form.
const std::string kWorkedExample =
    "在2026年5月期间，您共完成了3段出差行程，涉及11张票据，总金额为8,272.63元。\n\n"
    "📊 **概要信息**\n\n"
    "- 行程段数：3\n- 票据张数：11\n- 总金额：¥8,272.63\n\n"
    "🗺️ **行程概览**\n\n"
    "行程1：2026-05-06（周三） ~ 2026-05-09（周六），目的地义乌\n"
    "行程2：2026-05-10（周日） ~ 2026-05-11（周一），目的地杭州\n\n"
    "💡 **行程洞察**\n\n"
    "本月出差集中在浙江。";

// This step restores title, emoji and bold but moves no text: 如下 stays on the line of its heading.
// The short 💡 行程 counts as a cut title only when a line feed follows; at the very end of the text
// it stays as it is.
TEST_F(AnswerCleanup, HeadingRepairTable) {
  const Case cases[] = {
      {"map heading lost a character", "🗺️ 行程览", "🗺️ **行程概览**"},
      {"bold title lost a character", "**行程览**", "**行程概览**"},
      {"bare short title at a line end", "如下行程览\n行程1：", "如下🗺️ **行程概览**\n行程1："},
      {"insight heading without bold", "💡 行程洞察", "💡 **行程洞察**"},
      {"insight title cut, bold", "💡 **行程**\n", "💡 **行程洞察**\n"},
      {"insight title cut, plain", "💡 行程\n", "💡 **行程洞察**\n"},
      {"insight title cut at the very end stays", "💡 行程", "💡 行程"},
      {"summary heading lost a character", "📊 信息", "📊 **概要信息**"},
      {"summary bold title lost a character", "**信息**", "**概要信息**"},
      {"whole years are left alone", "2026年与2025年", "2026年与2025年"},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_answer_headings(c.input), c.expected) << c.name;
}

// A cut year or total is completed from the answer itself, then the plan's
// period, then the clock; never from the prompt's example figures.
TEST_F(AnswerCleanup, CutYearAndTotalComeFromTheAnswer) {
  // Each row brings its own clock year and plan period, so that the sources can be made to
  // disagree and the order between them shows.
  struct YearCase {
    const char* name;
    int clock_year;
    std::string input;
    std::string period;
    std::string expected;
  };
  // In the row with 2023-01-02 in the text, 2024 in the period and 2026 on the clock, 202年 becomes
  // 2023年. A source helps only if its year begins with 202: a clock at 2027 completes the text,
  // one at 2031 leaves it cut.
  const YearCase cases[] = {
      {"worked example year, clock agrees", 2026, "在202年5月期间", "", "在2026年5月期间"},
      {"the answer's own dates", 2026, "在202年3月期间\n行程1：2025-03-04", "", "在2025年3月期间\n行程1：2025-03-04"},
      {"the answer's own year word", 2026, "2024年回顾：202年共3段", "", "2024年回顾：2024年共3段"},
      {"the plan's period", 2026, "在202年3月期间", "2024-03-01 ~ 2024-03-31", "在2024年3月期间"},
      {"the answer wins over the period", 2026, "202年，2023-01-02", "2024-03-01", "2023年，2023-01-02"},
      {"the current year", 2027, "在202年3月期间", "", "在2027年3月期间"},
      {"no 202x year anywhere: left as it is", 2031, "在202年3月期间", "", "在202年3月期间"},
      {"a longer number is no cut year", 2026, "编号1202年", "", "编号1202年"},
  };
  for (const auto& c : cases) {
    set_year(c.clock_year);
    EXPECT_EQ(repair_answer_headings(c.input, c.period), c.expected) << c.name;
  }
  set_year(2026);

  // The cut amount in the sentence takes its decimals from the total bullet, and only when the
  // whole parts agree: 8,272. with ¥8,272.63 becomes 8,272.63, while ¥9,100.00 leaves it alone.
  const Case totals[] = {
      {"worked example total", "总金额为8,272.元。\n- 总金额：¥8,272.63", "总金额为8,272.63元。\n- 总金额：¥8,272.63"},
      {"another answer's total", "总金额为1,530.元。\n- 总金额：¥1,530.50", "总金额为1,530.50元。\n- 总金额：¥1,530.50"},
      {"bullet without separators", "总金额为960.元\n- 总金额：¥960.05", "总金额为960.05元\n- 总金额：¥960.05"},
      {"no bullet: left", "总金额为8,272.元。", "总金额为8,272.元。"},
      {"bullet of another amount: left", "总金额为8,272.元\n- 总金额：¥9,100.00", "总金额为8,272.元\n- 总金额：¥9,100.00"},
  };
  for (const auto& c : totals) EXPECT_EQ(repair_answer_headings(c.input), c.expected) << c.name;
}

// A heading inside a line is split off with a blank line before it, but one that already starts
// its line gets none added in front. The text below it follows after exactly one blank line. The
// worked example must come back unchanged, so running the step on good text does no harm.
TEST_F(AnswerCleanup, SectionHeadingTable) {
  const Case cases[] = {
      {"bold title alone gains its emoji", "**概要信息**", "📊 **概要信息**"},
      {"text after the heading on its line", "📊 **概要信息** - 行程段数：3", "📊 **概要信息**\n\n- 行程段数：3"},
      {"heading glued to the bullet before it", "- 总金额：¥8,272.63🗺️ **行程概览**\n\n行程1：2026-05-06（周三）",
       "- 总金额：¥8,272.63\n\n🗺️ **行程概览**\n\n行程1：2026-05-06（周三）"},
      {"title at the end of a sentence", "以下为概要信息：", "以下为\n\n📊 **概要信息**"},
      {"stay bullet before the heading is dropped", "- 累计住宿：5晚 💡 **行程洞察**\n本次出差顺利",
       "\n💡 **行程洞察**\n\n本次出差顺利"},
      {"three blank lines become one", "💡 **行程洞察**\n\n\n\n第一条", "💡 **行程洞察**\n\n第一条"},
      {"trailing blank lines end the text", "正文\n💡 **行程洞察**\n\n\n", "正文\n💡 **行程洞察**"},
      {"short accepted title", "🗺️ **行程概**", "🗺️ **行程概览**"},
      {"full title matched once", "🗺️ **行程概览**", "🗺️ **行程概览**"},
      {"repeated emoji", "📊📊 **概要信息**", "📊 **概要信息**"},
      {"map emoji without U+FE0F stays in front", "🗺 **行程概览**", "🗺\n\n🗺️ **行程概览**"},
      {"table cell left alone", "| 行程洞察 | 3 |", "| 行程洞察 | 3 |"},
      {"prescribed form unchanged", kWorkedExample, kWorkedExample},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_section_headings(c.input), c.expected) << c.name;
}

TEST_F(AnswerCleanup, TrailingBlankLine) {
  const Case cases[] = {
      {"empty", "", ""}, {"no line feed", "abc", "abc\n\n"}, {"one line feed", "abc\n", "abc\n\n"},
      {"already blank", "abc\n\n", "abc\n\n"}, {"a single line feed", "\n", "\n\n"},
  };
  for (const auto& c : cases) {
    // The function edits its argument in place, so each row is copied first.
    std::string text = c.input;
    ensure_trailing_blank_line(text);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// Weekdays are computed from the date, but only where the weekday is missing or its parentheses
// are broken: 周五) after 2026-05-06 becomes （周三）, while the complete （周一） stays although it is
// wrong. A year elsewhere on the line beats the clock, so 202-03-04 beside 2025-03-06 becomes
// 2025. An impossible date never gains a weekday.
TEST_F(AnswerCleanup, TripLineDateTable) {
  const Case cases[] = {
      {"one-digit years", "6-05-06 ~ 6-05-09，目的地义乌", "2026-05-06（周三） ~ 2026-05-09（周六），目的地义乌"},
      {"three-digit years, clock year", "202-05-06 ~ 202-05-09", "2026-05-06（周三） ~ 2026-05-09（周六）"},
      {"three-digit year from the line's own year", "202-03-04 ~ 2025-03-06", "2025-03-04（周二） ~ 2025-03-06（周四）"},
      {"ASCII closing parentheses", "2026-05-06 周三) ~ 2026-05-09（周六)", "2026-05-06（周三） ~ 2026-05-09（周六）"},
      {"wrong weekday recomputed", "2026-05-06 周五)", "2026-05-06（周三）"},
      {"missing opening parenthesis", "2026-05-06周三）", "2026-05-06（周三）"},
      {"empty ASCII parentheses", "2026-05-06()", "2026-05-06（周三）"},
      {"empty full-width parentheses with blanks", "2026-05-06 （ ）", "2026-05-06（周三）"},
      {"well-formed but wrong weekday stays", "2026-05-06（周一）", "2026-05-06（周一）"},
      {"ASCII parentheses stay", "2026-05-06(周三)", "2026-05-06(周三)"},
      {"impossible date loses its weekday", "2026-02-30 周一)", "2026-02-30"},
      {"bare impossible date stays", "2026-02-30", "2026-02-30"},
      {"repeated date", "2026-05-06 ~ 2026-05-06", "2026-05-06（周三） ~ 2026-05-06（周三）"},
      {"leap day of another year", "2024-02-29", "2024-02-29（周四）"},
      {"one-digit year after an ideograph", "至6-05-09", "至6-05-09"},
      {"one-digit year after a full-width comma", "，6-05-09", "，6-05-09"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_trip_line_dates(c.input), c.expected) << c.name;

  // With the clock at 2031 only the period can help, and it gives just the year: month and day
  // stay 05-06 although the period says 05-01.
  set_year(2031);
  EXPECT_EQ(repair_trip_line_dates("202-05-06"), "202-05-06") << "no year to complete it with";
  EXPECT_EQ(repair_trip_line_dates("202-05-06", "2025-05-01"), "2025-05-06（周二）") << "the plan's period";
}

TEST_F(AnswerCleanup, WholeAnswerTable) {
  // A replace of length 0 inserts: the extra line feed goes right after the first trip's line,
  // giving the blank line expected before 行程2.
  std::string worked_out = kWorkedExample;
  worked_out.replace(worked_out.find("目的地义乌\n") + std::string("目的地义乌\n").size(), 0, "\n");
  // Figures are filled in only from the same answer: ¥,272.63 needs 8,272.63 in the opening, and
  // an empty ticket count needs 涉及11张. A count that is present stays, even where it contradicts
  // the opening. In 行程32026-05-13 the digit before the four-digit year is the trip number, and
  // 202605-06 is split only because 05 can be a month.
  const Case cases[] = {
      {"worked example: only a blank line before the second trip", kWorkedExample, worked_out},
      {"trip label glued to its date", "行程32026-05-13 ~ 2026-05-15，目的地义乌",
       "行程3：2026-05-13（周三） ~ 2026-05-15（周五），目的地义乌"},
      {"trip line that lost its label", "酒店。 2：2026-05-10 ~ 2026-05-11",
       "酒店。\n\n行程2：2026-05-10（周日） ~ 2026-05-11（周一）"},
      {"bullets glued", "- 行程段数：3- 票据张数：17", "- 行程段数：3\n- 票据张数：17"},
      {"three bullets on one line", "- 行程段数：3 - 票据张数：17 - 总金额：¥8,272.63",
       "- 行程段数：3 \n- 票据张数：17 \n- 总金额：¥8,272.63"},
      {"second bullet without dash", "- 行程段数：3 票据张数：17", "- 行程段数：3\n- 票据张数：17"},
      {"short total label", "- 总：¥1,200.00", "- 总金额：¥1,200.00"},
      {"indented total", "  总金额：¥100", "- 总金额：¥100"},
      {"total after a blank line", "小结\n\n总金额：¥100", "小结\n- 总金额：¥100"},
      {"total directly after a line stays", "小结\n总金额：¥100", "小结\n总金额：¥100"},
      {"date without year hyphen", "202605-06", "2026-05-06"},
      {"not a month: left", "202613-06", "202613-06"},
      {"stray comma total from the opening", "总金额为8,272.63元。\n- 总金额：¥,272.63",
       "总金额为8,272.63元。\n- 总金额：¥8,272.63"},
      {"stray comma total without opening", "- 总金额：¥,272.63", "- 总金额：¥,272.63"},
      {"empty ticket count filled", "涉及11张票据。\n- 票据张数：\n- 总金额：¥1.00",
       "涉及11张票据。\n- 票据张数：11 张\n- 总金额：¥1.00"},
      {"ticket count present stays", "涉及11张票据。\n- 票据张数：9", "涉及11张票据。\n- 票据张数：9"},
      {"empty ticket count without source", "- 票据张数：", "- 票据张数："},
      {"label alone on its line", "行程1：\n2026-05-06 ~ 2026-05-09", "行程1：2026-05-06（周三） ~ 2026-05-09（周六）"},
      {"ASCII colon kept", "行程2:2026-05-10", "行程2:2026-05-10（周日）"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(postprocess_llm_answer(c.input), c.expected) << c.name;
}

// An answer about another month, year and amount comes out with its own
// figures: nothing of the prompt's example (2026, 8,272.63) leaks in.
TEST_F(AnswerCleanup, AnswerOfAnotherYearKeepsItsFigures) {
  const std::string garbled =
      "在202年3月期间，您共完成了2段出差行程，涉及5张票据，总金额为1,530.元。\n"
      "**信息**\n- 行程段数：2- 票据张数：\n- 总金额：¥1,530.50\n"
      "行程览\n行程1：5-03-04 ~ 202-03-06 周五)，目的地苏州。 2：2025-03-20()，目的地南京\n"
      "💡 行程\n三月出差较少。";
  // The year 2025 comes from the answer's own dates although the clock says 2026. The weekday
  // follows the completed date, so 周五 turns into 周四 for 2025-03-06.
  const std::string expected =
      "在2025年3月期间，您共完成了2段出差行程，涉及5张票据，总金额为1,530.50元。\n\n"
      "📊 **概要信息**\n\n- 行程段数：2\n- 票据张数：5 张\n- 总金额：¥1,530.50\n"
      "🗺️ **行程概览**\n\n行程1：2025-03-04（周二） ~ 2025-03-06（周四），目的地苏州。\n\n"
      "行程2：2025-03-20（周四），目的地南京\n"
      "💡 **行程洞察**\n\n三月出差较少。";
  EXPECT_EQ(postprocess_llm_answer(garbled), expected);

  // The period must reach both the opening sentence and the trip line, since neither holds a full
  // year: both become 2024, and 2024-03-04 is a Monday.
  set_year(2031);
  EXPECT_EQ(postprocess_llm_answer("在202年3月期间\n行程1：202-03-04", "2024-03-01 ~ 2024-03-31"),
            "在2024年3月期间\n\n行程1：2024-03-04（周一）");
}

}  // namespace
}  // namespace kvr::ai::plan::presentation
