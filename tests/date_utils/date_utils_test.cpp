/*
 * Checks date normalisation at three depths: whole strings through normalize_date, the choice of
 * month and day in a short date, and the century of a two-digit year. The fixture fixes the clock
 * in 2025 and sends the log to a temporary directory, so that run can return an answer together
 * with just the warnings that call wrote. Input that cannot be read comes back as it was, with a
 * warning, instead of raising an error.
 */
#include "date_utils/date_utils.h"
#include "lib/test_support.h"
#include "logger/logger.h"
#include "util/clock.h"

#include <gtest/gtest.h>

namespace kvr::date_utils {
namespace {

using H = ShortDateHint;

// Normalises with a logger installed and tells how many warnings it wrote.
class NormalizeDateTest : public ::testing::Test {
 protected:
  // The clock is fixed because two-digit years are read relative to the current one: here 24
  // becomes 2024 and 99 becomes 1999.
  void SetUp() override {
    // 2025-06-01 12:00 UTC
    util::Clock::set(util::Clock::time_point(std::chrono::seconds(1748779200)));
    auto owned = std::make_unique<logger::Logger>();
    ASSERT_TRUE(owned->init());
    // The path is taken before the move, after which owned is null.
    file_ = owned->file_path();
    logger::testing::replace_logger(std::move(owned));
  }
  // Logger and clock are process-wide, so both replacements are undone for the tests that follow.
  void TearDown() override {
    logger::testing::replace_logger(nullptr);
    util::Clock::set(std::nullopt);
  }
  // Notes the log's length before the call and returns only what was appended, so warnings of
  // earlier cases do not count.
  std::pair<std::string, std::string> run(const std::string& in, H hint) {
    const std::size_t before = test::read_text(file_).size();
    std::string out = normalize_date(in, hint);
    return {out, test::read_text(file_).substr(before)};
  }

