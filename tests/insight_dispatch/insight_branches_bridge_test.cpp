// Every branch of an insight question as the page drives it (plan with a
// template, model or hybrid answer; retrieval hand-over; clarification):
// both insight commands over the loopback bridge, on a warehouse filled by the real
// refresh and clustered by the real clustering, with the model fake. The
// answers are compared as whole JSON objects (only "query_time_ms", a
// measured time, is checked for its kind and then set aside).
#include "ai/query/rewriter.h"
#include "lib/test_support.h"
#include "support/ai_question_database.h"
#include "support/bridge_shell_fixture.h"
#include "support/llm_fake.h"
#include "support/plan_warehouse_seed.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kvr::test {
namespace {

using nlohmann::json;

class InsightBranchesOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = AiQuestionDatabase::open(fake_);
    ASSERT_TRUE(db) << db.error();
    question_db_ = std::move(*db);
    manager_ = question_db_->manager();
    {
      auto g = manager_->connection().lock();
      auto seeded = seed_clustered_plan_warehouse(*g);
      ASSERT_TRUE(seeded) << seeded.error();
    }
    using namespace std::chrono;
    util::Clock::set(sys_days{year{2024} / month{3} / day{31}} + hours(12));
    auto b = BridgeShell::start(tmp_.path());
    ASSERT_TRUE(b) << b.error();
    bridge_ = std::move(*b);
    ASSERT_TRUE(bridge_->record_events());
  }
  void TearDown() override {
    bridge_.reset();
    question_db_.reset();
    util::Clock::set(std::nullopt);
  }

  // Asks over the bridge; the answer object with its measured time removed.
  json ask(const std::string& command, const std::string& question, json history = json::array()) {
    const json args = {{"query", question}, {"conversationHistory", std::move(history)}, {"lastQueryPlan", nullptr}};
    const auto reply = bridge_->invoke(command, args.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    json answer = json::parse(reply.body, nullptr, false);
    if (!answer.is_object()) {
      ADD_FAILURE() << reply.body;
      return answer;
    }
    EXPECT_TRUE(answer["query_time_ms"].is_number_unsigned()) << reply.body;
    answer.erase("query_time_ms");
    return answer;
  }
  // The events so far, with "query_time_ms" of the done payloads set aside
  // and phase numbers checked to rise.
  std::vector<BridgeShell::Event> page_events() {
    auto events = bridge_->events();
    std::uint64_t last_seq = 0;
    for (auto& [name, payload] : events) {
      if (name == "rag-stream-done") {
        EXPECT_TRUE(payload["query_time_ms"].is_number_unsigned()) << payload.dump();
        payload.erase("query_time_ms");
      }
      if (name == "ai-insight-phase") {
        EXPECT_GT(payload["seq"].get<std::uint64_t>(), last_seq) << payload.dump();
        last_seq = payload["seq"].get<std::uint64_t>();
        payload.erase("seq");
      }
    }
    return events;
  }
  static BridgeShell::Event phase(const char* name, const char* path = "plan") {
    return {"ai-insight-phase", json{{"path", path}, {"phase", name}}};
  }
  static BridgeShell::Event chunk(const std::string& text) { return {"rag-stream-chunk", json(text)}; }
  static BridgeShell::Event done(json sources = json::array()) { return {"rag-stream-done", json{{"sources", std::move(sources)}}}; }

  TempDir tmp_;
  EnvOverride xdg_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  std::shared_ptr<db::DatabaseManager> manager_;
  LlmFake fake_;
  std::unique_ptr<AiQuestionDatabase> question_db_;
  std::unique_ptr<BridgeShell> bridge_;
};

// The plan branch with the model: without streaming the template answer is
// the reply and nothing is sent; streamed, the phases come in order, the
// model's pieces follow, then one done, and the reply's "content" is empty.
// Both write the intent log and hand back the plan for the next question.
TEST_F(InsightBranchesOverTheBridge, PlannedStatisticsAnswerFromTheTemplateOrTheModel) {
  const std::string question = "3月份出差花了多少";
  json one_reply = ask("ai_insight_query", question);
  EXPECT_EQ(one_reply["type"], "statistics") << one_reply.dump();
  EXPECT_GT(one_reply["stats"]["total_tickets"].get<double>(), 0) << one_reply.dump();
  EXPECT_FALSE(one_reply["content"].get<std::string>().empty());
  EXPECT_EQ(one_reply["query_plan"]["intent"], "aggregate");
  EXPECT_EQ(fake_.request_count(), 0u) << "no model call without streaming";

  fake_.set_default_chat_content("三月共出差一次。");
  json streamed = ask("ai_insight_query_stream", question);
  EXPECT_EQ(streamed["content"], "");
  one_reply.erase("content");
  streamed.erase("content");
  EXPECT_EQ(streamed, one_reply);

  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done"));
  std::string pieces;
  std::vector<BridgeShell::Event> framing;
  for (const auto& e : page_events())
    if (e.first == "rag-stream-chunk")
      pieces += e.second.get<std::string>();
    else
      framing.push_back(e);
  EXPECT_EQ(pieces, "三月共出差一次。");
  EXPECT_EQ(framing, (std::vector<BridgeShell::Event>{phase("preparing"), phase("understanding"), phase("querying"),
                                                       phase("generating"), done()}));
  auto g = manager_->connection().lock();
  EXPECT_EQ(g->query_int64("SELECT COUNT(*) FROM intent_query_log")->value_or(-1), 2);
}

