// Reading the conversation history the page sends with a question.
#include "ai/conversation/conversation_message.h"

#include <gtest/gtest.h>

namespace kvr::ai::conversation {
namespace {

using nlohmann::json;

// Builds the JSON from a real plan through its own writer, so the tests start from a complete plan
// and change just the field they are about.
json aggregate_plan_json() {
  plan::QueryPlan p;
  p.intent = plan::QueryIntent::aggregate;
  p.metrics = {"total_spend_all_types"};
  return plan::plan_json_value(p);
}

// One bad message fails the whole history. The last case has two good messages before the bad one,
// and still nothing is returned.
TEST(HistoryReading, MessagesReadWholeOrNotAtAll) {
  struct Case {
    const char* name;
    json value;
    std::size_t messages;    // when read
    const char* error;       // nullptr: reads
  };
  json bad_plan = aggregate_plan_json();
  // Not one of the known intents, so reading the plan has to fail on this field alone.
  bad_plan["intent"] = "forecast";
  // A message may be an object or an array in the order role, content, plan. The array may leave
  // out the plan, so two elements read, while one is too short and four are too many. When role
  // and content are both missing, role is the one reported.
  const std::vector<Case> cases = {
      {"empty", json::array(), 0, nullptr},
      {"role and content", json::parse(R"([{"role":"user","content":"3月花了多少"}])"), 1, nullptr},
      {"null plan, extra keys, any role",
       json::parse(R"([{"role":"system-note","content":"x","query_plan":null,"id":7,"at":"2024"}])"), 1, nullptr},
      {"array of two", json::parse(R"([["user","hi"]])"), 1, nullptr},
      {"array of one", json::parse(R"([["user"]])"), 0,
       "invalid length 1, expected struct ConversationMessage with 3 elements"},
      {"array of four", json::parse(R"([["user","hi",null,1]])"), 0,
       "invalid length 4, expected fewer elements in array"},
      {"no content", json::parse(R"([{"role":"user"}])"), 0, "missing field `content`"},
      {"neither role nor content", json::parse(R"([{}])"), 0, "missing field `role`"},
      {"role a number", json::parse(R"([{"role":1,"content":"x"}])"), 0,
       "invalid type: integer `1`, expected a string"},
      {"message a string", json::parse(R"(["hi"])"), 0, "invalid type: string \"hi\", expected struct ConversationMessage"},
      {"history null", json(nullptr), 0, "invalid type: null, expected a sequence"},
      {"third plan unlisted",
       json::array({json{{"role", "user"}, {"content", "a"}}, json{{"role", "assistant"}, {"content", "b"}},
                    json{{"role", "assistant"}, {"content", "c"}, {"query_plan", bad_plan}}}),
       0, "unknown variant `forecast`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_conversation_history(c.value);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->size(), c.messages);
      // No accepted case carries a plan, and an explicit null must read the same as a missing one.
      for (const auto& m : *read) EXPECT_FALSE(m.query_plan);
    } else {
      ASSERT_FALSE(read);
      // Looks for the expected words inside the error, so text around them may change without
      // breaking the test.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(HistoryReading, KeepsOrderRolesAndPlans) {
  json plan = aggregate_plan_json();
  plan["limits"]["max_rows"] = 5000;  // the page's plan is capped like "lastQueryPlan"
  // Mixes the two shapes in one history: an object, an array with a plan, and an object with its
  // keys in the other order.
  const json history = json::array({json{{"role", "user"}, {"content", "3月花了多少"}},
                                    json::array({"assistant", "共 1,200 元", plan}),
                                    json{{"content", "那4月呢"}, {"role", "User"}}});
  auto read = read_conversation_history(history);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].role, "user");
  EXPECT_EQ((*read)[1].content, "共 1,200 元");
  ASSERT_TRUE((*read)[1].query_plan);
  EXPECT_EQ((*read)[1].query_plan->metrics, std::vector<std::string>{"total_spend_all_types"});
  // Too large a row limit is lowered to the maximum; it does not make the message fail.
  EXPECT_EQ((*read)[1].query_plan->limits.max_rows, plan::kMaxPlanRows);
  // The role keeps its capital letter, as roles are neither checked against a list nor changed in
  // case.
  EXPECT_EQ((*read)[2].role, "User");
  EXPECT_FALSE((*read)[2].query_plan);
}

}  // namespace
}  // namespace kvr::ai::conversation
