// The streamed insight command driven through the command dispatcher.
#include "lib/stream_cancel.h"
#include "support/command_db_fixture.h"

#include <gtest/gtest.h>

namespace kvr::lib {
namespace {

using nlohmann::json;

class InsightStreamCommandTest : public kvr::test::CommandDbTest {};

TEST_F(InsightStreamCommandTest, BadArgumentsStopBeforeAnything) {
  capture_log();
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"history missing", json{{"query", "3月花了多少"}},
       "invalid args `conversationHistory` for command `ai_insight_query_stream`: command ai_insight_query_stream "
       "missing required key conversationHistory"},
      {"history null", json{{"query", "q"}, {"conversationHistory", nullptr}},
       "invalid args `conversationHistory` for command `ai_insight_query_stream`: invalid type: null, expected a "
       "sequence"},
      {"query a number", json{{"query", 3}, {"conversationHistory", json::array()}},
       "invalid args `query` for command `ai_insight_query_stream`: invalid type: integer `3`, expected a string"},
      {"plan with an unlisted intent",
       json{{"query", "q"}, {"conversationHistory", json::array()}, {"lastQueryPlan", json{{"intent", "forecast"}}}},
       "invalid args `lastQueryPlan` for command `ai_insight_query_stream`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("ai_insight_query_stream", c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(log_text().find("AI洞察流式查询"), std::string::npos);
}

TEST_F(InsightStreamCommandTest, PreparesThenHandsTheQuestionToTheDispatch) {
  capture_log();
  // Without "lastQueryPlan" and with null the call behaves the same.
  for (const json& args : {json{{"query", "3月花了多少"}, {"conversationHistory", json::array()}},
                           json{{"query", "3月花了多少"},
                                {"conversationHistory", json::parse(R"([{"role":"user","content":"hi"}])")},
                                {"lastQueryPlan", nullptr}}}) {
    // A cancel sent while no question runs does not reach a later one.
    request_stream_cancel();
    const std::size_t before = app_->events().size();
    auto r = call("ai_insight_query_stream", args);
    const auto events = app_->events();
    ASSERT_GT(events.size(), before);
    EXPECT_EQ(events[before].first, "ai-insight-phase");
    EXPECT_EQ(events[before].second.dump(), R"({"path":"plan","phase":"preparing","seq":1})");
    // The dispatch's answer or its error is what the page receives.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  EXPECT_NE(log_text().find("[命令] AI洞察流式查询: query=3月花了多少\n"), std::string::npos);
}

}  // namespace
}  // namespace kvr::lib
