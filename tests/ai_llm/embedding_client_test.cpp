/*
 * Runs the embedding client against a fake server and checks the request it sends, the order of
 * the vectors it returns, its batch limits and its error texts. The client tests point a client at
 * the fake through embedding_config, queue a reply first where they need a particular one, and
 * then read the result or the requests that the fake recorded. The last test needs no server: it
 * fixes the byte layout of a stored vector and its way back.
 */
#include "ai/embedding/embedding_client.h"

#include "support/llm_fake.h"

#include <gtest/gtest.h>

namespace kvr::ai::embedding {
namespace {

using kvr::test::LlmFake;
using namespace std::chrono_literals;

// The default chat key differs from the embedding keys used here, so the Authorization header
// shows which of the two was sent.
AiConfig embedding_config(const LlmFake& fake, std::string embedding_key, std::string llm_key = "sk-chat-0001") {
  AiConfig c = default_ai_config();
  c.llm_api_key = std::move(llm_key);
  c.embedding_api_key = std::move(embedding_key);
  c.embedding_base_url = fake.embeddings_url();
  c.embedding_model = "BAAI/bge-m3";
  return c;
}

TEST(EmbeddingClient, SendsModelAndInputsAndOrdersVectorsByIndex) {
  LlmFake fake;
  // These values are exact in binary, so comparing floats with EXPECT_EQ still holds after their
  // trip through JSON text.
  const std::vector<std::vector<float>> vectors = {{0.5f, 1.0f}, {2.0f, -3.25f}, {4.0f, 5.0f}};
  // The reply lists the indices 2, 0, 1.
  fake.push_embedding_reply(LlmFake::Reply::json(
      LlmFake::embedding_body({vectors[2], vectors[0], vectors[1]}, {2, 0, 1})));
  EmbeddingClient client(embedding_config(fake, "sk-emb-0001"));
  auto got = client.embed_batch({"北京\"酒店\"", "b", "c"});
  ASSERT_TRUE(got) << got.error();
  // The first vector to arrive is vectors[2] with index 2, so equality holds only if the client
  // places vectors by index and not by arrival.
  EXPECT_EQ(*got, vectors);
  const auto req = fake.requests().at(0);
  // The body is compared as text, which fixes the member order, the escaped quotes and the
  // unescaped UTF-8.
  EXPECT_EQ(req.body, R"({"model":"BAAI/bge-m3","input":["北京\"酒店\"","b","c"]})");
  EXPECT_EQ(req.authorization, "Bearer sk-emb-0001");
  EXPECT_EQ(req.content_type, "application/json");
}

TEST(EmbeddingClient, KeyFallsBackToTheChatKey) {
  LlmFake fake;
  // No reply is queued, so the fake's own default answer has to satisfy the client here.
  ASSERT_TRUE(EmbeddingClient(embedding_config(fake, "")).embed("x"));
  ASSERT_TRUE(EmbeddingClient(embedding_config(fake, "", "")).embed("x"));
  const auto reqs = fake.requests();
  EXPECT_EQ(reqs[0].authorization, "Bearer sk-chat-0001");
  EXPECT_EQ(reqs[1].authorization, "Bearer");  // "Bearer " as sent; the server drops trailing blanks
}

TEST(EmbeddingClient, BatchLimits) {
  LlmFake fake;
  EmbeddingClient client(embedding_config(fake, "k"));
  auto none = client.embed_batch({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto too_many = client.embed_batch(std::vector<std::string>(101, "t"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "Batch size 101 exceeds maximum of 100");
  // Neither the empty batch nor the one of 101 texts may reach the server; the batch of 100 then
  // goes out as a single request.
  EXPECT_EQ(fake.request_count(), 0u);
  auto hundred = client.embed_batch(std::vector<std::string>(100, "t"));
  ASSERT_TRUE(hundred) << hundred.error();
  EXPECT_EQ(hundred->size(), 100u);
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(EmbeddingClient, FailureTexts) {
  struct Case {
    const char* name;
    LlmFake::Reply reply;
    std::string want;  // exact, or a beginning when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"error status", LlmFake::Reply::text("oops", 500), "Embedding API error: HTTP 500 - oops"},
      {"count mismatch", LlmFake::Reply::json(LlmFake::embedding_body({{1.0f}, {2.0f}})),
       "Embedding count mismatch: expected 3, got 2"},
      {"model missing", LlmFake::Reply::json(R"({"data":[{"embedding":[1],"index":0}]})"),
       "Failed to parse embedding response: "},
      {"negative index", LlmFake::Reply::json(R"({"data":[{"embedding":[1],"index":-1}],"model":"m"})"),
       "Failed to parse embedding response: "},
      {"fractional index", LlmFake::Reply::json(R"({"data":[{"embedding":[1],"index":0.5}],"model":"m"})"),
       "Failed to parse embedding response: "},
      {"not json", LlmFake::Reply::json("<html>"), "Failed to parse embedding response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlmFake fake;
    fake.push_embedding_reply(c.reply);
    // Three inputs against two vectors give "expected 3, got 2". The other cases send one input,
    // which matches the single vector in their replies, so a count mismatch cannot hide the parse
    // error.
    const bool three = std::string(c.name) == "count mismatch";
    EmbeddingClient client(embedding_config(fake, "k"));
    auto got = three ? client.embed_batch({"a", "b", "c"}) : client.embed_batch({"a"});
    ASSERT_FALSE(got);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // A stalled service ends with the client's timeout; a closed port fails to send.
  LlmFake fake;
  auto stalled = LlmFake::Reply::json(LlmFake::embedding_body({{1.0f}}));
  stalled.stall = 3s;
  fake.push_embedding_reply(stalled);
  EmbeddingClient slow(embedding_config(fake, "k"));
  slow.set_timeout(200ms);
  auto timeout = slow.embed("a");
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(timeout.error().starts_with("Embedding request failed: ")) << timeout.error();

  AiConfig remote = embedding_config(fake, "sk-remote-0001");
  remote.embedding_base_url = "http://example.com/v1/embeddings";
  auto plain = EmbeddingClient(remote).embed("a");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("Embedding request failed: ")) << plain.error();
  // Even the beginning of the key must not show up in the error text.
  EXPECT_EQ(plain.error().find("sk-remote"), std::string::npos);
}

TEST(EmbeddingBlob, LittleEndianFloatsAndBack) {
  const Vector v = {1.0f, -2.5f, 0.0f, 3.4028235e38f};
  const std::string blob = encode_embedding_blob(v);
  ASSERT_EQ(blob.size(), 16u);
  // 1.0f is 0x3f800000, so its low byte comes first: 00 00 80 3f. The explicit length is needed
  // because the literal starts with NUL bytes, at which a plain string constructor would stop.
  EXPECT_EQ(blob.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(blob.substr(4, 4), std::string("\x00\x00\x20\xc0", 4));
  Vector back;
  decode_embedding_blob(blob, back);
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace kvr::ai::embedding