// The plan branch's template-only route: a hotel compliance question is
// answered by its template without the model, and the template goes to the
// page in one piece whether or not the command streams; both commands
// return the same answer.
TEST_F(InsightBranchesOverTheBridge, HotelComplianceIsSentAsTheTemplateInOnePiece) {
  const std::string question = "哪些发票没有水单";
  const json one_reply = ask("ai_insight_query", question);
  EXPECT_EQ(one_reply["type"], "tickets");
  // Two hotel invoices scanned; inv-2 belongs to no stay, so it has no folio.
  EXPECT_EQ(one_reply["content"],
            "已扫描 **2** 张酒店发票，其中 **1** 张未找到关联水单（合计 ¥300.00）。\n\n📊 **概要信息**\n\n"
            "- 酒店发票总数：2 张\n- 缺少水单：1 张\n- 缺少水单金额合计：¥300.00\n\n### 缺少水单的酒店发票\n\n"
            "1. **hi-2** | - | 入住 2024-03-11 · 离店 2024-03-11 | ¥300.00 | 发票号 -\n\n💡 **洞察**\n\n"
            "以上 1 张发票需向酒店索取水单后再提交报销；已关联水单的 1 张无需重复处理。\n\n🏨 **缺少水单的酒店发票明细**\n\n"
            "| 序号 | 酒店 | 城市 | 入住 | 离店 | 金额 | 发票号 |\n|------|------|------|------|------|------|--------|\n"
            "| 1 | hi-2 | - | 2024-03-11 | 2024-03-11 | ¥300.00 | - |")
      << one_reply["content"].get<std::string>();
  EXPECT_EQ(one_reply["structured"]["compliance_check"], "hotel_no_folio");
  const json streamed = ask("ai_insight_query_stream", question);
  EXPECT_EQ(streamed, one_reply);
  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done", 2));
  const BridgeShell::Event piece = chunk(one_reply["content"]);
  EXPECT_EQ(page_events(), (std::vector<BridgeShell::Event>{piece, done(), phase("preparing"), phase("understanding"),
                                                             phase("querying"), phase("generating"), piece, done()}));
  EXPECT_EQ(fake_.request_count(), 0u);
}

// The clarification branch: the alignment finds no trip activity for the
// place, so no plan runs. The one-reply command only returns the answer; the
// streamed one also sends it as one chunk and one done with empty sources.
TEST_F(InsightBranchesOverTheBridge, ClarificationIsTheAnswerAndTheStreamedOneChunk) {
  const std::string question = "上次去拉萨是什么时候";
  const std::string text = "在已同步的出差活动数据中，未找到与「拉萨」相关的到达地或城市。请换个关键词，或确认统计/ETL 已写入行程活动。";
  const json expected = {
      {"candidates", json::array()},
      {"content", text},
      {"interpretation",
       {{"metrics_used", json::array()},
        {"summary_line", text},
        {"time_range_effective", {{"end_date", ""}, {"start_date", ""}, {"time_role", "unspecified"}}}}},
      {"provenance",
       {{"entity_followup_used", false},
        {"metric_ids", json::array()},
        {"nl2sql_call_count", 0},
        {"plan_version", "1.0"},
        {"row_counts", json::object()},
        {"sql_fingerprint", nullptr}}},
      {"query", question},
      {"structured", {{"hints", json::array()}}},
      {"type", "clarification"}};
  EXPECT_EQ(ask("ai_insight_query", question), expected);
  EXPECT_EQ(ask("ai_insight_query_stream", question), expected);
  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done"));
  // Only the streamed question sent anything, and no phase after "understanding".
  EXPECT_EQ(page_events(), (std::vector<BridgeShell::Event>{phase("preparing"), phase("understanding"), chunk(text), done()}));
  EXPECT_EQ(fake_.request_count(), 0u);
  auto g = manager_->connection().lock();
  EXPECT_EQ(g->query_int64("SELECT COUNT(*) FROM intent_query_log")->value_or(-1), 0);
}

