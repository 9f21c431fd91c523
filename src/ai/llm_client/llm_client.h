// The one client for the OpenAI-compatible chat-completions service: a bearer
// key, a complete endpoint URL and a model, copied from an AiConfig. Every
// operation is synchronous and runs on the caller's worker; a client keeps no
// state between requests, so one client may serve several threads at once.
// Errors are English texts with fixed beginnings ("LLM request failed after ",
// "LLM API error: HTTP ", "Stream error: " ...) for the flows to log or fall
// back on; they never carry the key.
#pragma once

#include "ai/ai_config.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::llm_client {

// One chat message; `role` is "system", "user", "assistant" or a role copied
// from a stored conversation.
struct Message {
  std::string role;
  std::string content;
  bool operator==(const Message&) const = default;
};

struct StreamOptions {
  bool include_usage = true;
  bool operator==(const StreamOptions&) const = default;
};

// The body of every chat-completions request, streamed or not.
struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  float temperature = 0.3f;
  std::uint32_t max_tokens = 8192;
  bool stream = false;
  std::optional<StreamOptions> stream_options;  // present only for streamed requests
};

// What every chat operation returns: the first choice's text and, when the
// service reported usage, the token counts.
struct ChatReply {
  std::string content;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  bool operator==(const ChatReply&) const = default;
};

// Receives each streamed piece of answer text in arrival order, on the
// caller's thread; it cannot fail the stream.
using PieceHandler = std::function<void(std::string_view piece)>;
// Asked while an exchange runs, also while no bytes arrive, whether the
// question was cancelled; empty: never cancelled.
using CancelCheck = std::function<bool()>;

// The error of a non-streamed exchange that a cancel ended.
inline constexpr std::string_view kCancelledText = "LLM request cancelled";

class LlmClient {
 public:
  // Copies the chat key, URL and model; 120 s per exchange.
  explicit LlmClient(const AiConfig& config);

  // chat_with_options with temperature 0.3 and 8192 tokens.
  std::expected<ChatReply, std::string> chat(std::string_view system_prompt, std::string_view user_prompt) const;
  // Two messages, "system" then "user" (both sent even when empty); at most
  // three attempts, 1 s and 2 s apart; the error is "LLM request failed after
  // 3 retries: " + the last attempt's error.
  std::expected<ChatReply, std::string> chat_with_options(std::string_view system_prompt,
                                                          std::string_view user_prompt, float temperature,
                                                          std::uint32_t max_tokens) const;
  // The list sent unchanged, with the same retries.
  std::expected<ChatReply, std::string> chat_with_messages(const std::vector<Message>& messages, float temperature,
                                                           std::uint32_t max_tokens) const;

  // Streamed answers (temperature 0.3, 8192 tokens, usage requested), one
  // attempt: each piece goes to `on_piece` as soon as its line is complete.
  // Once `cancelled` (or the client's cancel check) answers true, the transfer
  // is aborted at once, also while no bytes arrive, no more pieces are handed
  // on, and the reply holds the text handed on before. A read failure or
  // timeout: "Stream error: " + cause.
  std::expected<ChatReply, std::string> chat_with_messages_stream(const std::vector<Message>& messages,
                                                                  const PieceHandler& on_piece,
                                                                  const CancelCheck& cancelled = {}) const;
  std::expected<ChatReply, std::string> chat_stream(std::string_view system_prompt, std::string_view user_prompt,
                                                    const PieceHandler& on_piece,
                                                    const CancelCheck& cancelled = {}) const;

  // One non-streamed exchange, no retry; logs the request and the reply.
  std::expected<ChatReply, std::string> send_chat_request(std::string_view call_site,
                                                          const ChatRequest& request) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }

  // Test and tuning knobs: the whole-exchange timeout (default 120 s) and the
  // first wait between attempts (default 1 s, doubled after each failure).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void set_retry_delay(std::chrono::milliseconds first_delay) { retry_delay_ = first_delay; }
  // Every exchange of this client (and of its copies made afterwards) is
  // aborted once `cancelled` answers true: a non-streamed one fails with
  // kCancelledText and is not tried again, a stream ends as above.
  void set_cancel_check(CancelCheck cancelled) { cancel_ = std::move(cancelled); }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::expected<ChatReply, std::string> with_retries(std::string_view call_site, const ChatRequest& request) const;
  std::expected<ChatReply, std::string> send_stream_request(std::string_view call_site, const ChatRequest& request,
                                                            const PieceHandler& on_piece,
                                                            const CancelCheck& cancelled) const;
  // `text` with every occurrence of the key masked, for error texts.
  std::string without_key(std::string text) const;
  // Waits `delay` between two attempts, or less when cancelled meanwhile.
  void pause(std::chrono::milliseconds delay) const;

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::chrono::milliseconds timeout_{120000};
  std::chrono::milliseconds retry_delay_{1000};
  CancelCheck cancel_;
};

// The compact JSON body: model, messages, temperature (shortest float form),
// max_tokens, stream, and stream_options only when present.
std::string chat_request_json(const ChatRequest& request);

// INFO "[LLM Request] call_site=... model=... stream=... temperature=...
// max_tokens=... messages=N" plus one line and the content per message.
void log_llm_request(std::string_view call_site, const ChatRequest& request);
// INFO "[LLM Response] call_site=... stream=...[ prompt_tokens=.. completion_tokens=..] chars=N" and the content.
void log_llm_response(std::string_view call_site, bool stream, const ChatReply& reply);

// Splits a streamed body into lines across network reads: bytes are kept
// until their line feed arrives, so a line or a UTF-8 character cut between
// two reads is joined before it is decoded; finish() hands on the rest.
class SseLineBuffer {
 public:
  // Calls `on_line` for each complete line (line feed and a carriage return
  // before it removed), decoded as UTF-8 with invalid bytes as U+FFFD.
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& on_line);
  // The text after the last line feed, if any, as a last line.
  void finish(const std::function<void(std::string_view line)>& on_line);

 private:
  std::string pending_;
};

}  // namespace kvr::ai::llm_client
