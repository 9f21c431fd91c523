/*
 * Checks how a question gets its scene, slots and confidence, first from fixed rules and then from
 * a model's JSON reply. The slot extractors are tested alone and again through classify_by_rules,
 * which combines their results and adds a clarifying question when confidence is low. The reply
 * reader shares that vocabulary: it falls back to the rule slots when the reply has none, and asks
 * the same clarifying questions. The last test pins the places where the schema text is joined
 * into the system prompt.
 */
#include "ai/query/intent_prompt.h"
#include "ai/query/router.h"
#include "ai/query/time_range.h"

#include <gtest/gtest.h>

#include <string>

namespace kvr::ai::query {
namespace {

using Opt = std::optional<std::string>;

// Order matters because several patterns fit the same text: 昨天下午 must be tried before 昨天, and
// 2024年3月 before 2024年, or the slot would lose its tail. The input is already lowercased, yet
// quarters come back with a capital Q. A lone q5 is refused while q5到q6 is accepted, so the pair
// form does not check the quarter number.
TEST(TimeSlot, OrderedPatterns) {
  struct Case {
    const char* lowered;
    Opt expected;
  };
  for (const auto& c : std::initializer_list<Case>{{"2024-01-01 至 2024-01-31的酒店", "2024-01-01 至 2024-01-31"},
                                                   {"2024-03-05", std::nullopt},
                                                   {"上个月5号去了哪", "上个月5号"},
                                                   {"昨天下午的打车", "昨天下午"},
                                                   {"昨天的打车", "昨天"},
                                                   {"q1和q2的对比", "Q1和Q2"},
                                                   {"q1到q2", "Q1到Q2"},
                                                   {"q5到q6", "Q5到Q6"},
                                                   {"q3花了多少", "Q3"},
                                                   {"q5", std::nullopt},
                                                   {"今年一季度", "今年一季度"},
                                                   {"今年", "今年"},
                                                   {"这个月", "这个月"},
                                                   {"2024年3月", "2024年3月"},
                                                   {"2024年", "2024年"},
                                                   {"3月份", "3月"},
                                                   {"4月15日", "4月15日"},
                                                   {"去年3月", "去年3月"},
                                                   {"1月到3月", "1月到3月"},
                                                   {"第二季度", "第二季度"},
                                                   {"上季度", "上季度"},
                                                   {"最近3个月", "最近3个月"},
                                                   {"近7天", "近7天"},
                                                   {"上周的打车", "上周"},
                                                   {"帮我看看", std::nullopt}})
    EXPECT_EQ(extract_time_slot(c.lowered), c.expected) << c.lowered;
}

struct RuleCase {
  const char* query;
  SceneTag scene;
  float confidence;
  Slots slots;
  Opt clarification;
};

TEST(RuleRouter, WorkedQuestions) {
  // The first row shows how confidence is built up: 0.8 plus two steps of 0.05, with two slots
  // filled (time and ticket_type), gives 0.9. In this table the rows at 0.5 and 0.55 carry a
  // clarifying question and those from 0.75 up have none. Slots not named in a row are left empty.
  const std::initializer_list<RuleCase> cases = {
      {"列出3月份的所有票据", SceneTag::B1, 0.8f + 0.05f * 2, {.time = "3月", .ticket_type = "ticket"}, std::nullopt},
      {"4月份去上海的出差行程", SceneTag::C1, 1.0f, {.time = "4月", .city = "上海"}, std::nullopt},
      {"这张发票多少钱", SceneTag::A2, 0.85f + 0.05f * 2, {.ticket_type = "invoice", .dimension = "总计"}, std::nullopt},
      {"有没有问题", SceneTag::B4, 0.8f, {}, std::nullopt},
      {"帮我看看", SceneTag::D1, 0.5f, {}, "请问您想查询哪个时间段的数据？"},
      {"我在哪", SceneTag::D1, 0.5f, {}, "请问您想查询哪个时间段的数据？"},
      {"上个月5号我在哪里", SceneTag::C1, 1.0f, {.time = "上个月5号"}, std::nullopt},
      {"Trip summary", SceneTag::C1, 0.8f, {}, std::nullopt},
      {"今年出差了几次", SceneTag::C2, 1.0f, {.time = "今年", .dimension = "次数"}, std::nullopt},
      {"怎么优化出差", SceneTag::C5, 0.8f, {.dimension = "优化"}, std::nullopt},
      {"全年差旅有没有异常报销", SceneTag::D3, 0.85f, {.dimension = "异常"}, std::nullopt},
      {"今年差旅趋势", SceneTag::D2, 0.85f, {.time = "今年"}, std::nullopt},
      {"上周的酒店发票", SceneTag::B2, 0.95f, {.time = "上周", .ticket_type = "hotel_invoice"}, std::nullopt},
      {"上个月5号的", SceneTag::B1, 0.8f, {.time = "上个月5号"}, std::nullopt},
      {"上周", SceneTag::B1, 0.75f, {.time = "上周"}, std::nullopt},
      {"超过500元的", SceneTag::D1, 0.55f, {.amount = ">:500"}, "请问您想查询哪个时间段的数据？"},
  };
  for (const auto& c : cases) {
    const IntentResult r = classify_by_rules(c.query);
    EXPECT_EQ(r.scene, c.scene) << c.query;
    EXPECT_EQ(r.scene_name, scene_name(c.scene)) << c.query;
    EXPECT_FLOAT_EQ(r.confidence, c.confidence) << c.query;
    // Compares the whole slot set, so a slot the row does not list must stay empty; the JSON text
    // is there to make a mismatch readable.
    EXPECT_EQ(r.slots, c.slots) << c.query << " " << slots_json(r.slots);
    EXPECT_EQ(r.clarification, c.clarification) << c.query;
  }
  // 0.8f plus 0.1f lands one step above the float nearest 0.9. EXPECT_FLOAT_EQ tolerates a few
  // such steps, so this text check is what pins the exact sum and how it is printed.
  EXPECT_EQ(float_text(classify_by_rules("列出3月份的所有票据").confidence), "0.90000004");
}

TEST(RuleRouter, SlotExtractors) {
  EXPECT_EQ(extract_ticket_type_slot("飞机票"), "flight");
  EXPECT_EQ(extract_ticket_type_slot("住宿费"), "hotel");
  EXPECT_EQ(extract_ticket_type_slot("路桥费"), "toll");
  // The text also contains 发票, which gives "invoice" in the rule table above; the more specific
  // kind has to win.
  EXPECT_EQ(extract_ticket_type_slot("餐饮发票"), "dining");
  EXPECT_EQ(extract_ticket_type_slot("你好"), std::nullopt);
  // Amount slots are an operator, an ASCII colon and the number, the same form that the slot
  // filling later splits. The number must be written in digits: 一千元 yields nothing.
  EXPECT_EQ(extract_amount_slot("100元以上的发票"), ">=:100");
  EXPECT_EQ(extract_amount_slot("大约200元左右"), "~:200");
  EXPECT_EQ(extract_amount_slot("少于1000元"), "<:1000");
  EXPECT_EQ(extract_amount_slot("一千元"), std::nullopt);
  EXPECT_EQ(extract_dimension_slot("住了几晚"), "晚数");
  EXPECT_EQ(extract_dimension_slot("总共花了多少"), "总计");
  EXPECT_EQ(extract_dimension_slot("齐全吗"), "完整性");
}

TEST(RuleRouter, ClarificationTexts) {
  const Slots none;
  const Slots city{.city = "上海"};
  const Slots time{.time = "3月"};
  EXPECT_EQ(clarification_question(SceneTag::C3, none), "请问您想查询哪次出差？可以告诉我时间或目的地。");
  // The question depends on what is already known: with a city but no time, the trip scene asks
  // just for the month or quarter.
  EXPECT_EQ(clarification_question(SceneTag::C1, city), "请问是哪个月或哪个季度的出差？");
  EXPECT_EQ(clarification_question(SceneTag::C5, time), "能否再具体描述一下您的查询需求？");
  EXPECT_EQ(clarification_question(SceneTag::D2, none), "请问您想查询哪个时间段的数据？");
  EXPECT_EQ(clarification_question(SceneTag::B1, time), "请问您想查看哪种类型的票据？");
  EXPECT_EQ(clarification_question(SceneTag::B2, time), "能否再具体描述一下您的查询需求？");
  EXPECT_EQ(clarification_question(SceneTag::A3, time), "我没有完全理解您的意思，能否再说得详细一些？");
}

TEST(RuleRouter, DestinationPlace) {
  EXPECT_EQ(extract_destination_place("去上海是哪天"), "上海");
  // The place is whatever stands between 去 and the stop word 是, with no lookup in a list of
  // cities, so 出差 stays attached.
  EXPECT_EQ(extract_destination_place("去上海出差是哪天"), "上海出差");
  EXPECT_EQ(extract_destination_place("上次去的酒店"), "的酒店");
  EXPECT_EQ(extract_destination_place("去有没有"), std::nullopt);
  EXPECT_EQ(extract_destination_place("到杭州吗"), "杭州");
  EXPECT_EQ(extract_destination_place("最近一次去成都，住哪"), "成都");
  EXPECT_EQ(extract_destination_place("你好"), std::nullopt);
}

TEST(ModelIntentReply, ReadsAndRejects) {
  // Text ahead of the JSON object is skipped and the scene tag is matched regardless of case.
  auto r = read_model_intent_reply(R"(好的 {"scene_tag": "b2", "confidence": 0.9})", "列出3月份的票据");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scene, SceneTag::B2);
  EXPECT_EQ(r->scene_name, "多票据统计查询");
  EXPECT_FLOAT_EQ(r->confidence, 0.9f);
  EXPECT_EQ(r->slots.time, "3月");  // slots from the rules when the reply has none
  EXPECT_EQ(r->slots.ticket_type, "ticket");

