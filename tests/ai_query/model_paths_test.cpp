/*
 * Checks when the rewriter, the intent router and the streamed answer call the language model,
 * what they send, and what they return when it fails. A fake server hands out queued replies and
 * records each request, so a reply must be queued before the call that uses it. For the streamed
 * answer, a Recorder supplies the hooks and writes down what the flow does with them. The request
 * counts matter as much as the answers, since several paths must finish without asking the model
 * at all.
 */
#include "ai/query/answer_prompt.h"
#include "ai/query/answer_stream.h"
#include "ai/query/intent_prompt.h"
#include "ai/query/intent_router.h"
#include "ai/query/rewriter.h"
#include "support/llm_fake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::ai::query {
namespace {

using test::LlmFake;

class ModelPathsTest : public ::testing::Test {
 protected:
  // The client talks to the fake's address, and the retry delay of 1 ms keeps the tests with
  // failing replies short.
  llm_client::LlmClient client() {
    AiConfig config;
    config.llm_api_key = "test-key";
    config.llm_base_url = fake_.chat_url();
    config.llm_model = "m";
    llm_client::LlmClient c(config);
    c.set_retry_delay(std::chrono::milliseconds(1));
    c.set_timeout(std::chrono::seconds(10));
    return c;
  }
  // Roles alternate from user, and the text carries the index: history(2) is user m0, assistant
  // m1. Tests can thus tell by position which message was sent.
  static std::vector<ConversationMessage> history(int n) {
    std::vector<ConversationMessage> out;
    for (int i = 0; i < n; ++i) out.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
    return out;
  }
  LlmFake fake_;
};

TEST_F(ModelPathsTest, RewriterAsksOnlyWhenContextIsNeeded) {
  const auto c = client();
  const QueryRewriter rewriter(c);
  // Without a history there is nothing to complete the question from. The next question has a
  // history but stands on its own, so neither one costs a request.
  EXPECT_EQ(rewriter.rewrite_query("广州呢", {}), "广州呢");
  EXPECT_EQ(rewriter.rewrite_query("今年的火车票总共花了多少钱", history(2)), "今年的火车票总共花了多少钱");
  EXPECT_EQ(fake_.request_count(), 0u);

  // The spaces and the newline around the reply must be trimmed from the rewritten question.
  fake_.push_chat_reply(LlmFake::Reply::json(LlmFake::chat_completion_body("  本月广州行程明细\n")));
  EXPECT_EQ(rewriter.rewrite_query("广州呢", history(2)), "本月广州行程明细");
  ASSERT_EQ(fake_.request_count(), 1u);
  const auto body = fake_.requests()[0].json;
  // The history travels inside the one user message, not as turns of its own; the router below
  // does the opposite.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], std::string(rewrite_system_prompt()));
  EXPECT_EQ(body["messages"][1]["content"], build_rewrite_user_message("广州呢", history(2)));

  // When the model fails, the question comes back as the user wrote it, so a caller always has
  // something to go on with here.
  for (int i = 0; i < 3; ++i) fake_.push_chat_reply(LlmFake::Reply::text("down", 500));
  EXPECT_EQ(rewriter.rewrite_query("广州呢", history(2)), "广州呢");
}

TEST_F(ModelPathsTest, RouterAsksTheModelBelowTheRuleThreshold) {
  const IntentRouter router(client());
  EXPECT_EQ(router.classify("列出3月份的所有票据", {}).scene, SceneTag::B1);  // 0.9: no request
  EXPECT_EQ(fake_.request_count(), 0u);

  // The reply has words before the JSON and a lower-case tag. The router has to find the object in
  // the text and accept b2 as B2.
  fake_.push_chat_reply(LlmFake::Reply::json(LlmFake::chat_completion_body(R"(好的 {"scene_tag": "b2", "confidence": 0.9})")));
  const IntentResult r = router.classify("帮我看看", {});
  EXPECT_EQ(r.scene, SceneTag::B2);
  EXPECT_FLOAT_EQ(r.confidence, 0.9f);
  EXPECT_FALSE(r.clarification);
  auto body = fake_.requests()[0].json;
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], intent_system_prompt());
  // With no history the question is wrapped in an instruction line and the token limit is 8192,
  // unlike the request with a history below.
  EXPECT_EQ(body["messages"][1]["content"], "请识别以下查询的意图：\n\n帮我看看");
  EXPECT_EQ(body["max_tokens"], 8192);

  // With a history: system, the history, the question; 0.1 and 512 tokens.
  fake_.push_chat_reply(LlmFake::Reply::json(LlmFake::chat_completion_body(R"({"scene_tag":"D1","confidence":0.5})")));
  // The model's 0.5 equals the confidence of the rule answer to this question, and both say D1, so
  // the scene is the same whichever is kept. At this confidence the result also carries a question
  // back to the user.
  const IntentResult tie = router.classify("帮我看看", history(1));
  EXPECT_EQ(tie.scene, SceneTag::D1);
  EXPECT_EQ(tie.clarification, "请问您想查询哪个时间段的数据？");
  body = fake_.requests()[1].json;
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][1]["content"], "m0");
  EXPECT_EQ(body["max_tokens"], 512);
  // The text is compared so that the number must be written as 0.1. A float widened to double
  // would be written as 0.10000000149011612.
  EXPECT_EQ(body.dump().find("\"temperature\":0.1") != std::string::npos, true);

  // An unknown scene and a failed request both keep the rule answer.
  fake_.push_chat_reply(LlmFake::Reply::json(LlmFake::chat_completion_body(R"({"scene_tag":"E1","confidence":0.99})")));
  // 0.5 is the rule's own confidence; 0.99 here would mean that the model's number was taken along
  // with a scene nobody knows.
  EXPECT_FLOAT_EQ(router.classify("帮我看看", {}).confidence, 0.5f);
  for (int i = 0; i < 3; ++i) fake_.push_chat_reply(LlmFake::Reply::text("down", 503));
  EXPECT_EQ(router.classify("帮我看看", {}).scene, SceneTag::D1);
}