// The retrieval hand-over: a definition question goes to the retrieval flow,
// whose answer becomes the five-key "rag" answer. That flow streams its
// answer in both commands; the streamed one adds "searching" on path "rag".
TEST_F(InsightBranchesOverTheBridge, RetrievalHandOverAnswersWithTheRetrievalText) {
  const std::string question = "差旅政策是什么";
  const std::string text = "请问您想查询哪个时间段的数据？";  // the retrieval flow asks for a period
  const json expected = {{"content", text}, {"query", question}, {"sources", json::array()}, {"type", "rag"}};
  EXPECT_EQ(ask("ai_insight_query", question), expected);
  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done"));
  EXPECT_EQ(ask("ai_insight_query_stream", question), expected);
  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done", 2));
  EXPECT_EQ(page_events(), (std::vector<BridgeShell::Event>{chunk(text), done(), phase("preparing"), phase("understanding"),
                                                             phase("searching", "rag"), chunk(text), done()}));
}

// A follow-up that the insight flow hands to retrieval was rewritten by the
// alignment already; retrieval does not ask the model to rewrite it again.
TEST_F(InsightBranchesOverTheBridge, AFollowUpHandedToRetrievalIsRewrittenOnce) {
  const std::string question = "差旅政策是什么";
  fake_.set_chat_handler([question](const LlmFake::Request& r) {
    const auto& messages = r.json["messages"];
    if (messages.size() >= 2 && messages[0]["content"] == std::string(ai::query::rewrite_system_prompt()))
      return LlmFake::Reply::json(LlmFake::chat_completion_body(question));
    if (r.stream()) return LlmFake::Reply::stream({LlmFake::stream_body({"回答"})});
    return LlmFake::Reply::json(LlmFake::chat_completion_body("回答"));
  });
  const json history = json::array({{{"role", "user"}, {"content", "帮我看看"}},
                                     {{"role", "assistant"}, {"content", "好的"}}});
  const json answer = ask("ai_insight_query_stream", question, history);
  EXPECT_EQ(answer["type"], "rag") << answer.dump();
  std::size_t rewrites = 0;
  for (const auto& r : fake_.requests())
    if (r.is_chat() && r.json["messages"][0]["content"] == std::string(ai::query::rewrite_system_prompt())) ++rewrites;
  EXPECT_EQ(rewrites, 1u);
}

// The hybrid branch of a ticket list: without streaming the template answer
// is the answer; streamed, the model writes the narrative (sent piece by
// piece) and the template's detail table is attached after it. Everything
// but "content" is the same in both answers.
TEST_F(InsightBranchesOverTheBridge, TicketListNarrativeFromTheModelWithTheTemplateTable) {
  const std::string question = "列出2024年3月的票据";
  const std::string table =
      "🧾 **票据明细**\n\n"
      "| 序号 | 类型 | 日期 | 金额 | 出发地 | 目的地 | 航班/车次/酒店 |\n"
      "|------|------|------|------|--------|--------|----------------|\n"
      "| 1 | ✈️ 机票 | 2024-03-02 | ¥900.00 | 上海 | 北京 | - |\n"
      "| 2 | ✈️ 机票 | 2024-03-10 | ¥700.00 | 北京 | 杭州 | - |\n"
      "| 3 | 🍽️ 餐饮 | 2024-03-11 | ¥60.50 | - | - | - |\n"
      "| 4 | 🚗 网约车 | 2024-03-11 | ¥40.00 | - | - | - |\n"
      "| 5 | 🏨 酒店住宿 | 2024-03-11 | ¥300.00 | - | - | - |\n"
      "| 6 | ✈️ 机票 | 2024-03-12 | ¥650.00 | 杭州 | 北京 | - |";
  const std::string template_content =
      "查询期间共找到 6 张票据，总金额为 ¥2650.50。\n\n📊 **概要信息**\n\n- 票据总数：6 张\n- 票据总金额：¥2650.50\n"
      "- 类型分布：\n  - 机票：3 张\n  - 餐饮：1 张\n  - 网约车：1 张\n  - 酒店：1 张\n\n💡 **洞察**\n\n"
      "平均每张票据金额约 ¥441.75。机票 是数量最多的票据类型。建议定期整理票据，关注大额票据的合规性。\n\n" + table;

  json one_reply = ask("ai_insight_query", question);
  EXPECT_EQ(one_reply["type"], "tickets");
  EXPECT_EQ(one_reply["content"], template_content);
  EXPECT_EQ(one_reply["structured"]["total_count"], 6);
  EXPECT_EQ(fake_.request_count(), 0u) << "no model call without streaming";

  fake_.set_default_chat_content("  三月共有六张票据，机票最多。\n");
  json streamed = ask("ai_insight_query_stream", question);
  EXPECT_EQ(streamed["content"], "三月共有六张票据，机票最多。\n\n" + table);
  one_reply.erase("content");
  streamed.erase("content");
  EXPECT_EQ(streamed, one_reply);

  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done"));
  const auto events = page_events();
  std::string pieces;
  std::vector<BridgeShell::Event> framing;
  for (const auto& e : events)
    if (e.first == "rag-stream-chunk")
      pieces += e.second.get<std::string>();
    else
      framing.push_back(e);
  EXPECT_EQ(pieces, "  三月共有六张票据，机票最多。\n") << "the model's raw text reaches the page";
  EXPECT_EQ(framing, (std::vector<BridgeShell::Event>{phase("preparing"), phase("understanding"), phase("querying"),
                                                       phase("generating"), done()}));
  // The model saw the ticket material, not the template's table.
  ASSERT_EQ(fake_.request_count(), 1u);
  const std::string user = fake_.requests()[0].json["messages"].back()["content"];
  EXPECT_NE(user.find("票据总数：6 张"), std::string::npos) << user;
  EXPECT_EQ(user.find("| 序号 |"), std::string::npos) << user;
}

