// A loopback fake of the OpenAI-compatible model service for tests: chat
// completions with and without `stream`, and embeddings, on 127.0.0.1 with a
// free port. Replies are scripted per request (a queue, then a handler, then a
// default), written piece by piece as separate TCP writes (so a server-sent
// event line or a UTF-8 character can be cut at a write boundary), and can
// stall, hang open, answer error statuses or malformed bodies. Every request
// is recorded.
//
//   kvr::test::LlmFake fake;
//   config.llm_base_url = fake.chat_url();
//   fake.push_chat_reply(LlmFake::Reply::stream(LlmFake::split_bytes(LlmFake::stream_body({"你好", "世界"}), {7})));
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::test {

class LlmFake {
 public:
  struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
  };

  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    // The body, written one piece per TCP write (chunked when more than one).
    std::vector<std::string> pieces;
    // Hold the reply head back this long (released early when the fake stops).
    std::chrono::milliseconds stall{0};
    // Wait between two pieces, so the client reads them separately.
    std::chrono::milliseconds gap{0};
    // Before writing this piece, wait until open_gate() (or the fake stops).
    std::optional<std::size_t> gate_before;
    // After the last piece keep the body open until the fake stops (a server
    // that stalls mid-stream).
    bool hang = false;

    // One-piece replies.
    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status);
    // A server-sent-event reply of the given pieces.
    static Reply stream(std::vector<std::string> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  };

  struct Request {
    std::string path;           // "/v1/chat/completions", "/v1/embeddings"
    std::string authorization;  // the Authorization header as sent ("" when none)
    std::string content_type;
    std::string body;           // raw bytes
    nlohmann::json json;        // the body parsed (null when it is not JSON)
    bool is_chat() const;
    bool is_embedding() const;
    bool stream() const;        // json["stream"] == true
  };

  using Handler = std::function<Reply(const Request&)>;

  // Default replies: a chat completion (or a stream of it, in pieces of up to
  // three characters, then a usage line and "data: [DONE]") whose content is
  // default_chat_content(); embeddings of fake_embedding(text, dimension).
  LlmFake();
  ~LlmFake();
  LlmFake(const LlmFake&) = delete;
  LlmFake& operator=(const LlmFake&) = delete;

  std::string base_url() const;        // "http://127.0.0.1:<port>/v1/"
  std::string chat_url() const;        // base_url() + "chat/completions"
  std::string embeddings_url() const;  // base_url() + "embeddings"

  // Replies taken in order by the next chat / embedding requests.
  void push_chat_reply(Reply reply);
  void push_embedding_reply(Reply reply);
  // Answers chat / embedding requests once their queue is empty.
  void set_chat_handler(Handler handler);
  void set_embedding_handler(Handler handler);
  void set_default_chat_content(std::string content);
  void set_embedding_dimension(std::size_t dimension);
  // Releases a reply waiting at its gate.
  void open_gate();

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least `n` requests have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Body builders.
  static std::string chat_completion_body(const std::string& content, std::optional<Usage> usage = Usage{10, 5, 15});
  // "data: {chunk with one choice whose delta content is text}\n\n"
  static std::string sse_content_line(const std::string& text);
  static std::string sse_usage_line(Usage usage);
  static std::string sse_done_line();  // "data: [DONE]\n\n"
  // Content lines, the usage line (when given) and the done line.
  static std::string stream_body(const std::vector<std::string>& contents,
                                 std::optional<Usage> usage = Usage{10, 5, 15});
  // `text` cut at the given byte offsets (ascending) into pieces.
  static std::vector<std::string> split_bytes(const std::string& text, const std::vector<std::size_t>& cuts);
  // {"object":"list","data":[{"embedding":[...],"index":i}...],"model":"fake-embedding"};
  // `indices` (when given) replaces the positions written.
  static std::string embedding_body(const std::vector<std::vector<float>>& vectors,
                                    const std::vector<std::size_t>& indices = {});
  // A deterministic unit vector for a text.
  static std::vector<float> fake_embedding(const std::string& text, std::size_t dimension);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::test
