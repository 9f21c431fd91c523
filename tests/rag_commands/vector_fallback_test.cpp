// Questions whose slots cannot be filled (a trip question without a time or
// a city) are answered from the stored ticket embeddings.
#include "ai/rag_engine/context_text.h"
#include "rag_fixture.h"

#include <gtest/gtest.h>

namespace kvr::test {
namespace {

// Drives a question that falls back to vector search through both commands. Setup stores three
// chunk vectors for two tickets and fixes the question's own vector, so the ranking is known in
// advance. The tests then let the chat model answer, let it fail, or let the embedding call fail,
// and check the reply, the pushed events and the rows in rag_query_log.
constexpr const char* kTripQuestion = "出差行程";

class VectorFallback : public RagCommandsTest {
 protected:
  void SetUp() override {
    RagCommandsTest::SetUp();
    seed_tickets();
    // t1 has two chunks (the better one stored later), t2 one.
    add_embedding("e1", "t1", "t1 第二块", {0.9f, 0.1f, 0.0f}, "2024-01-01 00:00:00");
    // Against the question vector (1, 0, 0) the dot products are 0.9 for e1, 1.0 for e2 and 0.5
    // for e3, and cosine gives the same order. Keeping the first stored row of t1 instead of its
    // best would put e1's text in the prompt and fail the context checks.
    add_embedding("e2", "t1", "t1 最佳块", {1.0f, 0.0f, 0.0f}, "2024-01-02 00:00:00");
    add_embedding("e3", "t2", "t2 唯一块", {0.5f, 0.5f, 0.0f}, "2024-01-03 00:00:00");
    embed_as({1.0f, 0.0f, 0.0f});
  }
  void embed_as(std::vector<float> v, int status = 200) {
    // The handler runs on later requests, after this call has returned, so it captures copies.
    fake_.set_embedding_handler([v, status](const LlmFake::Request&) {
      if (status != 200) return LlmFake::Reply::text("down", status);
      return LlmFake::Reply::json(LlmFake::embedding_body({v}));
    });
  }
  std::string expected_context() const {
    // Built with the engine's own function, so the tests pin which chunks are chosen and their
    // order, not the wording around them.
    return ai::rag_engine::build_vector_context(kTripQuestion, {{"t1", "t1 最佳块"}, {"t2", "t2 唯一块"}});
  }
};

TEST_F(VectorFallback, StreamedAnswerFromTheBestChunkOfEachTicket) {
  fake_.push_chat_reply(LlmFake::Reply::stream({LlmFake::stream_body({"向量", "回答"})}));
  const auto reply = call("rag_query_stream", request(kTripQuestion));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["answer"], "向量回答");
  EXPECT_EQ(chunks(), (std::vector<std::string>{"向量", "回答"}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "understanding", "searching", "generating"}));
  ASSERT_EQ(events("rag-stream-done").size(), 1u);
  // The embedding request comes earlier; the last request must be the chat one that carries the
  // retrieved context.
  const auto chat = fake_.requests().back();
  ASSERT_TRUE(chat.is_chat());
  ASSERT_EQ(chat.json["messages"].size(), 2u);
  EXPECT_EQ(chat.json["messages"][1]["content"], expected_context());
  EXPECT_EQ(text("SELECT query_text || '|' || response_text || '|' || sources_json FROM rag_query_log"),
            "出差行程|向量回答|[]");
  // A fallback question is logged in rag_query_log alone; the intent log stays empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM intent_query_log"), 0);
}

TEST_F(VectorFallback, OneReplyAnswerAndItsListingWhenTheModelFails) {
  fake_.push_chat_reply(LlmFake::Reply::json(LlmFake::chat_completion_body("一次回答")));
  auto reply = call("rag_query", request(kTripQuestion));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["answer"], "一次回答");
  EXPECT_EQ(fake_.requests().back().json["messages"][1]["content"], expected_context());

  // From here each chat request fails, and the one-reply command still succeeds by listing the
  // retrieved tickets.
  fake_.set_chat_handler([](const LlmFake::Request&) { return LlmFake::Reply::text("down", 500); });
  reply = call("rag_query", request(kTripQuestion));
  ASSERT_TRUE(reply) << reply.error();
  // The listing's date is the archive row's created_at, not the departure date, so the expected
  // text has to read it back from the database.
  const std::string created = *text("SELECT created_at FROM archive_tickets WHERE ticket_record_id = 't1'");
  const std::string created2 = *text("SELECT created_at FROM archive_tickets WHERE ticket_record_id = 't2'");
  EXPECT_EQ((*reply)["answer"],
            "⚠️ 由于服务暂时不可用，以下是基于票据数据的检索结果：\n\n**相关票据列表：**\n\n"
            "1. **t1**\n   - 类型：火车票\n   - 日期：" + created + "\n   - 金额：未知\n\n"
            "2. **t2**\n   - 类型：火车票\n   - 日期：" + created2 + "\n   - 金额：未知\n\n"
            "\n💡 提示：当前AI服务暂时不可用，以上为票据数据的直接展示。请稍后再试以获取AI分析结果。");
  // The degraded answer is logged like the normal one: one row each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_query_log"), 2);

  // An empty ticket filter drops every hit.
  reply = call("rag_query", request(kTripQuestion, {{"ticket_ids", nlohmann::json::array()}}));
  ASSERT_TRUE(reply);
  // With no hit left the fixed text comes back, not the failure listing, although the chat handler
  // still fails. This answer is logged too, as the third row.
  EXPECT_EQ((*reply)["answer"], "基于现有票据，没有找到与您的查询相关的记录。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_query_log"), 3);
}

TEST_F(VectorFallback, StreamedModelFailureIsTheQuestionsError) {
  fake_.set_chat_handler([](const LlmFake::Request&) { return LlmFake::Reply::text("down", 500); });
  // Unlike rag_query, the streaming command does not fall back to a listing when the model fails.
  const std::string err = call_text("rag_query_stream", request(kTripQuestion));
  ASSERT_EQ(err.rfind("ERR:RAG流式查询失败: ", 0), 0u) << err;
  const auto done = events("rag-stream-done");
  ASSERT_EQ(done.size(), 1u);
  // The done event carries the bare message; the prefix is added only to the command's error.
  EXPECT_EQ("ERR:RAG流式查询失败: " + done[0]["error"].get<std::string>(), err);
  EXPECT_EQ(done[0]["query_time_ms"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_query_log"), 0);
}

TEST_F(VectorFallback, EmbeddingFailureAnswersWithFixedTexts) {
  embed_as({}, 500);
  struct Case {
    const char* command;
    const char* question;
    const char* answer;
  } cases[] = {
      {"rag_query_stream", "出差行程", "抱歉，AI服务暂时不可用，无法处理您的查询。请稍后再试，或尝试重新配置AI服务。"},
      {"rag_query", "出差行程", "抱歉，AI服务暂时不可用，无法处理您的查询。请稍后再试，或尝试重新配置AI服务。"},
  };
  for (const auto& c : cases) {
    // A fresh app for each case, so chunks() holds only that command's events.
    app_ = std::make_shared<FakeApp>();
    const auto reply = call(c.command, request(c.question));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["answer"], c.answer) << c.command;
    // The fixed text reaches the page as one whole chunk.
    if (std::string(c.command) == "rag_query_stream") EXPECT_EQ(chunks(), std::vector<std::string>{c.answer});
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_query_log"), 0);
  const auto sent = fake_.requests();
  // Without a question vector the chat model is not asked at all.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& r) { return r.is_chat(); }), 0);
}

}  // namespace
}  // namespace kvr::test
