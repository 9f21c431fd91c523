// The trip-review narrative kept in the answer: summary figures from the trips
// themselves, the template narrative when the model's text is garbled, and
// the lines and blank runs the page must not show.
#include "ai/plan/dispatch_helpers.h"
#include "ai/plan/structured_payload.h"

#include <gtest/gtest.h>

namespace kvr::ai::plan {
namespace {

TimelineItem trip(std::int64_t tickets, std::optional<double> amount) {
  TimelineItem t;
  t.cluster_id = "c";
  t.start_date = "2026-05-06";
  t.end_date = "2026-05-09";
  t.total_tickets = tickets;
  t.total_amount = amount;
  return t;
}

const std::vector<TimelineItem> kThreeTrips = {trip(4, 1000), trip(5, 272.63), trip(8, std::nullopt)};
constexpr std::string_view kBlock = "📊 **概要信息**\n\n- 行程段数：3\n- 票据张数：17\n- 总金额：¥1,272.63";

TEST(TripReviewFinalize, SummaryBlockComesFromTheTrips) {
  const std::string model =
      "在2026年5月期间，您共完成了3段出差行程。\n\n📊 **概要信息**\n\n- 行程段数：2\n- 票据张数：11\n- 总金额：¥8,272.63\n\n"
      "🗺️ **行程概览**\n\n行程1：2026-05-06（周三） ~ 2026-05-09（周六），目的地义乌。";
  const std::string out = finalize_trip_review(model, "模板", kThreeTrips);
  EXPECT_NE(out.find(std::string(kBlock) + "\n\n🗺️ **行程概览**"), std::string::npos) << out;
  EXPECT_EQ(out.find("票据张数：11"), std::string::npos);
  EXPECT_TRUE(out.starts_with("在2026年5月期间，您共完成了3段出差行程。\n\n📊")) << out;

  // No overview after the summary heading: everything from it on is replaced.
  const std::string cut = finalize_trip_review("引言。\n\n📊 **概要信息**\n\n- 行程段数：1\n\n💡 **行程洞察**\n\n多出差。",
                                               "模板", kThreeTrips);
  EXPECT_TRUE(cut.ends_with(kBlock)) << cut;
  EXPECT_EQ(cut.find("多出差"), std::string::npos);

  // Without trips the model's own summary stays.
  const std::string kept = finalize_trip_review("引言。\n\n📊 **概要信息**\n\n- 行程段数：2", "模板", {});
  EXPECT_NE(kept.find("- 行程段数：2"), std::string::npos) << kept;
}

TEST(TripReviewFinalize, GarbledNarrativeFallsBackToTheTemplate) {
  const std::string template_narrative =
      "模板引言。\n\n🗺️ **行程概览**\n\n行程1：2026-05-06（周三） ~ 2026-05-09（周六），目的地义乌。\n\n💡 **行程洞察**\n\n模板洞察。";
  // "行程3" touching a date is a garble marker; the model's insight paragraph is kept.
  const std::string garbled =
      "引言。\n\n🗺️ **行程概览**\n\n行程32026-05-13 去义乌\n\n💡 **行程洞察**\n\n高铁往返为主，建议提前订票锁定价格。";
  std::string out = finalize_trip_review(garbled, template_narrative, {});
  EXPECT_TRUE(out.starts_with("模板引言。")) << out;
  EXPECT_NE(out.find("💡 **行程洞察**\n\n高铁往返为主，建议提前订票锁定价格。"), std::string::npos) << out;
  EXPECT_EQ(out.find("模板洞察"), std::string::npos);
  EXPECT_EQ(out.find("行程32026"), std::string::npos);

  // An insight paragraph under 8 bytes is not worth keeping.
  out = finalize_trip_review("行程览\n💡 **行程洞察**\n很好", template_narrative, {});
  EXPECT_NE(out.find("模板洞察。"), std::string::npos) << out;
  EXPECT_EQ(out.find("很好"), std::string::npos);

  // A template without an insight heading gets one with the model's paragraph.
  out = finalize_trip_review("202年出差\n💡 行程洞察\n出差节奏偏紧凑，注意休息。", "模板引言。", {});
  EXPECT_NE(out.find("模板引言。\n\n💡 **行程洞察**\n\n出差节奏偏紧凑，注意休息。"), std::string::npos) << out;

  // A space between the trip number and the year is no garble; the text is used whole.
  out = finalize_trip_review("行程3 2026-05-13 去义乌，行程概览与行程览。", template_narrative, {});
  EXPECT_NE(out.find("去义乌"), std::string::npos) << out;
}

TEST(TripReviewFinalize, CumulativeNightsLinesAndBlankRunsDisappear) {
  const std::string out =
      finalize_trip_review("第一段。\n- 累计住宿：5晚\n- 累计住宿：\n\n\n\n第二段。", "", {});
  EXPECT_EQ(out.find("累计住宿：5晚"), std::string::npos) << out;
  EXPECT_NE(out.find("- 累计住宿：\n"), std::string::npos);  // nothing after the colon: kept
  EXPECT_EQ(out.find("\n\n\n"), std::string::npos);
  EXPECT_NE(out.find("第二段。"), std::string::npos);
}

}  // namespace
}  // namespace kvr::ai::plan
