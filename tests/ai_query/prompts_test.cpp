/*
 * Pins the fixed prompt texts and the prompts, context items and fallback answer built from query
 * data. The tests call the builders directly on JSON made in place, with no database or model.
 * Context items are checked as label and content pairs, because their labels, cell escapes and row
 * limits are all part of the text the model reads.
 */
#include "ai/query/answer_prompt.h"
#include "ai/query/scene_prompts.h"
#include "ai/query/schema_description.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace kvr::ai::query {
namespace {

using Json = nlohmann::json;

// Counts the last line even though no newline follows it. The schema text ends with a newline, so
// its newlines are counted directly.
std::size_t lines(std::string_view s) { return std::count(s.begin(), s.end(), '\n') + 1; }

TEST(FixedPrompts, SizesAndShapes) {
  // Sizes are in bytes, and a Chinese character takes three in UTF-8. Any edit to a prompt text,
  // even one character, needs these numbers updated with it.
  const std::string_view schema = warehouse_schema_prompt();
  EXPECT_EQ(schema.size(), 8150u);
  EXPECT_EQ(std::count(schema.begin(), schema.end(), '\n'), 169);
  EXPECT_TRUE(schema.starts_with("\n## KVR 数据库表结构"));
  EXPECT_TRUE(schema.ends_with("明细查询使用 DWD 表\n"));

  EXPECT_EQ(lines(scene_core_rules()), 23u);
  EXPECT_EQ(scene_core_rules().size(), 1191u);
  const std::size_t expected_lines[] = {78, 82, 84, 81, 151};
  const std::size_t expected_bytes[] = {2550, 3639, 2509, 2586, 7189};
  for (int t = 0; t < 5; ++t) {
    EXPECT_EQ(lines(scene_type_text(t)), expected_lines[t]) << t;
    EXPECT_EQ(scene_type_text(t).size(), expected_bytes[t]) << t;
    EXPECT_FALSE(scene_type_text(t).ends_with("\n")) << t;
    EXPECT_EQ(scene_prompt_text(t), std::string(scene_core_rules()) + "\n\n" + std::string(scene_type_text(t)));
  }
  EXPECT_TRUE(scene_type_text(0).starts_with("你是一名专业的差旅助手。"));
  EXPECT_TRUE(scene_type_text(4).starts_with("你是 KVR（"));
  // An index past the last type gives an empty text, not an error.
  EXPECT_TRUE(scene_type_text(5).empty());
}

IntentResult intent(SceneTag scene, Slots slots = {}) {
  return IntentResult{scene, std::string(scene_name(scene)), 0.9f, std::move(slots), std::nullopt};
}

// The letter of a scene does not decide its prompt type: C1 is type 0 but C5 is type 4, and D2 and
// D3 differ too. The type is the index used for the scene texts.
TEST(AnswerPrompts, SceneSystemPrompt) {
  EXPECT_EQ(scene_prompt_type(SceneTag::C1), 0);
  EXPECT_EQ(scene_prompt_type(SceneTag::C5), 4);
  EXPECT_EQ(scene_prompt_type(SceneTag::A3), 4);
  EXPECT_EQ(scene_prompt_type(SceneTag::D3), 3);
  EXPECT_EQ(scene_prompt_type(SceneTag::B3), 2);
  EXPECT_EQ(scene_prompt_type(SceneTag::D2), 1);
  EXPECT_EQ(build_scene_system_prompt(intent(SceneTag::C1)),
            scene_prompt_text(0) + "\n\n当前查询场景：C1（出差单元详情）\n请根据以下结构化数据回答用户问题。");
}

TEST(AnswerPrompts, UserPrompt) {
  const std::vector<ContextItem> items = {{"summary", "{\"a\":1}"}};
  const std::string tail =
      "\n以下是检索到的结构化数据：\n\n[summary] {\"a\":1}\n\n用户问题：花了多少\n\n回答要求：\n1. 直接回答用户的问题\n";
  // A home line of only white space is left out, so the prompt starts with the scene.
  const std::string bare = build_answer_user_prompt("花了多少", items, intent(SceneTag::B2), " \n");
  EXPECT_TRUE(bare.starts_with("查询场景：B2（多票据统计查询）\n\n" + tail)) << bare;
  EXPECT_TRUE(bare.ends_with("6. 格式清晰，使用表格展示明细\n"));
  // The home text goes first, unchanged, and each filled slot adds one line under the scene.
  const std::string full = build_answer_user_prompt(
      "花了多少", items, intent(SceneTag::B2, {.time = "3月", .ticket_type = "hotel", .city = "上海"}), "HOME\n\n");
  EXPECT_TRUE(full.starts_with("HOME\n\n查询场景：B2（多票据统计查询）\n\n解析时间：3月\n票据类型：hotel\n城市：上海\n" + tail))
      << full;
}

// The pipe in the name would split a Markdown cell unless escaped. The day is i % 9 + 1, so it
// stays one digit: i = 8 gives 09 and i = 9 gives 01 again.
Json trip_unit(int i) {
  return Json{{"cluster_id", "c" + std::to_string(i)},
              {"cluster_name", "上海|出差"},
              {"start_date", "2025-01-0" + std::to_string(i % 9 + 1)},
              {"end_date", "2025-01-10"},
              {"city_name", "上海"},
              {"total_amount", 1200.5},
              {"total_tickets", 3}};
}

TEST(ContextItems, TripUnits) {
  Json data = Json::array();
  for (int i = 0; i < 25; ++i) data.push_back(trip_unit(i));
  // The table reads start_date only. With cluster_start_date alone the cell shows a dash, while a
  // null value is printed as null and a string keeps its JSON quotes.
  data[1].erase("start_date");
  data[1]["cluster_start_date"] = "2025-02-01";
  data[2]["total_tickets"] = "4";
  data[3]["total_amount"] = nullptr;
  const Json null_details;
  auto items = build_context_items({data, &null_details, 25, "Exact"});
  // One table plus one item for each of the 25 units: the limit of 20 rows cuts the table, not the
  // items.
  ASSERT_EQ(items.size(), 26u);
  EXPECT_EQ(items[0].label, "trip_clusters_table");
  const std::string& table = items[0].content;
  EXPECT_TRUE(table.starts_with("| 出差单元名称 | 开始日期 | 结束日期 | 涉及城市 | 总金额(元) | 票据数量 |\n"
                                "| --- | --- | --- | --- | --- | --- |\n"
                                "| 上海\\|出差 | 2025-01-01 | 2025-01-10 | 上海 | 1200.5 | 3 |\n"
                                "| 上海\\|出差 | - | 2025-01-10 | 上海 | 1200.5 | 3 |\n"
                                "| 上海\\|出差 | 2025-01-03 | 2025-01-10 | 上海 | 1200.5 | \"4\" |\n"
                                "| 上海\\|出差 | 2025-01-04 | 2025-01-10 | 上海 | null | 3 |\n"))
      << table;
  // Two header lines, twenty rows, a blank line and two note lines, each ending in a newline.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 + 20 + 1 + 1 + 1);
  EXPECT_TRUE(table.ends_with("| 3 |\n\n> 共 25 条出差单元，仅展示前20条\n> 回答「某日我在哪」时：仅引用上表日期区间**包含**该日的出差单元；列顺序勿改；勿在正文中重复自造此表。\n"))
      << table;
  EXPECT_EQ(items[1].label, "c0");
  EXPECT_EQ(items[1].content, trip_unit(0).dump());
  EXPECT_EQ(items[25].label, "c24");
}

TEST(ContextItems, PlainRowsSummaryAndDetails) {
  // A single trip unit among other rows brings no table, so five rows give five items. A label
  // comes from an id that is a string; the number 5, a null or a bare value falls back to item-
  // and the row's index.
  Json rows = Json::array({trip_unit(0), Json{{"ticket_record_id", "t1"}, {"x", 1}}, Json{{"cluster_id", 5}},
                           Json{{"ticket_record_id", nullptr}}, Json(3)});
  auto items = build_context_items({rows, nullptr, 5, "Exact"});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].label, "c0");
  EXPECT_EQ(items[1].label, "t1");
  EXPECT_EQ(items[1].content, R"({"ticket_record_id":"t1","x":1})");
  EXPECT_EQ(items[2].label, "item-2");
  EXPECT_EQ(items[3].label, "item-3");
  EXPECT_EQ(items[4].label, "item-4");
  EXPECT_EQ(items[4].content, "3");

  Json details = Json::array();
  for (int i = 0; i < 21; ++i)
    details.push_back(Json{{"amount", 10.5}, {"hotel", "A|B"}, {"note", i == 0 ? "两\n行" : ""}, {"created_at", "x"}});
  details[1]["late"] = 1;  // seen among the first ten: gets a column
  // Row 15 lies beyond the ten rows that decide the columns, so this key gets none.
  details[15]["later"] = 1;
  const Json summary = Json{{"total", 3}};
  // An object, unlike an array, becomes one item labelled summary, and the details follow as a
  // table.
  auto with_details = build_context_items({summary, &details, 21, "Aggregate"});
  ASSERT_EQ(with_details.size(), 2u);
  EXPECT_EQ(with_details[0].label, "summary");
  EXPECT_EQ(with_details[0].content, R"({"total":3})");
  EXPECT_EQ(with_details[1].label, "detail_summary");
  const std::string& t = with_details[1].content;
  // A newline in a cell becomes a space, and an empty or missing value a dash. The late column
  // comes last because it is first seen in the second row, and created_at is left out.
  EXPECT_TRUE(t.starts_with("| amount | hotel | note | late |\n| --- | --- | --- | --- |\n"
                            "| 10.5 | A\\|B | 两 行 | - |\n| 10.5 | A\\|B | - | 1 |\n"))
      << t;
  EXPECT_TRUE(t.ends_with("\n\n> 共 21 条记录，仅展示前20条")) << t;
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2 + 20 + 1);

  // Exactly twenty rows fit, so the note about shown rows must disappear.
  details.erase(20);
  auto twenty = build_context_items({summary, &details, 20, "Aggregate"});
  EXPECT_FALSE(twenty[1].content.ends_with("仅展示前20条"));

  // All three columns are ones the table leaves out. The detail item is still there, but its
  // content is empty.
  const Json dropped = Json::array({Json{{"deleted_at", 1}, {"ocr_content", "x"}, {"ticket_embeddings", 2}}});
  auto empty_table = build_context_items({Json::array(), &dropped, 1, "Exact"});
  ASSERT_EQ(empty_table.size(), 1u);
  EXPECT_EQ(empty_table[0].label, "detail_summary");
  EXPECT_EQ(empty_table[0].content, "");
  const Json none = Json::array();
  // A bare string as data gives no item, although a bare value inside an array does.
  EXPECT_TRUE(build_context_items({Json("text"), &none, 0, "Exact"}).empty());
}

TEST(FallbackAnswer, ShowsTheData) {
  // nlohmann objects keep their keys sorted, so "a" is printed before "b" whatever the order here.
  // The record count in the text is the 2 passed in, not counted from this data.
  const Json data = Json{{"b", 1}, {"a", Json::array({1.5})}};
  EXPECT_EQ(build_fallback_answer({data, nullptr, 2, "Aggregate"}),
            "⚠️ 由于服务暂时不可用，以下是基于票据数据的检索结果：\n\n检索类型：Aggregate\n记录数量：2\n\n数据预览：\n```json\n"
            "{\n  \"a\": [\n    1.5\n  ],\n  \"b\": 1\n}\n```\n\n"
            "💡 提示：当前AI服务暂时不可用，以上为票据数据的直接展示。请稍后再试以获取AI分析结果。");
}

}  // namespace
}  // namespace kvr::ai::query
