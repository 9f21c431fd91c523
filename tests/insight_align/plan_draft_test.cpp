// The model's intent draft: the request it sends and the reading of replies.
#include "ai/plan/plan_extract.h"
#include "align_fixture.h"

#include <gtest/gtest.h>

namespace kvr::ai::plan::test {
namespace {

using kvr::test::LlmFake;
using nlohmann::json;

class PlanDraftTest : public AlignDbTest {};

TEST_F(PlanDraftTest, RepliesAreReadAndCleaned) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> template_id;  // none: no draft
    double confidence = 0;
    std::optional<std::string> place = std::nullopt;
    std::optional<std::string> entity = std::nullopt;
    std::optional<std::string> agg = std::nullopt;
  };
  const std::string long_place(70, 'x');
  const std::vector<Case> cases = {
      {"fenced", "```json\n{\"template_id\":\"last_visit_place\",\"confidence\":0.92,\"place_raw\":\" 澄岳 \"}\n```",
       "last_visit_place", 0.92, "澄岳"},
      {"prose around", "好的：{\"template_id\":\"extremum_metric\",\"confidence\":0.91,\"entity\":\" FLIGHT \","
                       "\"metric\":\"distance_km\",\"agg\":\"MAX\"} 以上。",
       "extremum_metric", 0.91, std::nullopt, "flight", "max"},
      {"blanks and confidence above one", R"({"template_id":"  last_visit_place ","confidence":1.4})",
       "last_visit_place", 1.0},
      {"integer confidence, long place", R"({"template_id":"last_visit_place","confidence":1,"place_raw":")" +
                                             long_place + R"("})",
       "last_visit_place", 1.0, std::string(64, 'x')},
      {"missing confidence", R"({"template_id":"last_visit_place","place_raw":"澄岳"})", "last_visit_place", 0.72,
       "澄岳"},
      {"template in capitals", R"({"template_id":"Last_Visit_Place","confidence":0.9})", std::nullopt},
      {"unknown metric", R"({"template_id":"extremum_metric","confidence":0.9,"entity":"flight","metric":"price","agg":"max"})",
       std::nullopt},
      {"none", R"({"template_id":"none","confidence":0.9,"notes_for_human":[]})", std::nullopt},
      {"confidence as text", R"({"template_id":"last_visit_place","confidence":"0.9"})", std::nullopt},
      {"two objects", R"({"template_id":"none"} {"template_id":"last_visit_place"})", std::nullopt},
      {"no object", "我不知道", std::nullopt},
      {"closing before opening", "} 然后 {", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = parse_plan_draft(c.reply);
    ASSERT_EQ(draft.has_value(), c.template_id.has_value());
    if (!draft) continue;
    EXPECT_EQ(draft->template_id, *c.template_id);
    EXPECT_DOUBLE_EQ(draft->confidence, c.confidence);
    EXPECT_EQ(draft->place_raw, c.place);
    EXPECT_EQ(draft->entity, c.entity);
    EXPECT_EQ(draft->agg, c.agg);
  }
  const auto skips = log_lines("[PlanDraft] parse skip: PlanDraft JSON 解析失败: ");
  ASSERT_EQ(skips.size(), 2u);  // the text confidence and the second object; the rest drop silently
  EXPECT_NE(skips[0].find("expected f64"), std::string::npos) << skips[0];
  EXPECT_NE(skips[1].find("trailing characters"), std::string::npos) << skips[1];
  const auto extracted = log_lines("[PlanDraft] extracted ");
  ASSERT_EQ(extracted.size(), 5u);
  EXPECT_TRUE(extracted[0].ends_with(
      R"([PlanDraft] extracted template_id=last_visit_place conf=0.92 place=Some("澄岳") entity=None metric=None agg=None)"))
      << extracted[0];
  EXPECT_TRUE(extracted[1].ends_with(R"(conf=0.91 place=None entity=Some("flight") metric=Some("distance_km") agg=Some("max"))"))
      << extracted[1];
  EXPECT_NE(extracted[3].find("place=Some(\"" + std::string(24, 'x') + "\")"), std::string::npos);
}

TEST_F(PlanDraftTest, RequestCarriesPromptQuestionAndHistory) {
  llm_.set_default_chat_content(R"({"template_id":"last_visit_place","confidence":0.92,"place_raw":"澄岳"})");
  const InsightConfig config = config_with_model();
  auto first = extract_plan_draft(config, "  最近一次去澄岳是什么时候？ ", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->place_raw, "澄岳");
  const std::vector<conversation::ConversationMessage> history = {{"user", "3月花了多少"},
                                                                   {"tool-x", "共 1,200 元"}};
  ASSERT_TRUE(extract_plan_draft(config, "那澄岳呢", history));

  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json& one = requests[0].json;
  EXPECT_EQ(plan_draft_system_prompt().size(), 2881u);
  EXPECT_EQ(one["messages"], json::parse(json::array({json{{"role", "system"}, {"content", plan_draft_system_prompt()}},
                                                      json{{"role", "user"}, {"content", "用户问句：\n最近一次去澄岳是什么时候？"}}})
                                             .dump()));
  EXPECT_EQ(one["temperature"].dump(), "0.1");
  EXPECT_EQ(one["max_tokens"], 512);
  EXPECT_EQ(one["stream"], false);
  EXPECT_EQ(requests[0].authorization, "Bearer sk-test-key-0123456789abcdef");
  const json& two = requests[1].json["messages"];
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[1], (json{{"content", "3月花了多少"}, {"role", "user"}}));
  EXPECT_EQ(two[2], (json{{"content", "共 1,200 元"}, {"role", "tool-x"}}));
  EXPECT_EQ(two[3]["content"], "用户问句：\n那澄岳呢");

  // Draft setting off, or a blank key: no request and no line.
  InsightConfig off = config;
  off.use_llm_plan_extract = false;
  EXPECT_FALSE(extract_plan_draft(off, "最近一次去澄岳是什么时候？", {}));
  EXPECT_FALSE(extract_plan_draft(config_without_model(), "最近一次去澄岳是什么时候？", {}));
  EXPECT_EQ(llm_.request_count(), 2u);
}

TEST_F(PlanDraftTest, FailedRequestIsLoggedWithoutSecrets) {
  const std::string echoed_key = "sk-live-9f8e7d6c5b4a39281706";
  llm_.set_chat_handler([&](const LlmFake::Request& r) {
    return LlmFake::Reply::text("refused " + r.authorization + " Authorization: Bearer tok-abc123 other key " +
                                    echoed_key,
                                401);
  });
  const InsightConfig config = config_with_model();
  EXPECT_FALSE(extract_plan_draft(config, "最近一次去澄岳是什么时候？", {}));
  const auto failed = log_lines("[PlanDraft] LLM request skipped/failed: ");
  ASSERT_EQ(failed.size(), 1u);
  const std::string log = log_text();
  EXPECT_EQ(log.find(config.ai.llm_api_key), std::string::npos) << log;
  EXPECT_EQ(log.find(echoed_key), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-abc123"), std::string::npos) << log;
}

}  // namespace
}  // namespace kvr::ai::plan::test
