// The presentation of an executed plan's answer against the model fake: which
// route each answer takes, what the page receives, and what comes back.
#include "ai/plan/insight_dispatch_stages.h"
#include "support/command_db_fixture.h"
#include "support/llm_fake.h"
#include "lib/stream_cancel.h"

#include <thread>

namespace kvr::ai::plan {
namespace {

using nlohmann::json;
using kvr::test::LlmFake;

class Presentation : public kvr::test::CommandDbTest {
 protected:
  void SetUp() override {
    // This override hides the base class's SetUp, which therefore has to be called explicitly. The
    // tests read the route an answer took from the captured log.
    CommandDbTest::SetUp();
    capture_log();
  }
  PresentRequest request(json response, bool stream) {
    PresentRequest r;
    r.app = app_;
    r.question = "今年出差情况怎么样";
    r.response = std::move(response);
    // A recognisable value, because the failure test searches the log for it to prove that the key
    // isn't written there.
    r.ai.llm_api_key = "test-key";
    r.ai.llm_base_url = fake_.chat_url();
    r.ai.llm_model = "fake-model";
    // Fixed so that the closing event can be compared as exact text.
    r.query_time_ms = 42;
    r.dispatch_timing = insight::InsightTiming::start("insight_dispatch");
    r.emit_stream_chunks = stream;
    return r;
  }
  json present(PresentRequest r) {
    auto out = insight_present(std::move(r));
    // A failed presentation is reported here and gives a null json, so the caller's own
    // comparisons fail too instead of reading a value that isn't there.
    EXPECT_TRUE(out) << out.error();
    return out.value_or(json());
  }
  // The chunk texts, then "DONE:<payload>" for the closing event.
  std::vector<std::string> page() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events())
      out.push_back(name == "rag-stream-chunk" ? payload.get<std::string>() : name + ":" + payload.dump());
    return out;
  }
  LlmFake fake_;
};

// `structured` goes into the prompt and `sources` into the closing event, while `content` is the
// template text sent when the model fails.
const json kStatistics = {{"type", "statistics"},
                          {"content", "模板答案"},
                          {"structured", {{"total_trips", 2}}},
                          {"sources", json::array({"s1"})}};

TEST_F(Presentation, ModelAnswerStreamsPiecesAndReturnsAnEmptyContent) {
  fake_.push_chat_reply(LlmFake::Reply::stream({LlmFake::stream_body({"你好", "，世界"})}));
  const json out = present(request(kStatistics, true));
  EXPECT_EQ(page(), (std::vector<std::string>{"你好", "，世界", R"(rag-stream-done:{"query_time_ms":42,"sources":["s1"]})"}));
  json expected = kStatistics;
  // The text has already reached the page as chunks, so the returned answer carries an empty
  // `content`; all its other members stay as they were.
  expected["content"] = "";
  EXPECT_EQ(out, expected);

  // Two messages under chat_stream, temperature 0.3 and 8192 tokens, usage asked for.
  const auto requests = fake_.requests();
  // An assertion that stops the test, because the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  const json& body = requests[0].json;
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("用户问题：今年出差情况怎么样\n\n查询结果：\n查询结果数据："));
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  const std::string log = log_text();
  EXPECT_NE(log.find("[InsightTiming] insight_present first_chunk_ms="), std::string::npos);
  EXPECT_NE(log.find("source=present_llm_sse"), std::string::npos);
  EXPECT_NE(log.find("[InsightTiming] insight_present done outcome=present_llm_stream"), std::string::npos);
  EXPECT_NE(log.find("chat_stream"), std::string::npos);
}

