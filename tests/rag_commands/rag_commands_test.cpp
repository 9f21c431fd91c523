// The two question commands driven through the dispatcher as the bridge
// does, against the model fake on a seeded database.
#include "ai/query/rewriter.h"
#include "ai/rag_engine/context_text.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "rag_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace kvr::test {
namespace {

constexpr const char* kTrainQuestion = "2024年3月这张火车票的金额是多少";

class QuestionCommands : public RagCommandsTest {
 protected:
  // Rewrites keep the question; every other chat request gets `pieces`
  // (streamed one piece a line, or joined in one reply).
  void answer_with(std::vector<std::string> pieces, int status = 200) {
    fake_.set_chat_handler([pieces, status](const LlmFake::Request& r) {
      const auto& messages = r.json["messages"];
      if (messages.size() >= 2 && messages[0]["content"] == std::string(ai::query::rewrite_system_prompt())) {
        return LlmFake::Reply::json(LlmFake::chat_completion_body(kTrainQuestion));
      }
      if (status != 200) return LlmFake::Reply::text("down", status);
      if (r.stream()) return LlmFake::Reply::stream({LlmFake::stream_body(pieces)});
      std::string all;
      for (const auto& p : pieces) all += p;
      return LlmFake::Reply::json(LlmFake::chat_completion_body(all));
    });
  }
  // The answering requests (rewrites left out).
  std::vector<LlmFake::Request> answer_requests() const {
    std::vector<LlmFake::Request> out;
    for (auto& r : fake_.requests())
      if (r.is_chat() && r.json["messages"][0]["content"] != std::string(ai::query::rewrite_system_prompt()))
        out.push_back(r);
    return out;
  }
};

TEST_F(QuestionCommands, StreamedAnswerArrivesAsChunksThenOneDone) {
  seed_tickets();
  answer_with({"三月", "共两张", "火车票"});
  const auto reply = call("rag_query_stream", request(kTrainQuestion));
  ASSERT_TRUE(reply) << reply.error();
  // Keys in the reply's own order.
  EXPECT_EQ(reply->dump().rfind(R"({"answer":"三月共两张火车票","sources":[],"query_time_ms":)", 0), 0u) << reply->dump();
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "understanding", "searching", "generating"}));
  EXPECT_EQ(chunks(), (std::vector<std::string>{"三月", "共两张", "火车票"}));
  const auto done = events("rag-stream-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"sources", nlohmann::json::array()}, {"query_time_ms", (*reply)["query_time_ms"]}}));
  // The last event is the done event.
  EXPECT_EQ(app_->events().back().first, "rag-stream-done");

  const auto sent = answer_requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].json["messages"].size(), 2u);
  const std::string user = sent[0].json["messages"][1]["content"];
  EXPECT_NE(user.find("G101"), std::string::npos);
  EXPECT_NE(user.find("G102"), std::string::npos);
  EXPECT_EQ(text("SELECT query_text || '|' || scene_tag || '|' || response_text FROM intent_query_log"),
            std::string(kTrainQuestion) + "|A2|三月共两张火车票");
  EXPECT_NE(log_text().find(fmt::format("[命令] RAG 流式查询完成: time_ms={}", (*reply)["query_time_ms"].get<int>())),
            std::string::npos);
}

// The cancel closes the question for the page at once, with one done event
// in the success form, and nothing of the question follows; the intent log
// keeps the text the page was shown.
TEST_F(QuestionCommands, CancelClosesTheQuestionWithOneDoneAndSendsNothingMore) {
  seed_tickets();
  // A cancel while nothing streams does not reach a later question.
  ASSERT_EQ(call_text("cancel_ai_stream"), "null");
  LlmFake::Reply gated = LlmFake::Reply::stream(
      {LlmFake::sse_content_line("第一段"), LlmFake::sse_content_line("第二段"),
       LlmFake::sse_usage_line({1, 1, 2}) + LlmFake::sse_done_line()});
  gated.gate_before = 1;
  fake_.push_chat_reply(gated);

  AnswerBox box;
  ASSERT_TRUE(lib::dispatch_command(lib::Invoke{"rag_query_stream", request(kTrainQuestion), box.responder(), app_}));
  ASSERT_TRUE(eventually([&] { return chunks().size() == 1; }));
  ASSERT_EQ(call_text("cancel_ai_stream"), "null");
  {
    const auto done = events("rag-stream-done");
    ASSERT_EQ(done.size(), 1u) << "the cancel itself sends the done event";
    EXPECT_EQ(done[0]["sources"], nlohmann::json::array());
    EXPECT_TRUE(done[0]["query_time_ms"].is_number_unsigned());
    EXPECT_FALSE(done[0].contains("error"));
    EXPECT_EQ(app_->events().back().first, "rag-stream-done");
  }
  const std::size_t at_cancel = app_->events().size();
  fake_.open_gate();
  const auto reply = box.wait();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["answer"], "第一段");  // the text handed on before the cancel
  EXPECT_EQ(app_->events().size(), at_cancel) << "an event of the question followed its cancel";
  EXPECT_EQ(chunks(), std::vector<std::string>{"第一段"});
  EXPECT_EQ(text("SELECT query_text || '|' || scene_tag || '|' || response_text FROM intent_query_log"),
            std::string(kTrainQuestion) + "|A2|第一段");
}

