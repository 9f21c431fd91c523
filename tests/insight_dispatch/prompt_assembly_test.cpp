// What the language model sees for an executed plan: the query-result block,
// the prompt chosen by the answer type, the user message and the message list.
#include "ai/plan/dispatch_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvr::ai::plan {
namespace {

using nlohmann::json;

TEST(ContextInfo, StructuredThenTemplateSummaryWithSortedKeys) {
  // Built in another key order on purpose: the block must list keys sorted.
  json structured = json::object();
  structured["total_trips"] = 3;
  structured["city_distribution"] = json::array({{{"count", 2}, {"city", "上海"}}});
  const json response = {{"type", "statistics"}, {"structured", structured}, {"content", "共 3 段行程"}};
  // The payload is written with an indent of two and its Chinese text unescaped; a blank line then
  // sets off the template summary.
  EXPECT_EQ(build_context_info("statistics", response),
            "查询结果数据：\n{\n  \"city_distribution\": [\n    {\n      \"city\": \"上海\",\n      \"count\": 2\n    }\n"
            "  ],\n  \"total_trips\": 3\n}\n\n已有摘要：\n共 3 段行程");

  // An empty `content` drops the summary together with its heading, while an empty `structured`
  // object is still written as {}.
  const json empty_content = {{"type", "statistics"}, {"structured", json::object()}, {"content", ""}};
  EXPECT_EQ(build_context_info("statistics", empty_content), "查询结果数据：\n{}");
  // The blank line belongs to the summary part, so without `structured` the block starts with two
  // line breaks.
  const json no_structured = {{"type", "comparison"}, {"content", "摘要"}};
  EXPECT_EQ(build_context_info("comparison", no_structured), "\n\n已有摘要：\n摘要");
  EXPECT_EQ(build_context_info("statistics", json("not an object")), "");
}

TEST(ContextInfo, AnomalyPayloadIsAnnotatedAndItsSummaryLeftOut) {
  // One entry for each way a severity can be read: two known words, one of them with an old label
  // to replace, a word in the wrong case, a number, no severity at all, and an entry that isn't an
  // object.
  const json finding_list = json::array({{{"severity", "error"}},
                                          {{"severity", "warning"}, {"severity_zh", "旧"}},
                                          {{"severity", "ERROR"}},
                                          {{"severity", 3}},
                                          json::object(),
                                          "not an object"});
  const json response = {{"type", "anomaly"},
                         {"content", "模板摘要"},
                         {"structured", {{"findings", finding_list}, {"rule_findings", json::array()}, {"all_time", true}}}};
  const std::string info = build_context_info("anomaly", response);
  // Has to hold before the parse below. The heading contains no brace, so the first one found in
  // the block opens the payload.
  ASSERT_TRUE(info.starts_with("查询结果数据（findings/rule_findings 含 severity_zh，表格级别列须引用 severity_zh）：\n{"));
  EXPECT_EQ(info.find("已有摘要"), std::string::npos);
  const json annotated = json::parse(info.substr(info.find('{')));
  const auto& f = annotated["findings"];
  EXPECT_EQ(f[0]["severity_zh"], "严重");
  EXPECT_EQ(f[1]["severity_zh"], "需核实");  // replaced
  // A severity that isn't exactly error or warning gets the label of info, and this includes a
  // number or a missing one.
  EXPECT_EQ(f[2]["severity_zh"], "提示");    // exact, case-sensitive
  EXPECT_EQ(f[3]["severity_zh"], "提示");
  EXPECT_EQ(f[4]["severity_zh"], "提示");
  // An entry that isn't an object can't take a label; it stays in place unchanged, so the
  // positions in the list don't shift.
  EXPECT_EQ(f[5], "not an object");
  EXPECT_EQ(annotated["severity_legend"], json({{"error", "严重"}, {"warning", "需核实"}, {"info", "提示"}}));
  // These two keys come from `all_time` being true; they tell the model to name the scope as all
  // tickets and not to write dates.
  EXPECT_EQ(annotated["scope_label"], "全部票据");
  EXPECT_EQ(annotated["summary_scope_hint"], "审计摘要须写「全部票据」，禁止写起止日期或数据跨度");

  // Without "structured" the anomaly block stays empty, its content unused.
  EXPECT_EQ(build_context_info("anomaly", json{{"type", "anomaly"}, {"content", "x"}}), "");
  // A non-object payload is written unchanged.
  EXPECT_EQ(build_context_info("anomaly", json{{"type", "anomaly"}, {"structured", nullptr}}),
            "查询结果数据（findings/rule_findings 含 severity_zh，表格级别列须引用 severity_zh）：\nnull");
}

TEST(ContextInfo, ScopeKeysOnlyForBooleanTrueAndObjectFindingsUntouched) {
  // Only a boolean true counts. The text "true" and the number 1 are refused just like false,
  // while the legend is added in each case.
  for (const json& all_time : {json("true"), json(1), json(false)}) {
    const json out = annotate_anomaly_payload({{"all_time", all_time}, {"findings", {{"severity", "error"}}}});
    EXPECT_FALSE(out.contains("scope_label")) << all_time.dump();
    EXPECT_FALSE(out.contains("summary_scope_hint"));
    EXPECT_TRUE(out.contains("severity_legend"));
    EXPECT_FALSE(out["findings"].contains("severity_zh"));  // an object, not an array
  }
}

TEST(SystemPrompts, ChosenByTypeWithTheirFixedHeadings) {
  EXPECT_TRUE(select_system_prompt("anomaly").starts_with("你是 KVR 差旅审计助手。"));
  EXPECT_NE(select_system_prompt("anomaly").find("\n## 🚨 审计摘要\n## 🔴 优先处理\n## 📋 分类汇总\n## ✅ 处理建议\n"),
            std::string_view::npos);
  EXPECT_TRUE(select_system_prompt("trip_distribution").starts_with("你是 KVR 行程分布分析助手。"));
  EXPECT_TRUE(select_system_prompt("trip_distribution").ends_with("禁止 `**： **`、`** 正文 **` 等畸形加粗）"));
  // Types without a prompt of their own, the empty one included, share the general prompt. A
  // timeline gets it here too; its hybrid prompt comes from a separate function.
  for (std::string_view type : {"statistics", "comparison", "timeline", ""}) {
    EXPECT_TRUE(select_system_prompt(type).starts_with("你是一个专业的差旅数据分析助手。")) << type;
    EXPECT_TRUE(select_system_prompt(type).ends_with("提高可读性"));
  }
  // The hybrid prompts are fixed texts of known size; the trip-review repair
  // relies on the headings they ask for.
  EXPECT_EQ(hybrid_system_prompt("timeline").size(), 4762u);
  // `begin` and `end` come from two separate calls, which forms a valid range only because both
  // calls view the same stored text.
  EXPECT_EQ(std::count(hybrid_system_prompt("timeline").begin(), hybrid_system_prompt("timeline").end(), '\n'), 58);
  EXPECT_EQ(hybrid_system_prompt("tickets").size(), 1020u);
  EXPECT_EQ(std::count(hybrid_system_prompt("tickets").begin(), hybrid_system_prompt("tickets").end(), '\n'), 19);
  EXPECT_NE(hybrid_system_prompt("timeline").find("\n📊 **概要信息**\n\n- 行程段数：3\n"), std::string_view::npos);
}

TEST(UserMessage, HeadingAndClosingFollowTheType) {
  // The home block brings its own closing blank line and is put in front of the question as it is;
  // an empty one adds nothing.
  const std::string home = "【用户背景】常住地（出发/返程基准）：杭州\n说明：x\n\n";
  // The line break inside the question is kept, and statistics gets the plain heading without the
  // note about JSON.
  EXPECT_EQ(build_user_message("statistics", "", "今年\n出差几次", "CTX"),
            "用户问题：今年\n出差几次\n\n查询结果：\nCTX\n\n请根据以上查询结果，生成详细的自然语言回答。");
  // Both special types announce their data as JSON that is the only source of facts, but each
  // closes with its own layout: four sections for the audit, three for the distribution.
  const std::string anomaly = build_user_message("anomaly", home, "审计", "CTX");
  EXPECT_TRUE(anomaly.starts_with(home + "用户问题：审计\n\n异常扫描结果（JSON，仅可引用其中事实）：\nCTX\n\n请严格按四节输出"));
  EXPECT_TRUE(anomaly.ends_with("明细勿展开，禁止编造。"));
  const std::string dist = build_user_message("trip_distribution", "", "分布", "CTX");
  EXPECT_TRUE(dist.starts_with("用户问题：分布\n\n查询结果（JSON，仅可引用其中事实）：\nCTX\n\n请严格按以下三节输出"));
  EXPECT_TRUE(dist.ends_with("数字须与 JSON 一致，禁止编造。"));
}

TEST(UserMessage, HybridPromptIsTheSameForBothTypes) {
  // The function takes no answer type, so tickets and timelines can differ only in the system
  // prompt and in the material passed here.
  const std::string p = build_hybrid_user_prompt("", "去过义乌吗", "【汇总】行程段数：1");
  EXPECT_TRUE(p.starts_with("用户问题：去过义乌吗\n\n查询结果：\n【汇总】行程段数：1\n\n请严格按系统示例的结构与标题撰写全文"));
  EXPECT_TRUE(p.ends_with("引言、概要、概览、洞察中的数字须互相一致。"));
  // The request to follow the 【汇总】 line comes as a separate paragraph after the layout rules, and
  // that line opens the material in this example.
  EXPECT_NE(p.find("字段堆砌。\n\n撰写前请以查询结果开头的「【汇总】」为准"), std::string::npos);
  EXPECT_TRUE(build_hybrid_user_prompt("HOME\n\n", "q", "m").starts_with("HOME\n\n用户问题：q"));
}

TEST(ChatMessages, HistorySitsBetweenSystemAndUser) {
  EXPECT_EQ(build_chat_messages("S", {}, "U"), (std::vector<llm_client::Message>{{"system", "S"}, {"user", "U"}}));
  // The history is copied in order without filtering: even a message with the role tool and an
  // empty text is passed on.
  const std::vector<conversation::ConversationMessage> history = {{"user", "a"}, {"assistant", "b"}, {"tool", ""}};
  EXPECT_EQ(build_chat_messages("S", history, "U"),
            (std::vector<llm_client::Message>{{"system", "S"}, {"user", "a"}, {"assistant", "b"}, {"tool", ""},
                                              {"user", "U"}}));
}

}  // namespace
}  // namespace kvr::ai::plan
