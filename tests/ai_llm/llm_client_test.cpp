/*
 * Checks the plain, unstreamed exchange with a chat service: the JSON sent, the reading of the
 * reply, the repeated attempts and the wording of errors. Most tests set up a fake's replies, send
 * through quick_client and look at the result or at the recorded requests. A queued reply serves
 * one attempt, so a call that is meant to fail needs three of them or a handler that answers each
 * time. The transport tests call send_chat_request directly, which gives the bare error without
 * the prefix that the retrying calls add. The last test only turns a request into text.
 */
#include "ai/llm_client/llm_client.h"

#include "support/llm_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kvr::ai::llm_client {
namespace {

using kvr::test::LlmFake;
using namespace std::chrono_literals;

AiConfig fake_config(const LlmFake& fake, std::string key = "sk-test-key-0001") {
  AiConfig c = default_ai_config();
  c.llm_api_key = std::move(key);
  c.llm_base_url = fake.chat_url();
  c.llm_model = "test-model";
  return c;
}

// Tests that go through all three attempts would otherwise wait out the normal retry delay. The
// fake has to outlive the client's calls, since the client knows it by URL.
LlmClient quick_client(const LlmFake& fake, std::string key = "sk-test-key-0001") {
  LlmClient client(fake_config(fake, std::move(key)));
  client.set_retry_delay(1ms);
  client.set_timeout(5s);
  return client;
}

TEST(LlmClientChat, SendsTheDocumentedBodyAndReadsTheFirstChoice) {
  LlmFake fake;
  // The reply carries members the client has no use for, such as "id" and "extra", and a second
  // choice; none of them may disturb the reading of the first.
  fake.push_chat_reply(LlmFake::Reply::json(
      R"({"id":"x","object":"chat.completion","created":1,"choices":[)"
      R"({"index":0,"message":{"role":"assistant","content":"第一","extra":1},"finish_reason":"stop"},)"
      R"({"index":1,"message":{"role":"assistant","content":"第二"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})"));
  auto reply = quick_client(fake).chat("", "你好");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->content, "第一");
  EXPECT_EQ(reply->prompt_tokens, 11u);
  EXPECT_EQ(reply->completion_tokens, 7u);

  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-test-key-0001");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  // The empty system prompt is sent as a message and not dropped. The temperature and the token
  // limit are the values chat() fills in, as the caller gives neither.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"test-model","messages":[{"role":"system","content":""},{"role":"user","content":"你好"}],)"
            R"("temperature":0.3,"max_tokens":8192,"stream":false})");
}

TEST(LlmClientChat, MessagesAndOptionsAreSentUnchanged) {
  LlmFake fake;
  const std::vector<Message> messages = {{"system", "s"}, {"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}};
  auto reply = quick_client(fake, "").chat_with_messages(messages, 0.1f, 512);
  ASSERT_TRUE(reply) << reply.error();
  const auto req = fake.requests().at(0);
  EXPECT_EQ(req.authorization, "Bearer");  // "Bearer " as sent; the server drops trailing blanks
  // 0.1f widened to a double would print as 0.10000000149011612, so the client has to write the
  // shortest text that stands for the float.
  EXPECT_EQ(req.json["temperature"].dump(), "0.1");
  EXPECT_EQ(req.json["max_tokens"], 512);
  ASSERT_EQ(req.json["messages"].size(), 4u);
  EXPECT_EQ(req.json["messages"][2]["role"], "assistant");
  EXPECT_EQ(req.json["messages"][3]["content"], "q2");
}

TEST(LlmClientChat, RetriesEveryFailureTwiceThenReportsTheLast) {
  LlmFake fake;
  // The first attempt fails by status and the second by an unreadable body under a good status;
  // both must lead to another attempt.
  fake.push_chat_reply(LlmFake::Reply::text("busy", 500));
  fake.push_chat_reply(LlmFake::Reply::json("not json"));
  fake.push_chat_reply(LlmFake::Reply::json(LlmFake::chat_completion_body("third")));
  auto ok = quick_client(fake).chat("s", "u");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content, "third");
  EXPECT_EQ(fake.request_count(), 3u);

  LlmFake refusing;
  // A 401 is tried again like other failures. The bodies differ so that the error shows which
  // attempt it reports.
  for (const char* body : {"first", "second", "third body"}) refusing.push_chat_reply(LlmFake::Reply::text(body, 401));
  auto err = quick_client(refusing).chat("s", "u");
  ASSERT_FALSE(err);
  // The "3 retries" in the text are three requests in all, the first one included.
  EXPECT_EQ(err.error(), "LLM request failed after 3 retries: LLM API error: HTTP 401 - third body");
  EXPECT_EQ(refusing.request_count(), 3u);
}

TEST(LlmClientChat, ReplyShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // content on success, or the error's beginning after the retry prefix
    bool ok;
  };
  const std::string choice = R"({"message":{"role":"assistant","content":"c"},"finish_reason":"stop"})";
  // Usage may be absent or null, but once it is an object it needs its total. The finish reason
  // must be present and not null. In the repeated member case the second list is valid, so a
  // parser that keeps the last duplicate would wrongly give a success.
  const std::vector<Case> cases = {
      {"no usage", R"({"choices":[)" + choice + "]}", "c", true},
      {"usage null", R"({"choices":[)" + choice + R"(],"usage":null})", "c", true},
      {"empty content", R"({"choices":[{"message":{"role":"assistant","content":""},"finish_reason":"stop"}]})", "",
       true},
      {"blanks around", "  \n" + std::string(R"({"choices":[)") + choice + "]}\n ", "c", true},
      {"empty choices", R"({"choices":[]})", "Empty LLM response choices", false},
      {"no choices", R"({"usage":null})", "Failed to parse LLM response: ", false},
      {"finish_reason missing", R"({"choices":[{"message":{"role":"a","content":"c"}}]})",
       "Failed to parse LLM response: ", false},
      {"finish_reason null", R"({"choices":[{"message":{"role":"a","content":"c"},"finish_reason":null}]})",
       "Failed to parse LLM response: ", false},
      {"content missing", R"({"choices":[{"message":{"role":"a"},"finish_reason":"stop"}]})",
       "Failed to parse LLM response: ", false},
      {"usage without total", R"({"choices":[)" + choice + R"(],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       "Failed to parse LLM response: ", false},
      {"repeated member", R"({"choices":[],"choices":[)" + choice + "]}", "Failed to parse LLM response: ", false},
      {"trailing text", R"({"choices":[)" + choice + "]} x", "Failed to parse LLM response: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmFake fake;
    // A handler answers each of the three attempts with the same body, where a queued reply would
    // serve only the first.
    fake.set_chat_handler([&](const LlmFake::Request&) { return LlmFake::Reply::json(c.body); });
    auto reply = quick_client(fake).chat("s", "u");
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->content, c.want);
      // The successful cases carry no token counts, and the field must then be unset, not 0.
      EXPECT_FALSE(reply->prompt_tokens);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with("LLM request failed after 3 retries: " + c.want)) << reply.error();
      // A reply that cannot be used is asked for again just as a failed request is.
      EXPECT_EQ(fake.request_count(), 3u);
    }
  }
}