TEST_F(QuestionCommands, OneReplyAnswerSendsTheHistoryBetweenThePrompts) {
  seed_tickets();
  answer_with({"两张，共1106元"});
  nlohmann::json history = nlohmann::json::array(
      {{{"role", "user"}, {"content", "q1"}}, {{"role", "assistant"}, {"content", "a1"}, {"query_plan", nullptr}},
       {{"role", "user"}, {"content", "q2"}}});
  const auto reply = call("rag_query", request(kTrainQuestion, {{"conversation_history", history}, {"ticket_ids", nullptr}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["answer"], "两张，共1106元");
  EXPECT_EQ((*reply)["sources"], nlohmann::json::array());
  const auto sent = answer_requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0].json["messages"];
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0]["role"], "system");
  EXPECT_EQ(m[1]["content"], "q1");
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(m[3]["content"], "q2");
  EXPECT_EQ(m[4]["role"], "user");
  EXPECT_FALSE(sent[0].stream());
  EXPECT_TRUE(app_->events().empty());  // the one-reply command pushes nothing
  EXPECT_NE(log_text().find(fmt::format("[命令] RAG 查询完成: time_ms={}", (*reply)["query_time_ms"].get<int>())),
            std::string::npos);
}

TEST_F(QuestionCommands, OneReplyAnswersWithoutTheModelOrFromTheData) {
  seed_tickets();
  // Nothing retrieved: the fixed text, no model request.
  const auto none = call("rag_query", request("2024年5月这张火车票的金额是多少"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["answer"], "基于现有票据数据，没有找到与您的查询相关的记录。");
  EXPECT_TRUE(answer_requests().empty());

  // The model fails: the retrieved rows, with the kind and the count.
  answer_with({}, 503);
  const auto degraded = call("rag_query", request(kTrainQuestion));
  ASSERT_TRUE(degraded) << degraded.error();
  const std::string answer = (*degraded)["answer"];
  EXPECT_EQ(answer.rfind("⚠️ 由于服务暂时不可用，以下是基于票据数据的检索结果：\n\n检索类型：Exact\n记录数量：2\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("G101"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_query_log WHERE response_text LIKE '⚠️%'"), 1);
}

TEST_F(QuestionCommands, ArgumentAndSetupFailures) {
  for (const char* name : {"rag_query", "rag_query_stream"}) {
    EXPECT_EQ(call_text(name, {{"request", {{"ticket_ids", nullptr}}}}),
              fmt::format("ERR:invalid args `request` for command `{}`: missing field `query`", name));
    // The history is read by the one conversation-history reader: a stored
    // plan that does not read is refused, as the insight commands refuse it.
    const nlohmann::json bad_plan = nlohmann::json::array(
        {{{"role", "user"}, {"content", "q1"}},
         {{"role", "assistant"}, {"content", "a1"}, {"query_plan", {{"intent", "forecast"}}}}});
    const std::string refused =
        call_text(name, request(kTrainQuestion, {{"conversation_history", bad_plan}, {"ticket_ids", nullptr}}));
    EXPECT_EQ(refused.rfind(fmt::format("ERR:invalid args `request` for command `{}`: conversation_history: ", name), 0),
              0u)
        << refused;
    EXPECT_EQ(call_text(name, request(kTrainQuestion, {{"conversation_history", nullptr}})),
              fmt::format("ERR:invalid args `request` for command `{}`: conversation_history: invalid type: null, "
                          "expected a sequence",
                          name));
  }
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(fake_.request_count(), 0u);

  // The database is missing: "preparing" and "understanding", no done event.
  db::testing::replace_database_manager(nullptr);
  EXPECT_EQ(call_text("rag_query_stream", request("问")), "ERR:数据库未初始化");
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "understanding"}));
  EXPECT_TRUE(events("rag-stream-done").empty());
  EXPECT_EQ(call_text("rag_query", request("问")), "ERR:数据库未初始化");
  db::testing::replace_database_manager(manager_);

  // No cloud configuration and no cloud session: the check fails first.
  cloud_ai_config::testing::reset_store();
  app_ = std::make_shared<FakeApp>();
  const std::string err = call_text("rag_query_stream", request("问"));
  ASSERT_EQ(err.rfind("ERR:AI 服务暂不可用（", 0), 0u) << err;
  EXPECT_EQ(phases(), std::vector<std::string>{"preparing"});
  const auto done = events("rag-stream-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (nlohmann::json{{"sources", nlohmann::json::array()}, {"query_time_ms", 0}, {"error", err.substr(4)}}));
  EXPECT_EQ(call_text("rag_query", request("问")).rfind("ERR:AI 服务暂不可用（", 0), 0u);
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace kvr::test