  // Order matters: the override below uses this path, so the directory must be built first. Both
  // exist before SetUp starts the logger.
  test::TempDir tmp_;
  test::EnvOverride xdg_{"XDG_DATA_HOME", tmp_.path().string()};
  test::EnvOverride tz_{"TZ", "UTC"};
  std::filesystem::path file_;
};

TEST_F(NormalizeDateTest, TableOfForms) {
  const std::string unrecognised = "无法识别的日期格式";
  const std::string ambiguous = "歧义短日期";
  struct Case {
    std::string in;
    H hint;
    std::string out;
    std::vector<std::string> warnings;  // fragments, in order
  };
  // Form is checked, not the calendar: 2024-13-45 passes unchanged and 31/2/2024 becomes
  // 2024-02-31. In a short date a number above 12 must be the day, so 3/15/24 and 15/3/24 agree.
  // When both could be months the hint decides, and without one 3/4/2024 is kept with two
  // warnings.
  const std::vector<Case> cases = {
      {"2024-03-05", H::UnambiguousOnly, "2024-03-05", {}},
      {" \t2024-03-05\u3000 ", H::UnambiguousOnly, "2024-03-05", {}},
      {"", H::UnambiguousOnly, "", {}},
      {" \u3000 ", H::UnambiguousOnly, "", {}},
      {"2024-13-45", H::UnambiguousOnly, "2024-13-45", {}},
      {"2024/03/05", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024/03/05 08:30", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024年03月05日", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024年03月05日 星期二", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024年3月5日", H::UnambiguousOnly, "2024年3月5日", {unrecognised}},
      {"2024-3-5", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024/3/5", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024-3/5", H::UnambiguousOnly, "2024-03-05", {}},
      {"2024-03-05 10:00:00", H::UnambiguousOnly, "2024-03-05", {}},
      {"3/15/24", H::UnambiguousOnly, "2024-03-15", {}},
      {"15/3/24", H::UnambiguousOnly, "2024-03-15", {}},
      {"3/15/99", H::UnambiguousOnly, "1999-03-15", {}},
      {"3/4/2024", H::DayFirst, "2024-04-03", {}},
      {"3/4/2024", H::UnambiguousOnly, "3/4/2024", {ambiguous, unrecognised}},
      {"13/14/2024", H::UnambiguousOnly, "13/14/2024", {unrecognised}},
      {"5/40/2024", H::UnambiguousOnly, "5/40/2024", {unrecognised}},
      {"0/5/2024", H::DayFirst, "0/5/2024", {unrecognised}},
      {"31/2/2024", H::UnambiguousOnly, "2024-02-31", {}},
      {"3/15/2024 10:00", H::UnambiguousOnly, "3/15/2024 10:00", {unrecognised}},
      {"20240305", H::UnambiguousOnly, "20240305", {unrecognised}},
      // Full-width digits are digits; the answer is ASCII.
      {"２０２４-０３-０５", H::UnambiguousOnly, "2024-03-05", {}},
      {"２０２４/０３/０５", H::UnambiguousOnly, "2024-03-05", {}},
      {"２０２４-３-５", H::UnambiguousOnly, "2024-03-05", {}},
      {"２０２４年０３月０５日", H::UnambiguousOnly, "2024-03-05", {}},
      {"３/１５/２４", H::UnambiguousOnly, "2024-03-15", {}},
      {"２０２４年３月５日", H::UnambiguousOnly, "２０２４年３月５日", {unrecognised}},
  };
  for (const auto& c : cases) {
    const auto [out, log] = run(c.in, c.hint);
    EXPECT_EQ(out, c.out) << c.in;
    std::size_t pos = 0;
    std::size_t lines = 0;
    // Each warning is one line, so counting line ends also catches a warning that the case does
    // not list.
    for (std::size_t p = log.find('\n'); p != std::string::npos; p = log.find('\n', p + 1)) ++lines;
    EXPECT_EQ(lines, c.warnings.size()) << c.in << "\n" << log;
    for (const auto& w : c.warnings) {
      // The search resumes where the previous fragment was found, which checks the order as well
      // as the presence.
      pos = log.find(w, pos);
      EXPECT_NE(pos, std::string::npos) << c.in << " lacks " << w;
    }
  }
}

// The patterns begin after the variable start of the log line and include its line end. The second
// shows that the text is trimmed before it is quoted.
TEST_F(NormalizeDateTest, WarningTexts) {
  EXPECT_NE(run("3/4/2024", H::UnambiguousOnly)
                .second.find("] [WARN] [normalize_date] 歧义短日期 a=3 b=4，hint=UnambiguousOnly，保留原值\n"),
            std::string::npos);
  EXPECT_NE(run("  不是日期 ", H::UnambiguousOnly).second.find("] [WARN] [normalize_date] 无法识别的日期格式: '不是日期'\n"),
            std::string::npos);
}

TEST(ResolveAmbiguousShortDate, Cases) {
  using P = std::optional<std::pair<unsigned, unsigned>>;
  // The result is month, then day, whatever the order of the input: 15 cannot be a month, so both
  // this call and the next give March 15.
  EXPECT_EQ(resolve_ambiguous_short_date(15, 3, H::UnambiguousOnly), P({3, 15}));
  EXPECT_EQ(resolve_ambiguous_short_date(3, 15, H::UnambiguousOnly), P({3, 15}));
  // Neither number can be a month, so even a hint gives no answer.
  EXPECT_EQ(resolve_ambiguous_short_date(13, 13, H::DayFirst), P());
  EXPECT_EQ(resolve_ambiguous_short_date(3, 4, H::DayFirst), P({4, 3}));
  EXPECT_EQ(resolve_ambiguous_short_date(3, 4, H::UnambiguousOnly), P());
  EXPECT_EQ(resolve_ambiguous_short_date(32, 1, H::UnambiguousOnly), P()) << "day out of range";
  EXPECT_EQ(resolve_ambiguous_short_date(0, 5, H::DayFirst), P()) << "day 0";
  EXPECT_EQ(resolve_ambiguous_short_date(5, 0, H::DayFirst), P()) << "month 0";
}

// The year is first placed in the reference year's century and moved by 100 only if it is then
// more than 50 years away. For 2025, 75 gives 2075, exactly 50 ahead, and stays; 76 would be 51
// ahead and becomes 1976. It works forwards too: for 2099, 48 gives 2048, 51 behind, and becomes
// 2148.
TEST(ExpandTwoDigitYear, WithinFiftyYearsTiesInTheCentury) {
  EXPECT_EQ(expand_two_digit_year(0, 2025), 2000);
  EXPECT_EQ(expand_two_digit_year(75, 2025), 2075);
  EXPECT_EQ(expand_two_digit_year(76, 2025), 1976);
  EXPECT_EQ(expand_two_digit_year(99, 2025), 1999);
  EXPECT_EQ(expand_two_digit_year(48, 2099), 2148);
  EXPECT_EQ(expand_two_digit_year(49, 2099), 2049);
  EXPECT_EQ(expand_two_digit_year(50, 2000), 2050);
  EXPECT_EQ(expand_two_digit_year(51, 2000), 1951);
}

}  // namespace
}  // namespace kvr::date_utils