// The hybrid branch of a trip review: the model's summary figures are
// replaced by the exact ones (its nights line goes with them), its trip
// lines get their weekdays and a paragraph each, and the trip detail tables
// follow.
TEST_F(InsightBranchesOverTheBridge, TripReviewNarrativeIsFinalisedAndGetsTheDetailTables) {
  const std::string question = "行程回顾：2024-03-01 至 2024-03-31";
  fake_.set_default_chat_content(
      "在2024年3月期间，您共完成了2段出差行程。\n\n📊 **概要信息**\n\n- 行程段数：9\n- 票据张数：99\n- 总金额：¥1.00\n"
      "- 累计住宿：4 晚\n\n🗺️ **行程概览**\n\n行程1：2024-02-27 ~ 2024-03-02，目的地上海\n"
      "行程2：2024-03-10 ~ 2024-03-12，目的地杭州\n\n💡 **行程洞察**\n\n两段行程都乘飞机往返。");
  json streamed = ask("ai_insight_query_stream", question);
  EXPECT_EQ(streamed["type"], "timeline");
  const std::string tables =
      "📑 **行程明细**\n\n"
      "**行程1：**2024-02-27（周二） ~ 2024-03-02（周六），目的地：上海；住宿：上海和平饭店（4晚）\n\n"
      "| 类型 | 出发地点 | 出发日期 | 出发时间 | 到达地点 | 到达日期 | 到达时间 | 备注 | 金额 |\n"
      "|------|----------|----------|----------|----------|----------|----------|------|------|\n"
      "| 航班 | 北京 | 2024-02-27 | - | 上海 | 2024-02-27 | - | - | 1000.00 |\n"
      "| 航班 | 上海 | 2024-03-02 | - | 北京 | 2024-03-02 | - | - | 900.00 |\n\n"
      "**行程2：**2024-03-10（周日） ~ 2024-03-12（周二），目的地：杭州\n\n"
      "| 类型 | 出发地点 | 出发日期 | 出发时间 | 到达地点 | 到达日期 | 到达时间 | 备注 | 金额 |\n"
      "|------|----------|----------|----------|----------|----------|----------|------|------|\n"
      "| 航班 | 北京 | 2024-03-10 | - | 杭州 | 2024-03-10 | - | - | 700.00 |\n"
      "| 航班 | 杭州 | 2024-03-12 | - | 北京 | 2024-03-12 | - | - | 650.00 |";
  EXPECT_EQ(streamed["content"],
            "在2024年3月期间，您共完成了2段出差行程。\n\n📊 **概要信息**\n\n- 行程段数：2\n- 票据张数：6\n- 总金额：¥4,410.50\n\n"
            "🗺️ **行程概览**\n\n行程1：2024-02-27（周二） ~ 2024-03-02（周六），目的地上海\n\n"
            "行程2：2024-03-10（周日） ~ 2024-03-12（周二），目的地杭州\n\n💡 **行程洞察**\n\n两段行程都乘飞机往返。\n\n" +
                tables)
      << streamed["content"].get<std::string>();
  EXPECT_EQ(streamed["clusters"].size(), 2u);
  ASSERT_TRUE(bridge_->wait_for_event("rag-stream-done"));
}
}  // namespace
}  // namespace kvr::test