// The hooks of one streamed answer, recording what the flow did.
struct Recorder {
  // Several hooks write to the one events list, each with its own prefix, so a test can check the
  // order across hooks.
  std::vector<std::string> chunks, events, logged;
  // Left empty, this makes retrieval fail. A default RetrievedData is instead a retrieval that
  // worked and found nothing, and the flow treats the two differently.
  std::optional<RetrievedData> data;
  bool cancel = false;
  bool fallback_called = false;

  // The lambdas hold a pointer to this Recorder, so it must outlive the stream and stay where it
  // is. They read data and cancel when called, not when built.
  RagStreamHooks hooks() {
    RagStreamHooks h;
    h.retrieve = [this](SceneTag, const FilledSlots&, std::string_view) -> std::expected<RetrievedData, std::string> {
      if (!data) return std::unexpected(std::string("no data"));
      return *data;
    };
    // The fixed answer "vector" with one source lets a test recognise that the fallback's response
    // was passed on.
    h.vector_fallback = [this](std::chrono::steady_clock::time_point) {
      fallback_called = true;
      return RagQueryResponse{"vector", {{"t1", "hotel_invoice", "s"}}, 1};
    };
    h.emit_chunk = [this](std::string_view t) { chunks.emplace_back(t); };
    h.phase = [this](std::string_view p) { events.push_back("phase:" + std::string(p)); };
    h.phase_with_detail = [this](std::string_view p, std::string_view d) {
      events.push_back("phase:" + std::string(p) + "/" + std::string(d));
    };
    h.first_chunk = [this](std::string_view s) { events.push_back("first:" + std::string(s)); };
    h.finish = [this](std::string_view o) { events.push_back("finish:" + std::string(o)); };
    h.emit_phase = [this](std::string_view p) { events.push_back("emit:" + std::string(p)); };
    h.record_intent_log = [this](std::string_view q, const IntentResult& r, std::string_view a, std::uint64_t) {
      logged.push_back(std::string(q) + "|" + std::string(scene_code(r.scene)) + "|" + std::string(a));
    };
    h.home_city_line = [] { return std::string(); };
    h.cancelled = [this] { return cancel; };
    return h;
  }
};

// The kind and the count reappear in the retrieval phase as type=Exact count=2. The second row has
// no amount, so rows need not share their fields.
RetrievedData two_rows() {
  RetrievedData d;
  d.data = nlohmann::json::array({{{"ticket_record_id", "t1"}, {"amount", 10}}, {{"ticket_record_id", "t2"}}});
  d.record_count = 2;
  d.kind = "Exact";
  return d;
}

TEST_F(ModelPathsTest, StreamedAnswerPiecesAndLog) {
  const auto c = client();
  // A router built without a client decides by rules alone, so the requests counted here come from
  // the other steps of the flow.
  const IntentRouter router;
  Recorder rec;
  rec.data = two_rows();
  // The body is sent in byte pieces, not one event at a time, so the reader has to join bytes
  // across pieces to get 你好 and 世界.
  fake_.push_chat_reply(LlmFake::Reply::stream(LlmFake::split_bytes(LlmFake::stream_body({"你好", "世界"}), {5, 40})));
  const auto r = rag_stream({c, router, shared_slot_filler(), "列出3月份的所有票据", {}, false, rec.hooks()});
  EXPECT_EQ(r.answer, "你好世界");
  EXPECT_TRUE(r.sources.empty());
  EXPECT_EQ(rec.chunks, (std::vector<std::string>{"你好", "世界"}));
  EXPECT_EQ(rec.logged, std::vector<std::string>{"列出3月份的所有票据|B1|你好世界"});
  // The first_chunk hook is expected once for each of the two chunks, not just for the first one.
  const std::vector<std::string> expected = {"phase:rewrite_query", "phase:intent_classify", "phase:slot_fill",
                                             "emit:searching", "phase:retrieval/type=Exact count=2",
                                             "phase:build_prompt", "emit:generating", "first:llm_sse", "first:llm_sse"};
  // The two extra events are the llm_stream phase and the finish. This must be a fatal check,
  // because the lines below index past the expected part.
  ASSERT_GE(rec.events.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(rec.events.begin(), rec.events.begin() + expected.size()), expected);
  // Only the start is compared, since the measured milliseconds differ from run to run.
  EXPECT_TRUE(rec.events[expected.size()].starts_with("phase:llm_stream/llm_ms="));
  EXPECT_EQ(rec.events.back(), "finish:ok");
  const auto body = fake_.requests()[0].json;
  ASSERT_EQ(body["messages"].size(), 2u);
  IntentResult routed = router.classify("列出3月份的所有票据", {});
  EXPECT_EQ(body["messages"][0]["content"], build_scene_system_prompt(routed));
  EXPECT_EQ(body["stream"], true);
}

