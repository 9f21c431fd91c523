// The question commands as the page calls them: over the loopback bridge.
#include "rag_fixture.h"
#include "support/bridge_shell_fixture.h"

#include <gtest/gtest.h>

#include <future>

namespace kvr::test {
namespace {

TEST_F(RagCommandsTest, AnsweredOverTheBridge) {
  seed_tickets();
  fake_.set_default_chat_content("桥上的回答");
  auto bridge = BridgeShell::start(tmp_.path());
  ASSERT_TRUE(bridge) << bridge.error();
  const std::string body = R"({"request":{"query":"2024年3月这张火车票的金额是多少"}})";
  for (const char* name : {"rag_query", "rag_query_stream"}) {
    const auto r = (*bridge)->invoke(name, body);
    ASSERT_EQ(r.status, 200) << name << " " << r.body;
    EXPECT_EQ(r.body.rfind(R"({"answer":"桥上的回答","sources":[],"query_time_ms":)", 0), 0u) << r.body;
  }
  const auto bad = (*bridge)->invoke("rag_query", R"({"request":{}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"("invalid args `request` for command `rag_query`: missing field `query`")");
  bridge->reset();
}

// After cancel_ai_stream the cancelled question's one done event is the last
// of it that reaches the page, however the model misbehaves, and a question
// asked afterwards gets only its own events. Without the cancel the model would hold the question for a
// minute; the waits here are bounded well below that.
TEST_F(RagCommandsTest, ACancelledQuestionSendsOnlyItsDoneOverTheBridge) {
  using namespace std::chrono_literals;
  seed_tickets();
  LlmFake::Reply stall_first = LlmFake::Reply::stream({LlmFake::stream_body({"迟到的回答"})});
  stall_first.stall = 60s;
  LlmFake::Reply stall_after_three = LlmFake::Reply::stream(
      {LlmFake::sse_content_line("一"), LlmFake::sse_content_line("二"), LlmFake::sse_content_line("三"),
       LlmFake::stream_body({"迟到的回答"})});
  stall_after_three.gate_before = 3;
  std::vector<std::string> endless;
  for (int i = 0; i < 10000; ++i) endless.push_back(LlmFake::sse_content_line("甲"));
  struct Case {
    const char* name;
    LlmFake::Reply reply;
    std::size_t chunks_before_cancel;
  };
  const std::vector<Case> cases = {
      {"stall before the reply", stall_first, 0},
      {"stall after three pieces", stall_after_three, 3},
      {"endless stream", LlmFake::Reply::stream(endless, 5ms), 3},
  };
  auto bridge = BridgeShell::start(tmp_.path());
  ASSERT_TRUE(bridge) << bridge.error();
  ASSERT_TRUE((*bridge)->record_events());
  const std::string body = R"({"request":{"query":"2024年3月这张火车票的金额是多少"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*bridge)->clear_events();
    fake_.push_chat_reply(c.reply);
    const std::size_t sent = fake_.request_count();
    auto first = std::async(std::launch::async, [&] { return (*bridge)->invoke("rag_query_stream", body); });
    ASSERT_TRUE(fake_.wait_for_requests(sent + 1, 20s));
    if (c.chunks_before_cancel > 0)
      ASSERT_TRUE((*bridge)->wait_for_event("rag-stream-chunk", c.chunks_before_cancel, 20s));
    ASSERT_EQ((*bridge)->invoke("cancel_ai_stream", "{}").status, 200);
    ASSERT_TRUE((*bridge)->wait_for_event("rag-stream-done", 1, 20s));
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get().status, 200);
    fake_.open_gate();

    fake_.push_chat_reply(LlmFake::Reply::stream({LlmFake::stream_body({"新的", "回答"})}));
    const auto second = (*bridge)->invoke("rag_query_stream", body);
    ASSERT_EQ(second.status, 200) << second.body;
    // The cancelled question's done and then the second question's own.
    ASSERT_TRUE((*bridge)->wait_for_event("rag-stream-done", 2, 20s));
    // Every event of the cancelled question was sent before its command
    // answered, so the page has them all by now.
    const auto events = (*bridge)->events();
    std::size_t second_start = events.size();
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].first == "ai-insight-phase" && events[i].second["seq"] == 1) second_start = i;
    ASSERT_LT(second_start, events.size());
    std::vector<std::string> second_chunks;
    std::size_t first_done = 0, second_done = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& [name, payload] = events[i];
      if (name == "rag-stream-done") {
        EXPECT_FALSE(payload.contains("error")) << payload.dump();
        ++(i > second_start ? second_done : first_done);
        if (i < second_start) EXPECT_EQ(i + 1, second_start) << "an event of the cancelled question followed its done";
      }
      if (name != "rag-stream-chunk") continue;
      const std::string text = payload.get<std::string>();
      EXPECT_EQ(text.find("迟到"), std::string::npos);
      EXPECT_EQ(text.find("⚠️"), std::string::npos);
      if (i > second_start) second_chunks.push_back(text);
    }
    EXPECT_EQ(first_done, 1u);
    EXPECT_EQ(second_done, 1u);
    EXPECT_EQ(second_chunks, (std::vector<std::string>{"新的", "回答"}));
    EXPECT_EQ(events.back().first, "rag-stream-done");
  }
  bridge->reset();
}

}  // namespace
}  // namespace kvr::test