TEST_F(Presentation, ModelFailureFallsBackToTheTemplateAndLogsNoKey) {
  // The error body repeats two keys, one in the sk- form and one behind Bearer. The log has to
  // keep the readable part of the message and neither of the keys.
  fake_.push_chat_reply(LlmFake::Reply::text("bad key sk-abcdef1234567890 / Bearer test-key", 401));
  auto r = request(kStatistics, true);
  r.history = {{"user", "上次的问题"}, {"assistant", "上次的回答"}};
  const json out = present(std::move(r));
  // The whole template arrives as a single chunk, followed by the same closing event as after a
  // model answer. Its `content` comes back empty as well, since the page already has the text.
  EXPECT_EQ(page(), (std::vector<std::string>{"模板答案", R"(rag-stream-done:{"query_time_ms":42,"sources":["s1"]})"}));
  EXPECT_EQ(out["content"], "");
  // A 401 isn't tried again: one failed call leads straight to the template.
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].json["messages"].size(), 4u);  // system, history, user
  const std::string log = log_text();
  EXPECT_NE(log.find("[InsightDispatch] LLM 调用失败: LLM API error: HTTP 401 - bad key"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-abcdef1234567890"), std::string::npos);
  EXPECT_EQ(log.find("test-key"), std::string::npos);
  EXPECT_NE(log.find("source=present_fallback_content"), std::string::npos);
}

TEST_F(Presentation, RoutesThatNeverCallTheModel) {
  struct Case {
    const char* name;
    json response;
    bool stream;
    std::string question;
    std::vector<std::string> page;
    const char* outcome;
  };
  // An answer without `sources` still closes with an empty array.
  const std::string done = R"(rag-stream-done:{"query_time_ms":42,"sources":[]})";
  // Without streaming, an ordinary answer sends nothing and is left to the caller. The last two
  // rows are the exception: they send the template and the closing event although `stream` is
  // false, one chosen by its `compliance_check` payload, the other by the question's wording.
  const std::vector<Case> cases = {
      {"no type, streaming", {{"content", "T"}}, true, "问题", {"T", done}, "present_non_llm"},
      {"numeric type, not streaming", {{"type", 3}, {"content", "T"}}, false, "问题", {}, "present_no_stream"},
      {"clarification", {{"type", "clarification"}, {"content", "请补充"}}, true, "问题", {"请补充", done}, "present_non_llm"},
      {"explain_metric quiet", {{"type", "explain_metric"}, {"content", "E"}}, false, "问题", {}, "present_no_stream"},
      {"anomaly without payload", {{"type", "anomaly"}, {"content", "A"}}, true, "问题", {"A", done}, "present_non_llm"},
      {"statistics not streamed", {{"type", "statistics"}, {"structured", json::object()}}, false, "问题", {}, "present_no_stream"},
      // Hotel compliance answers keep their template even without streaming.
      {"compliance payload", {{"type", "timeline"}, {"content", "C"}, {"structured", {{"compliance_check", "hotel_no_invoice"}}}},
       false, "问题", {"C", done}, "template_only"},
      {"folio question", {{"type", "tickets"}, {"content", "F"}}, false, "哪些水单没有发票", {"F", done}, "template_only"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty page, and the new app has to be in place before `request` copies
    // `app_` into the request.
    app_ = std::make_shared<kvr::test::FakeApp>();
    auto r = request(c.response, c.stream);
    r.question = c.question;
    // On these routes the answer comes back whole, with its `content`, even where the template was
    // also sent to the page. The model routes for statistics empty it instead.
    EXPECT_EQ(present(std::move(r)), c.response) << c.name;
    EXPECT_EQ(page(), c.page) << c.name;
    EXPECT_NE(log_text().find(std::string("insight_present done outcome=") + c.outcome), std::string::npos) << c.name;
  }
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(Presentation, CancelStopsThePiecesAndSendsNothingMore) {
  LlmFake::Reply reply = LlmFake::Reply::stream(
      {LlmFake::sse_content_line("第一段"), LlmFake::sse_content_line("第二段"), LlmFake::sse_content_line("第三段"),
       LlmFake::sse_usage_line({1, 2, 3}), LlmFake::sse_done_line()},
      std::chrono::milliseconds(30));
  // Holds the reply after its first line until the gate is opened, so the cancel falls between the
  // first and the second piece whatever the timing of the threads.
  reply.gate_before = 1;
  fake_.push_chat_reply(reply);
  json out;
  lib::CancelToken token;
  auto asked = request(kStatistics, true);
  // The lambda holds its own copy of the token, so the test relies on copies sharing one state:
  // the cancel below must be seen through it.
  asked.cancelled = [token] { return token.cancelled(); };
  // The presentation blocks until its stream ends, so it needs a thread of its own. `out` is
  // written there and may be read only after the join.
  std::thread asker([&] { out = present(std::move(asked)); });
  // The user cancels once the first piece is on the page.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (app_->events().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The order matters: with the gate opened first, the second piece could reach the page before
  // the cancel.
  token.cancel();
  fake_.open_gate();
  asker.join();
  // No later piece, no fallback text and no closing event of the cancelled question.
  EXPECT_EQ(page(), std::vector<std::string>{"第一段"});
  EXPECT_EQ(out["content"], "");
  EXPECT_NE(log_text().find("insight_present done outcome=present_llm_cancelled"), std::string::npos);
}

// The 🧾 heading divides the template into the narrative before it and the table after it; the
// fallback streams only the narrative.
const json kTickets = {
    {"type", "tickets"},
    {"content", "共 1 张票据\n\n🧾 **票据明细**\n| 表 |"},
    {"structured",
     {{"tickets", json::array({{{"ticket_record_id", "t1"}, {"line_type", "train"}, {"biz_date", "2026-05-06"},
                                {"amount", 120.5}, {"origin_city", "杭州"}, {"dest_city", "上海"}}})},
      {"total_count", 1},
      {"type_distribution", {{"train", 1}}}}}};

TEST_F(Presentation, HybridNarrativeReplacesTheTemplateText) {
  fake_.push_chat_reply(LlmFake::Reply::stream({LlmFake::stream_body({"  共 1 张", "票据。 \n"})}));
  const json out = present(request(kTickets, true));
  // The page gets the pieces exactly as the model sent them, blanks included, while the returned
  // text is trimmed at its start. Unlike the statistics route, this one returns the text in
  // `content`.
  EXPECT_EQ(page(), (std::vector<std::string>{"  共 1 张", "票据。 \n", R"(rag-stream-done:{"query_time_ms":42,"sources":[]})"}));
  ASSERT_TRUE(out["content"].is_string());
  EXPECT_TRUE(out["content"].get<std::string>().starts_with("共 1 张票据。")) << out["content"];
  EXPECT_EQ(out["structured"], kTickets["structured"]);
  const json body = fake_.requests().at(0).json;
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("你是一个专业的差旅数据分析助手，根据票据查询结果撰写回答。"));
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("票据总数："), std::string::npos);
  EXPECT_NE(log_text().find("insight_hybrid_present done outcome=hybrid_ok"), std::string::npos);
}

TEST_F(Presentation, HybridFallsBackToTheTemplateNarrativeLineByLine) {
  fake_.push_chat_reply(LlmFake::Reply::text("down", 503));
  json answer = kTickets;
  // Only the two lines before the heading are narrative. Each chunk after the first begins with
  // its line break, so joining the chunks gives the text back; the blank line and the table aren't
  // sent.
  answer["content"] = "第一行\n第二行\n\n🧾 **票据明细**\n| 表 |";
  const json out = present(request(answer, true));
  EXPECT_EQ(page(), (std::vector<std::string>{"第一行", "\n第二行", R"(rag-stream-done:{"query_time_ms":42,"sources":[]})"}));
  EXPECT_TRUE(out["content"].get<std::string>().starts_with("第一行\n第二行"));
  const std::string log = log_text();
  EXPECT_NE(log.find("[InsightDispatch] hybrid LLM failed: LLM API error: HTTP 503 - down"), std::string::npos);
  // The model's error has to be logged before the template narrative starts to stream.
  EXPECT_LT(log.find("phase=hybrid_llm_error"), log.find("phase=hybrid_narrative_seed_stream"));
  EXPECT_NE(log.find("source=template_line_stream"), std::string::npos);
}

TEST_F(Presentation, HybridWithoutMaterialStreamsTheTemplateAndKeepsTheAnswer) {
  // With no clusters there is nothing to give the model, so it isn't called. The content starts
  // with a line break, so its first line is empty and sends no chunk of its own; the break leads
  // the first chunk instead.
  const json answer = {{"type", "timeline"}, {"content", "\n📑 **行程明细**\n无"}, {"clusters", json::array()}};
  const json out = present(request(answer, true));
  EXPECT_EQ(out, answer);
  // The narrative is empty, so the whole content goes out line by line.
  EXPECT_EQ(page(), (std::vector<std::string>{"\n📑 **行程明细**", "\n无", R"(rag-stream-done:{"query_time_ms":42,"sources":[]})"}));
  EXPECT_NE(log_text().find("hybrid context empty, narrative-only stream (tables via structured cards)"), std::string::npos);
  EXPECT_EQ(fake_.request_count(), 0u);

  // Not streamed: unchanged, nothing sent, no outcome line.
  app_ = std::make_shared<kvr::test::FakeApp>();
  EXPECT_EQ(present(request(kTickets, false)), kTickets);
  EXPECT_TRUE(page().empty());
}

}  // namespace
}  // namespace kvr::ai::plan
