// The three insight settings as stored texts in ai_config, read through the
// real migrated database the dispatch uses.
#include "ai/plan/insight_config.h"
#include "support/command_db_fixture.h"

#include <cmath>
#include <limits>

namespace kvr::ai::plan {
namespace {

// Stores setting texts in ai_config and reads them back through load_insight_config on the same
// database manager, comparing the parsed values. A text that cannot be read gives the setting's
// default, not an error. The tests that loop store one key repeatedly and reload after each write.
class InsightSettings : public kvr::test::CommandDbTest {
 protected:
  void store(const std::string& key, const std::string& value) {
    auto g = manager_->connection().lock();
    // Replacing lets a loop write the same key again, so each load sees only the latest text.
    auto r = g->execute("INSERT OR REPLACE INTO ai_config (config_key, config_value) VALUES (?1, ?2)", key, value);
    ASSERT_TRUE(r) << r.error();
  }
  InsightConfig load() {
    auto c = load_insight_config(*manager_);
    EXPECT_TRUE(c) << c.error();
    // A failed load is recorded as a test failure, and the default object lets the remaining
    // comparisons run.
    return c.value_or(InsightConfig{});
  }
};

TEST_F(InsightSettings, EmptyTableGivesTheDefaults) {
  const InsightConfig c = load();
  EXPECT_EQ(c.clarify_threshold, 0.72);
  EXPECT_FALSE(c.use_llm_plan_extract);
  EXPECT_EQ(c.llm_plan_draft_weight, 0.85);
  EXPECT_EQ(c.ai.top_k, 20);
}

// The whole text must be a number: "5." reads as 5, while "0.9 " and "1e" fall back to 0.72.
// Values outside 0 to 1, such as -1, are kept.
TEST_F(InsightSettings, ThresholdIsTakenUnclampedWhenItReads) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"0.9", 0.9}, {"5", 5}, {"-1", -1}, {".5", 0.5}, {"5.", 5}, {"+2e-1", 0.2},
      {"abc", 0.72}, {"", 0.72}, {" 0.9", 0.72}, {"0.9 ", 0.72}, {"1,000", 0.72}, {"0x10", 0.72}, {".", 0.72},
      {"1e", 0.72}};
  for (const auto& [text, expected] : cases) {
    store("insight_clarify_threshold", text);
    EXPECT_DOUBLE_EQ(load().clarify_threshold, expected) << "stored: '" << text << "'";
  }
}

// Readable values are limited to 0.1 through 1.0, so "5" gives 1.0 and "-3" gives 0.1; unreadable
// "abc" gives the default 0.85.
TEST_F(InsightSettings, DraftWeightIsClampedIntoItsRange) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"0.5", 0.5}, {"5", 1.0},   {"inf", 1.0},   {"Infinity", 1.0}, {"0", 0.1},
      {"-3", 0.1},  {"-inf", 0.1}, {"1e-1", 0.1}, {"abc", 0.85},     {"1.0", 1.0}};
  for (const auto& [text, expected] : cases) {
    store("insight_llm_plan_draft_weight", text);
    EXPECT_DOUBLE_EQ(load().llm_plan_draft_weight, expected) << "stored: '" << text << "'";
  }
  // Not-a-number fails both range tests and passes through.
  for (const char* text : {"nan", "NaN", "-NAN"}) {
    store("insight_llm_plan_draft_weight", text);
    // NaN compares unequal even to itself, so an equality check could not be used.
    EXPECT_TRUE(std::isnan(load().llm_plan_draft_weight)) << text;
  }
}

TEST_F(InsightSettings, ExtractionSwitchIsOnOnlyForLowerCaseTrue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"True", false}, {"TRUE", false}, {"yes", false}, {"1", false}, {" true", false},
      {"false", false}};
  for (const auto& [text, expected] : cases) {
    store("insight_use_llm_plan_extract", text);
    EXPECT_EQ(load().use_llm_plan_extract, expected) << "stored: '" << text << "'";
  }
}

TEST_F(InsightSettings, PoisonedLockIsTakenOverAndReadingGoesOn) {
  // 0.6 differs from the default 0.72, so the final check proves the row was really read after the
  // poisoning.
  store("insight_clarify_threshold", "0.6");
  {
    auto g = manager_->connection().lock();
    g.poison();
  }
  EXPECT_DOUBLE_EQ(load().clarify_threshold, 0.6);
}

}  // namespace
}  // namespace kvr::ai::plan