TEST_F(ModelPathsTest, StreamedAnswerShortPaths) {
  const auto c = client();
  const IntentRouter router;
  {  // unsure: ask back, nothing else
    Recorder rec;
    const auto r = rag_stream({c, router, shared_slot_filler(), "帮我看看", {}, false, rec.hooks()});
    EXPECT_EQ(r.answer, "请问您想查询哪个时间段的数据？");
    EXPECT_EQ(rec.chunks, std::vector<std::string>{"请问您想查询哪个时间段的数据？"});
    EXPECT_EQ(rec.events.back(), "finish:low_confidence");
    EXPECT_EQ(rec.logged.size(), 1u);
  }
  {  // nothing found, even when cancelled
    Recorder rec;
    // The result is empty, and that is checked before cancellation: the "nothing found" text still
    // goes out as one chunk although cancel is set.
    rec.data = RetrievedData{};
    rec.cancel = true;
    const auto r = rag_stream({c, router, shared_slot_filler(), "列出3月份的所有票据", {}, true, rec.hooks()});
    EXPECT_EQ(r.answer, "基于现有票据数据，没有找到与您的查询相关的记录。");
    EXPECT_EQ(rec.chunks.size(), 1u);
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "emit:searching"), 0);  // from the insight flow
    EXPECT_EQ(rec.events.back(), "finish:empty_retrieval");
  }
  {  // cancelled after retrieval: no chunk, no log, no generating phase
    Recorder rec;
    rec.data = two_rows();
    rec.cancel = true;
    const auto r = rag_stream({c, router, shared_slot_filler(), "列出3月份的所有票据", {}, false, rec.hooks()});
    // After a cancellation the answer is empty, and no request is made for it.
    EXPECT_EQ(r.answer, "");
    EXPECT_TRUE(rec.chunks.empty());
    EXPECT_TRUE(rec.logged.empty());
    EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "emit:generating"), 0);
  }
  {  // a trip question without time or city goes to the vector answer with the question as sent
    Recorder rec;
    const auto r = rag_stream({c, router, shared_slot_filler(), "出差行程", {}, false, rec.hooks()});
    EXPECT_TRUE(rec.fallback_called);
    EXPECT_EQ(r.answer, "vector");
    EXPECT_EQ(r.sources.size(), 1u);
    // This is the last event, so the flow reports no finish of its own once it has handed over to
    // the vector answer.
    EXPECT_EQ(rec.events.back(), "phase:slot_fill/vector_fallback");
  }
  {  // retrieval failure: vector answer too
    Recorder rec;
    rag_stream({c, router, shared_slot_filler(), "列出3月份的所有票据", {}, false, rec.hooks()});
    EXPECT_TRUE(rec.fallback_called);
    EXPECT_EQ(rec.events.back(), "phase:retrieval/vector_fallback");
  }
  // None of the five paths above may reach the model; no reply was queued for them either.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(ModelPathsTest, ModelFailureGivesTheDataAnswerAndHistoryIsSentWhole) {
  const auto c = client();
  const IntentRouter router;
  Recorder rec;
  rec.data = two_rows();
  fake_.push_chat_reply(LlmFake::Reply::text("down", 500));
  const auto r = rag_stream({c, router, shared_slot_filler(), "列出3月份的所有票据", history(10), false, rec.hooks()});
  const RetrievedData d = two_rows();
  // The expected text is built from a fresh copy of the same rows, so the answer must come from
  // the retrieved data alone. It is sent as a single chunk.
  EXPECT_EQ(r.answer, build_fallback_answer({d.data, &d.details, 2, "Exact"}));
  EXPECT_EQ(rec.chunks, std::vector<std::string>{r.answer});
  EXPECT_EQ(rec.events.back(), "finish:ok_fallback");
  // The exact number of attempts is left open, and the last request is the one examined.
  ASSERT_GE(fake_.request_count(), 1u);
  const auto body = fake_.requests().back().json;
  // Twelve is the system prompt, the ten history messages and the question. Index 10 is therefore
  // m9, the last history message, which shows that none was cut.
  ASSERT_EQ(body["messages"].size(), 12u);
  EXPECT_EQ(body["messages"][10]["content"], "m9");
  EXPECT_EQ(body["messages"][11]["role"], "user");
}

}  // namespace
}  // namespace kvr::ai::query
