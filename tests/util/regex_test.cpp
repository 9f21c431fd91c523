/*
 * Checks Regex from pattern conversion through matching to captures, replacement and splitting,
 * and then its use from several threads. Regex::compile hands a bad pattern back as an error,
 * while the macros for fixed patterns abort the process when such a pattern is used.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

#include <thread>

using kvr::util::Regex;

TEST(Regex, UnicodeClassesAndConversion) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\d+$)", "\xEF\xBC\x91\xEF\xBC\x92", true},   // full-width digits are \d
      {R"(^\s$)", "\xE3\x80\x80", true},                 // U+3000 is \s
      {R"(^\s$)", "\xC2\xA0", true},                     // U+00A0 is \s
      {R"(^\w+$)", "\xE5\xBC\xA0\xE4\xB8\x89", true},   // Han letters are \w
      {R"(^[\u4e00-\u9fa5]+$)", "\xE5\x8C\x97\xE4\xBA\xAC", true},
      {R"(^[\u{4e00}-\u{9fa5}]$)", "a", false},
      {R"(^\u{1F600}$)", "\xF0\x9F\x98\x80", true},
      {R"(^\\u0041$)", "\\u0041", true},  // an escaped backslash stays literal
      {R"(^.$)", "\xE4\xB8\xAD", true},    // one code point, three bytes
      {R"(\bab\b)", "x ab y", true},
  };
  for (const Case& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->is_match(c.subject), c.matches) << c.pattern;
  }
  EXPECT_EQ(Regex::convert_pattern(R"(\u{4E00}\u9fa5\\u1234\u12)"), R"(\x{4E00}\x{9fa5}\\u1234\u12)");
  EXPECT_FALSE(Regex::compile("(unclosed"));
  // Invalid UTF-8 in the subject does not fail the search.
  EXPECT_TRUE(KVR_REGEX(kAbc, "abc").is_match("\xFF" "abc\xFE"));
}

TEST(Regex, GroupsFindAllReplaceSplit) {
  const Regex& re = KVR_REGEX(kDate, R"((?<y>\d{4})-(?<m>\d{2})(?:-(\d{2}))?)");
  auto m = re.find("on 2024-03 and 2025-01-02");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "2024-03");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(*m->named("y"), "2024");
  // The first date has no day, so the optional third group took no part; the second date fills it
  // with 02.
  EXPECT_FALSE(m->has(3));
  EXPECT_FALSE(m->named("nope"));
  EXPECT_EQ(re.group_count(), 3u);
  auto all = re.find_all("on 2024-03 and 2025-01-02");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str(3), "02");
  EXPECT_EQ(re.replace_all("2024-03 / 2025-01-02", "$m/${y}$$"), "03/2024$ / 01/2025$");
  // Group 3 is unset, group 9 does not exist, and $ya is read as the name ya, not as y followed by
  // a letter. Each expands to nothing.
  EXPECT_EQ(re.replace_all("2024-03", "[$3|$9|$ya]"), "[||]");

  auto comma = Regex::compile(R"(\s*,\s*)");
  ASSERT_TRUE(comma);
  EXPECT_EQ(comma->split("a , b,,c,"), (std::vector<std::string_view>{"a", "b", "", "c", ""}));
  EXPECT_EQ(comma->split(""), std::vector<std::string_view>{""});

  // Empty matches: one per position, none right after a non-empty match.
  auto star = Regex::compile("a*");
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& x : star->find_all("baaab")) spans.emplace_back(x.start(), x.end());
  // In baaab the run of a covers 1 to 4. The empty match at 4 is left out because it touches that
  // run, and 5 is the end of the subject.
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 4}, {5, 5}}));
  EXPECT_EQ(star->replace_all("\xE4\xB8\xAD", "-"), "-\xE4\xB8\xAD-");
}

TEST(Regex, LimitsAndThreads) {
  // Catastrophic backtracking stops at the match limit instead of hanging.
  auto evil = Regex::compile("^(a+)+$");
  ASSERT_TRUE(evil);
  // The final ! rules out a match, so the search tries the many ways to divide forty letters.
  // Reaching the limit reads as no match.
  EXPECT_FALSE(evil->is_match(std::string(40, 'a') + "!"));

  const Regex& re = KVR_REGEX(kWord, R"((\w+)@(\w+))");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The threads share one Regex, and the number in the subject changes each round, so captures
    // mixed up between threads would lower the count from 4 * 500.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const std::string subject = "mail: user" + std::to_string(i) + "@host";
        auto m = re.find(subject);
        if (m && m->str(1) == "user" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 2000);
}

TEST(RegexDeathTest, FixedPatternCompileFailureAborts) {
  // EXPECT_DEATH runs the statement in a child process and looks for the text in its error output.
  EXPECT_DEATH(KVR_REGEX(kBroken, "(x").is_match("x"), "kBroken 正则表达式编译失败");
  EXPECT_DEATH(KVR_REGEX_EX("SQL关键字 编译失败", "[", {}).is_match("x"), "SQL关键字 编译失败");
  EXPECT_TRUE(KVR_REGEX_EX("x", "^SELECT$", {.case_insensitive = true}).is_match("select"));
}
