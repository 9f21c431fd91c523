/*
 * Checks streamed chat replies, from bytes cut at awkward places to the joined text and the token
 * counts. The line buffer is tested alone first; the other tests let a fake write chosen chunks,
 * with pauses, gates or hangs, and collect the pieces that the client hands to its callback. A
 * finished or cancelled stream returns the joined pieces, while a broken one returns an error even
 * if pieces were already handed on. Tests that cancel run the call on a second thread, so the test
 * thread can trigger the cancel and limit its own wait.
 */
#include "ai/llm_client/llm_client.h"

#include "support/llm_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace kvr::ai::llm_client {
namespace {

using kvr::test::LlmFake;
using namespace std::chrono_literals;

// The 5 s limit suits replies that end by themselves; tests that stall or hang set their own.
LlmClient stream_client(const LlmFake& fake) {
  AiConfig c = default_ai_config();
  c.llm_api_key = "sk-stream-0001";
  c.llm_base_url = fake.chat_url();
  c.llm_model = "m";
  LlmClient client(c);
  client.set_timeout(5s);
  return client;
}

// The pieces are kept apart so that a test can compare where the client cut them as well as their
// joined text.
struct Collected {
  std::vector<std::string> pieces;
  std::string joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

TEST(SseLineBuffer, EveryCutGivesTheSameLines) {
  // The sample mixes both line endings, an empty line, characters of three and four bytes, and a
  // last line without a line feed.
  const std::string body = "data: 你好\r\n\ndata: 世界🙂\nlast";
  const std::vector<std::string> want = {"data: 你好", "", "data: 世界🙂", "last"};
  // The second cut starts at the first, so the loops cover every split into three parts, including
  // empty parts at either end and in the middle.
  for (std::size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= body.size(); ++cut2) {
      SseLineBuffer buf;
      std::vector<std::string> got;
      // The line arrives as a view, so it is copied into a string before the buffer goes on.
      const auto on_line = [&](std::string_view l) { got.emplace_back(l); };
      buf.feed(std::string_view(body).substr(0, cut1), on_line);
      buf.feed(std::string_view(body).substr(cut1, cut2 - cut1), on_line);
      buf.feed(std::string_view(body).substr(cut2), on_line);
      // "last" has no line feed, so only finish() can deliver it.
      buf.finish(on_line);
      ASSERT_EQ(got, want) << "cuts " << cut1 << "," << cut2;
    }
  }
  // Bytes that are not UTF-8 at all still become U+FFFD.
  SseLineBuffer buf;
  std::vector<std::string> got;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  buf.feed("a\xff" "b\n", [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST(LlmStream, OnePieceWithThreeLinesDoneAndUsage) {
  LlmFake fake;
  // The whole reply goes out in one write, so the client has to take several events out of the
  // same bytes.
  fake.push_chat_reply(LlmFake::Reply::stream({LlmFake::stream_body({"一", "二", "三"}, LlmFake::Usage{3, 4, 7})}));
  Collected got;
  auto reply = stream_client(fake).chat_stream("sys", "q", [&](std::string_view p) { got.pieces.emplace_back(p); });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"一", "二", "三"}));
  EXPECT_EQ(reply->content, "一二三");
  EXPECT_EQ(reply->prompt_tokens, 3u);
  EXPECT_EQ(reply->completion_tokens, 4u);
  const auto req = fake.requests().at(0);
  EXPECT_EQ(req.json["stream"], true);
  // The service is asked to report usage, which is where the counts checked above come from.
  EXPECT_EQ(req.json["stream_options"], (nlohmann::json{{"include_usage", true}}));
  EXPECT_EQ(req.json["max_tokens"], 8192);
  EXPECT_EQ(req.json["messages"].size(), 2u);
}

TEST(LlmStream, LinesAndCharactersCutAcrossWritesAreNotLost) {
  const std::string body = LlmFake::stream_body({"北京", "上海🙂", "广州"});
  const std::string first = LlmFake::sse_content_line("北京");
  // Cut inside the JSON of the second line, inside 上 (second byte of three),
  // inside the emoji (after its first byte) and one byte before a line feed.
  const std::size_t in_line = first.size() + 12;
  // One byte past the start of 上 leaves its first byte in one write and the other two in the next.
  const std::size_t in_char = body.find("上海") + 1;
  const std::size_t in_emoji = body.find("🙂") + 1;
  const std::size_t before_lf = body.find('\n', in_emoji) - 1;
  LlmFake fake;
  // The 20 ms between writes makes it likely that the client reads them one by one; bytes merged
  // into a single read would hide the cuts.
  fake.push_chat_reply(
      LlmFake::Reply::stream(LlmFake::split_bytes(body, {in_line, in_char, in_emoji, before_lf}), 20ms));
  Collected got;
  auto reply = stream_client(fake).chat_with_messages_stream({{"user", "q"}},
                                                             [&](std::string_view p) { got.pieces.emplace_back(p); });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"北京", "上海🙂", "广州"}));
  EXPECT_EQ(reply->content, "北京上海🙂广州");
  // No usage is given to stream_body here, so the count is the one the fake adds by default.
  EXPECT_EQ(reply->prompt_tokens, 10u);
}