TEST(LlmClientChat, TransportFailuresAreToldApart) {
  LlmFake fake;
  // Timeout: the reply head never comes within the client's limit.
  fake.set_chat_handler([](const LlmFake::Request&) {
    // The reply itself is good; the 3 s stall against the 200 ms limit is what makes the call
    // fail.
    auto r = LlmFake::Reply::json(LlmFake::chat_completion_body("late"));
    r.stall = 3s;
    return r;
  });
  LlmClient slow = quick_client(fake);
  slow.set_timeout(200ms);
  // The braces fill the request by position: model, messages, temperature, token limit, stream
  // flag and stream options.
  auto timeout = slow.send_chat_request("t", ChatRequest{"m", {{"user", "q"}}, 0.3f, 10, false, {}});
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(timeout.error().starts_with("LLM request timeout: ")) << timeout.error();

  // Connection refused: a port nothing listens on any more.
  std::string dead_url;
  {
    // The fake lives only in this block, so the URL copied out of it is a well-formed local
    // address whose server has gone.
    LlmFake gone;
    dead_url = gone.chat_url();
  }
  AiConfig c = default_ai_config();
  c.llm_base_url = dead_url;
  auto refused = LlmClient(c).send_chat_request("t", ChatRequest{"m", {}, 0.3f, 10, false, {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("LLM request connection error: ")) << refused.error();

  // A keyed request never goes over plain http to another machine.
  c.llm_base_url = "http://example.com/v1/chat/completions";
  c.llm_api_key = "sk-never-sent-0001";
  auto plain = LlmClient(c).send_chat_request("t", ChatRequest{"m", {}, 0.3f, 10, false, {}});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("LLM request failed: ")) << plain.error();
  // The search is for the beginning of the key, so a shortened key in the message would be found
  // too.
  EXPECT_EQ(plain.error().find("sk-never-sent"), std::string::npos);
}

TEST(LlmClientChat, AnEchoedKeyIsMaskedInTheErrorText) {
  LlmFake fake;
  // The 401 is retried, so a handler echoes the key on each attempt and the final error is sure to
  // contain an echo.
  fake.set_chat_handler([](const LlmFake::Request& r) {
    // The header is "Bearer " plus the key; cutting seven characters leaves the key alone.
    return LlmFake::Reply::text(R"({"error":"invalid key )" + r.authorization.substr(7) + "\"}", 401);
  });
  auto reply = quick_client(fake, "sk-secret-abcdef123").chat("s", "u");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().find("sk-secret-abcdef123"), std::string::npos) << reply.error();
  // The text around the key must survive, so the masking replaces the key and not the whole body.
  EXPECT_NE(reply.error().find("invalid key ***"), std::string::npos) << reply.error();
}

TEST(ChatRequestJson, StreamOptionsOnlyWhenPresent) {
  // The quote in the model and the line feed in the content must come out as JSON escapes.
  ChatRequest r{"m\"x", {{"user", "a\nb"}}, 0.1f, 7, true, StreamOptions{true}};
  EXPECT_EQ(chat_request_json(r),
            R"({"model":"m\"x","messages":[{"role":"user","content":"a\nb"}],"temperature":0.1,"max_tokens":7,)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  // Without a value the member has to be left out altogether; a null would still contain its name
  // and fail the search.
  r.stream_options.reset();
  r.stream = false;
  EXPECT_EQ(chat_request_json(r).find("stream_options"), std::string::npos);
}

}  // namespace
}  // namespace kvr::ai::llm_client
