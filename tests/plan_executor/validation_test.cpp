// The plan check and the texts of the executor's errors.
#include "ai/plan/executor.h"

#include <gtest/gtest.h>

namespace kvr::ai::plan {
namespace {

using K = PlanValidationError::Kind;

// One plan and the verdict it must get. The name is printed when the row fails, since all rows run
// inside a single test.
struct ValidationCase {
  const char* name;
  QueryIntent intent;
  std::vector<std::string> metrics;
  std::vector<std::string> dimensions;
  TimeRole role;
  int comparison;  // 0 none, 1 only period A dated, 2 both dated
  // Empty means the plan must pass. Otherwise kind and text are both compared, so the row also
  // fixes which name the error carries; kinds that concern no name carry an empty text.
  std::optional<PlanValidationError> expected;
};

// The first row breaks two rules at once, no metrics and the dimension "nope", and expects
// EmptyMetrics, so that check comes first. Within a list the order counts too:
// "total_spend_all_types" is accepted, "xyz" is reported and "abc" is not. A list_tickets plan may
// go without metrics, but one it does name must still be known.
TEST(PlanValidation, ChecksRunInOrderAndTheFirstFailureDecides) {
  const ValidationCase cases[] = {
      {"no metrics before bad dimension", QueryIntent::aggregate, {}, {"nope"}, TimeRole::unspecified, 0,
       PlanValidationError{K::EmptyMetrics, ""}},
      {"list without metrics", QueryIntent::list_tickets, {}, {"city"}, TimeRole::unspecified, 0, std::nullopt},
      {"dimension is case-sensitive", QueryIntent::list_tickets, {}, {"City"}, TimeRole::unspecified, 0,
       PlanValidationError{K::UnknownDimension, "City"}},
      {"empty dimension", QueryIntent::trip_timeline, {}, {""}, TimeRole::unspecified, 0,
       PlanValidationError{K::UnknownDimension, ""}},
      {"first unknown metric", QueryIntent::aggregate, {"total_spend_all_types", "xyz", "abc"}, {},
       TimeRole::unspecified, 0, PlanValidationError{K::UnknownMetric, "xyz"}},
      {"unknown metric on a list", QueryIntent::list_tickets, {"abc"}, {}, TimeRole::unspecified, 0,
       PlanValidationError{K::UnknownMetric, "abc"}},
      {"composite metric alone", QueryIntent::explain_metric, {"shanghai_trip_spend"}, {}, TimeRole::unspecified, 0,
       std::nullopt},
      {"conflicting default roles", QueryIntent::aggregate, {"hotel_nights", "flight_amount"}, {},
       TimeRole::unspecified, 0, PlanValidationError{K::ConflictingTimeRoles, ""}},
      {"a named role settles the conflict", QueryIntent::aggregate, {"hotel_nights", "flight_amount"}, {},
       TimeRole::hotel_stay, 0, std::nullopt},
      {"same default roles", QueryIntent::aggregate, {"hotel_nights", "hotel_amount"}, {}, TimeRole::unspecified, 0,
       std::nullopt},
      {"compare without comparison", QueryIntent::compare, {"total_spend_all_types"}, {}, TimeRole::unspecified, 0,
       PlanValidationError{K::CompareMissingComparison, ""}},
      {"compare with period B undated", QueryIntent::compare, {"total_spend_all_types"}, {}, TimeRole::unspecified, 1,
       PlanValidationError{K::CompareMissingPeriod, ""}},
      {"compare without metrics", QueryIntent::compare, {}, {}, TimeRole::unspecified, 2,
       PlanValidationError{K::EmptyMetrics, ""}},
      {"complete compare", QueryIntent::compare, {"trip_spend_total"}, {"provider", "ticket_type_group"},
       TimeRole::unspecified, 2, std::nullopt},
      {"distribution needs nothing", QueryIntent::trip_distribution, {}, {}, TimeRole::unspecified, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    QueryPlan p;
    p.intent = c.intent;
    p.metrics = c.metrics;
    p.dimensions = c.dimensions;
    p.time.role = c.role;
    // At 0 the plan's comparison stays unset, which gives CompareMissingComparison. At 1 it is set
    // but period B has no dates, which gives CompareMissingPeriod instead.
    if (c.comparison > 0) {
      ComparisonSpec comparison;
      comparison.period_a.absolute_range = AbsoluteDateRange{"2024-01-01", "2024-01-31"};
      if (c.comparison == 2) comparison.period_b.absolute_range = AbsoluteDateRange{"2024-02-01", "2024-02-29"};
      p.comparison = comparison;
    }
    auto r = validate_query_plan(p);
    if (c.expected) {
      // This must be an ASSERT: the next line reads r.error(), which is valid only when the check
      // failed. It also ends the test, so later rows do not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name;
    } else {
      // The streamed r.error() is evaluated only if the expectation fails, so it is not read from
      // a plan that passed.
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug_text();
    }
  }
}

// Validation errors show the kind, then the name in quotes where the kind has one, even an empty
// name: UnknownDimension("") but plain EmptyMetrics. Quote, backslash and newline are escaped
// while 酒店 stays readable. unknown_metric, by contrast, prints its name bare.
TEST(PlanExecErrors, DisplayTexts) {
  const std::pair<PlanExecError, std::string> cases[] = {
      {PlanExecError::from_validation({K::EmptyMetrics, ""}), "Plan validation error: EmptyMetrics"},
      {PlanExecError::from_validation({K::UnknownDimension, ""}), "Plan validation error: UnknownDimension(\"\")"},
      {PlanExecError::from_validation({K::UnknownMetric, "酒店\"x\\y\n"}),
       "Plan validation error: UnknownMetric(\"酒店\\\"x\\\\y\\n\")"},
      {PlanExecError::database("no such table: dwd_ticket_fact"),
       "DW query error: Database error: no such table: dwd_ticket_fact"},
      {PlanExecError::from_dw({DwQueryError::Kind::table_not_found, "hotel_stays"}),
       "DW query error: Table not found: hotel_stays"},
      {PlanExecError::invalid_time_range("时间范围未指定，请提供查询的时间范围"),
       "Invalid time range: 时间范围未指定，请提供查询的时间范围"},
      {PlanExecError::missing_comparison(), "Compare intent requires comparison spec"},
      {PlanExecError::no_metrics(), "No metrics specified"},
      {PlanExecError::unknown_metric("shanghai_trip_spend"), "Unknown metric: shanghai_trip_spend"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces. The pretty form puts the name on its own indented line with a trailing
  // comma.
  EXPECT_EQ((PlanValidationError{K::UnknownMetric, "xyz"}.debug_text_pretty()), "UnknownMetric(\n    \"xyz\",\n)");
  EXPECT_EQ((PlanValidationError{K::CompareMissingPeriod, ""}.debug_text_pretty()), "CompareMissingPeriod");
}

}  // namespace
}  // namespace kvr::ai::plan