TEST(LlmStream, LineRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const auto line = [](const std::string& t) { return LlmFake::sse_content_line(t); };
  // Where a line yields nothing, a good line follows it, which shows both that the first was
  // dropped and that the stream went on. In the first case the "\r" inside the JSON string is
  // content and stays, while the one before the line feed belongs to the line ending. A usage
  // object without its total makes the whole line unreadable, so the content beside it is lost
  // too.
  const std::vector<Case> cases = {
      {"crlf", "data: {\"choices\":[{\"delta\":{\"content\":\"a\\r\"}}]}\r\n\r\n" + line("b"), "a\rb"},
      {"no space after colon", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n" + line("y"), "y"},
      {"empty and absent delta", "data: {\"choices\":[{\"delta\":{\"content\":\"\"}},{\"finish_reason\":\"stop\"}]}\n" +
                                     line("z"),
       "z"},
      {"null content and role only", "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n" +
                                         line("w"),
       "w"},
      {"comments, events and garbage", ": keepalive\nevent: message\nid: 3\ndata: {not json}\n" + line("v"), "v"},
      {"usage without total loses its content",
       "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n" +
           line("kept"),
       "kept"},
      {"done does not end the stream", "data: [DONE]\n" + line("after"), "after"},
      {"last line without line feed", line("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}", "aend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmFake fake;
    fake.push_chat_reply(LlmFake::Reply::stream({c.body}));
    Collected got;
    auto reply = stream_client(fake).chat_stream("s", "u", [&](std::string_view p) { got.pieces.emplace_back(p); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->content, c.want);
    EXPECT_EQ(got.joined(), c.want);
  }
}

// A cancel aborts the transfer at once, also while the service sends nothing
// (before its reply, after some pieces, or streaming without end), and the
// reply holds the pieces handed on before it. The client would otherwise wait
// for its 60 s exchange timeout; the waits here are bounded below that.
TEST(LlmStream, CancelAbortsTheTransferAtOnce) {
  std::vector<std::string> endless;
  // 20000 lines at 5 ms each take at least 100 s, longer than both the 60 s timeout and the 30 s
  // wait, so the stream cannot end by itself in time.
  for (int i = 0; i < 20000; ++i) endless.push_back(LlmFake::sse_content_line(std::to_string(i % 10)));
  struct Case {
    const char* name;
    LlmFake::Reply reply;
    std::size_t cancel_after;  // pieces handed on before the cancel; 0: cancel once the request arrived
  };
  LlmFake::Reply stall_first = LlmFake::Reply::stream({LlmFake::stream_body({"never"})});
  stall_first.stall = 60s;
  LlmFake::Reply stall_after_three = LlmFake::Reply::stream(
      {LlmFake::sse_content_line("一"), LlmFake::sse_content_line("二"), LlmFake::sse_content_line("三"),
       LlmFake::sse_content_line("never") + LlmFake::sse_done_line()});
  // The gate holds back the chunk with index 3, the one with "never", so exactly three pieces can
  // arrive before the silence.
  stall_after_three.gate_before = 3;
  std::vector<Case> cases = {
      {"stall before the reply", stall_first, 0},
      {"stall after three pieces", stall_after_three, 3},
      {"endless stream", LlmFake::Reply::stream(endless, 5ms), 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmFake fake;
    fake.push_chat_reply(c.reply);
    auto client = stream_client(fake);
    client.set_timeout(60s);
    // The flag is atomic because the first case sets it on the test thread while the call reads it
    // on its own.
    std::atomic<bool> cancel{false};
    Collected got;
    // The future is declared last, so it is destroyed first, and the destructor of a std::async
    // future waits for the call. An early return therefore cannot leave the call with dangling
    // references to the locals above.
    auto asked = std::async(std::launch::async, [&] {
      return client.chat_stream(
          "s", "u",
          [&](std::string_view p) {
            got.pieces.emplace_back(p);
            // After a piece is added the size is at least 1, so a cancel_after of 0 never matches
            // here and is left to the test thread.
            if (got.pieces.size() == c.cancel_after) cancel = true;
          },
          [&] { return cancel.load(); });
    });
    if (c.cancel_after == 0) {
      // Waiting for the request makes sure that the cancel hits a running exchange and not one
      // that has yet to be sent.
      ASSERT_TRUE(fake.wait_for_requests(1));
      cancel = true;
    }
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    auto reply = asked.get();
    // A cancelled stream counts as a success that holds the text so far.
    ASSERT_TRUE(reply) << reply.error();
    // Equality also means that no piece is handed on after the cancel, even if more bytes have
    // already arrived.
    EXPECT_EQ(got.pieces.size(), c.cancel_after);
    EXPECT_EQ(reply->content, got.joined());
    // Releases the chunk that the second case still holds at the gate.
    fake.open_gate();
  }
}

// A client whose question was cancelled aborts its plain exchanges too, and
// tries them no more.
TEST(LlmStream, ACancelledExchangeIsNotTriedAgain) {
  LlmFake fake;
  LlmFake::Reply stalled = LlmFake::Reply::json(LlmFake::chat_completion_body("late"));
  stalled.stall = 60s;
  // The handler would stall a second attempt in the same way, so the request count below shows
  // whether there was one.
  fake.set_chat_handler([stalled](const LlmFake::Request&) { return stalled; });
  auto client = stream_client(fake);
  client.set_timeout(60s);
  std::atomic<bool> cancel{false};
  // A plain exchange takes no cancel function as an argument, so the check is set on the client.
  client.set_cancel_check([&] { return cancel.load(); });
  auto asked = std::async(std::launch::async, [&] { return client.chat("s", "u"); });
  ASSERT_TRUE(fake.wait_for_requests(1));
  cancel = true;
  ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
  auto reply = asked.get();
  ASSERT_FALSE(reply);
  // Unlike a cancelled stream, a cancelled plain exchange is an error, and its text carries no
  // retry prefix.
  EXPECT_EQ(reply.error(), kCancelledText);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(LlmStream, Failures) {
  {
    LlmFake fake;
    fake.push_chat_reply(LlmFake::Reply::text("overloaded", 503));
    auto reply = stream_client(fake).chat_stream("s", "u", {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "LLM API error: HTTP 503 - overloaded");
    EXPECT_EQ(fake.request_count(), 1u);  // no retry
  }
  {
    LlmFake fake;
    auto r = LlmFake::Reply::stream({LlmFake::sse_content_line("shown")});
    // The service sends one line and then neither goes on nor ends the reply, so the 300 ms limit
    // has to end the call.
    r.hang = true;
    fake.push_chat_reply(r);
    auto client = stream_client(fake);
    client.set_timeout(300ms);
    Collected got;
    auto reply = client.chat_stream("s", "u", [&](std::string_view p) { got.pieces.emplace_back(p); });
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Stream error: ")) << reply.error();
    // The piece handed on before the failure stays with the caller, although the call itself
    // returns only an error.
    EXPECT_EQ(got.pieces, std::vector<std::string>{"shown"});
  }
  {
    std::string dead;
    {
      LlmFake gone;
      dead = gone.chat_url();
    }
    AiConfig c = default_ai_config();
    c.llm_base_url = dead;
    auto reply = LlmClient(c).chat_stream("s", "u", {});
    ASSERT_FALSE(reply);
    // A failure before the reply begins has its own prefix, different from the "Stream error: " of
    // one that breaks midway.
    EXPECT_TRUE(reply.error().starts_with("LLM stream request failed: ")) << reply.error();
  }
}

}  // namespace
}  // namespace kvr::ai::llm_client