  // An empty slots object counts as given, so the rules do not step in, although 3月 in the
  // question would have filled the time slot. That fallback is for a reply without the key.
  auto empty_slots = read_model_intent_reply(R"({"scene_tag":"C1","confidence":1,"slots":{}})", "3月");
  ASSERT_TRUE(empty_slots);
  EXPECT_EQ(empty_slots->slots, Slots{});
  EXPECT_FLOAT_EQ(empty_slots->confidence, 1.0f);

  auto over = read_model_intent_reply(R"({"scene_tag":"D1","confidence":1.5,"slots":null,"reasoning":null})", "");
  ASSERT_TRUE(over);
  // The confidence is passed on as the model gave it, not clamped to 1; null slots and null
  // reasoning are accepted too.
  EXPECT_FLOAT_EQ(over->confidence, 1.5f);

  // At 0.6 the reader adds a question itself, chosen from the reply's scene and slots: C1 with a
  // city and no time asks for the period.
  auto low = read_model_intent_reply(R"({"scene_tag":"C1","confidence":0.6,"slots":{"city":"上海"}})", "");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->clarification, "请问是哪个月或哪个季度的出差？");

  // The JSON is valid here, so the failure belongs to the tag. Case is forgiven but a leading
  // space is not, and E1 names no scene.
  for (const char* bad : {R"({"scene_tag": " B2", "confidence": 0.9})", R"({"scene_tag": "E1", "confidence": 0.9})"}) {
    auto e = read_model_intent_reply(bad, "");
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().starts_with("未知的场景标签: ")) << e.error();
  }
  // These fail as JSON or by shape, under one common prefix: two objects in a row, braces in the
  // wrong order, a confidence in quotes, a numeric slot value, a numeric reasoning, a missing
  // scene tag, and a repeated key inside slots.
  for (const char* bad : {R"({"scene_tag":"B2","confidence":0.9} {"scene_tag":"B1","confidence":0.9})",
                          "} 没有 {", R"({"scene_tag":"B2","confidence":"0.9"})",
                          R"({"scene_tag":"B2","confidence":0.9,"slots":{"amount":500}})",
                          R"({"scene_tag":"B2","confidence":0.9,"reasoning":5})", R"({"confidence":0.9})",
                          R"({"scene_tag":"B2","confidence":0.9,"slots":{"time":"a","time":"b"}})"}) {
    auto e = read_model_intent_reply(bad, "");
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().starts_with("JSON解析失败: ")) << e.error();
  }
}

TEST(IntentPrompt, SchemaSitsBetweenHeadingAndSlotRules) {
  const std::string& p = intent_system_prompt();
  EXPECT_TRUE(p.starts_with("你是KVR系统的意图识别助手。"));
  // Searching across the joins, blank lines included, catches a schema text that gains or loses a
  // newline at either end.
  EXPECT_NE(p.find("## 数据库表结构\n\n## KVR 数据库表结构（仅包含 DWD 明细层和 DWS 汇总层表）\n"), std::string::npos);
  EXPECT_NE(p.find("统计查询优先使用 DWS 表，明细查询使用 DWD 表\n\n\n## 槽位提取规则\n"), std::string::npos);
  EXPECT_NE(p.find(R"({"scene_tag": "B2", "confidence": 0.9, "slots": {"time": "3月份", "ticket_type": "酒店发票"}})"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("4. 置信度要根据匹配的准确性给出，规则匹配越明确置信度越高\n"));
}

}  // namespace
}  // namespace kvr::ai::query
