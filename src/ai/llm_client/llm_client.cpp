/*
 * Talks to a chat-completion service over HTTP, either for a whole reply or for a stream of
 * pieces. The public calls build a ChatRequest; plain calls go through with_retries to
 * send_chat_request, while streaming calls go straight to send_stream_request and are sent once. A
 * streamed body passes through SseLineBuffer, which turns arbitrary byte pieces into lines, and
 * each data line is read as a small JSON record. The client's own cancel check is consulted on
 * both paths; a streaming call can bring a second one. Failures come back as error text.
 */
#include "ai/llm_client/llm_client.h"

#include "logger/logger.h"
#include "util/http_client.h"
#include "util/json_reader.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

namespace kvr::ai::llm_client {

// The type_identity argument carries no data; it only selects the overload for the type to be
// read. The same pattern serves the reply records below.
constexpr auto json_record(std::type_identity<Message>) {
  using namespace util::json;
  return record<Message>("Message", field("role", &Message::role), field("content", &Message::content));
}

namespace {

// Reply records as the service sends them; unknown members are ignored, a
// repeated member is an error.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};
constexpr auto json_record(std::type_identity<Usage>) {
  using namespace util::json;
  return record<Usage>("Usage", field("prompt_tokens", &Usage::prompt_tokens),
                       field("completion_tokens", &Usage::completion_tokens),
                       field("total_tokens", &Usage::total_tokens));
}

// A reply may carry several choices; send_chat_request uses the first one.
struct Choice {
  Message message;
  std::string finish_reason;
};
constexpr auto json_record(std::type_identity<Choice>) {
  using namespace util::json;
  return record<Choice>("Choice", field("message", &Choice::message), field("finish_reason", &Choice::finish_reason));
}

struct ChatResponse {
  std::vector<Choice> choices;
  // Optional: without it the reply is still good and its token counts stay unset.
  std::optional<Usage> usage;
};
constexpr auto json_record(std::type_identity<ChatResponse>) {
  using namespace util::json;
  return record<ChatResponse>("ChatResponse", field("choices", &ChatResponse::choices),
                              field("usage", &ChatResponse::usage));
}

struct StreamDelta {
  // Events may carry no text; the stream reader skips a delta whose content is absent or empty.
  std::optional<std::string> content;
};
constexpr auto json_record(std::type_identity<StreamDelta>) {
  using namespace util::json;
  return record<StreamDelta>("StreamDelta", field("content", &StreamDelta::content));
}

struct StreamChoice {
  std::optional<StreamDelta> delta;
  std::optional<std::string> finish_reason;
};
constexpr auto json_record(std::type_identity<StreamChoice>) {
  using namespace util::json;
  return record<StreamChoice>("StreamChoice", field("delta", &StreamChoice::delta),
                              field("finish_reason", &StreamChoice::finish_reason));
}

// An event with no choices is still of use, since its usage is read before the choices are walked.
struct StreamChunk {
  std::vector<StreamChoice> choices;
  std::optional<Usage> usage;
};
constexpr auto json_record(std::type_identity<StreamChunk>) {
  using namespace util::json;
  return record<StreamChunk>("StreamChunk", field_or_default("choices", &StreamChunk::choices),
                             field("usage", &StreamChunk::usage));
}

std::string shortest_float(float value) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::vector<Message> system_and_user(std::string_view system_prompt, std::string_view user_prompt) {
  return {Message{"system", std::string(system_prompt)}, Message{"user", std::string(user_prompt)}};
}

// The url is used as it stands, so the configured base URL has to name the full endpoint. Plain
// and streaming calls both come through here and share headers and timeout.
util::http::Request post_request(const std::string& url, const std::string& key, const ChatRequest& request,
                                 std::chrono::milliseconds timeout) {
  util::http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  r.body = chat_request_json(request);
  r.total_timeout = timeout;
  return r;
}

// Redirects count as failures too: 302 is outside the range.
bool success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

// Writes the body by hand so that the member order is fixed and the temperature keeps its short
// form. Model, roles and contents go through write_string because they need JSON quoting; the
// other values are numbers and booleans.
std::string chat_request_json(const ChatRequest& request) {
  std::string out = "{\"model\":";
  util::json::write_string(out, request.model);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    util::json::write_string(out, request.messages[i].role);
    out += ",\"content\":";
    util::json::write_string(out, request.messages[i].content);
    out += '}';
  }
  out += "],\"temperature\":";
  out += shortest_float(request.temperature);
  out += ",\"max_tokens\":";
  out += std::to_string(request.max_tokens);
  out += ",\"stream\":";
  out += request.stream ? "true" : "false";
  // Without options the member is left out altogether, not sent as null.
  if (request.stream_options) {
    out += ",\"stream_options\":{\"include_usage\":";
    out += request.stream_options->include_usage ? "true" : "false";
    out += '}';
  }
  out += '}';
  return out;
}

void log_llm_request(std::string_view call_site, const ChatRequest& request) {
  // The callable holds references to the arguments, so it has to run before this function returns.
  logger::log_lazy(logger::Level::Info, [&] {
    std::string m = fmt::format("[LLM Request] call_site={} model={} stream={} temperature={} max_tokens={} messages={}",
                                call_site, request.model, request.stream ? "true" : "false",
                                shortest_float(request.temperature), request.max_tokens, request.messages.size());
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
      const Message& msg = request.messages[i];
      // Each message follows its header line in full, however long it is.
      m += fmt::format("\n[LLM Request] message[{}] role={} chars={}\n", i, msg.role,
                       util::text::char_count(msg.content));
      m += msg.content;
    }
    return m;
  });
}

void log_llm_response(std::string_view call_site, bool stream, const ChatReply& reply) {
  logger::log_lazy(logger::Level::Info, [&] {
    std::string usage;
    // Needs both counts; with one missing the log line names neither.
    if (reply.prompt_tokens && reply.completion_tokens) {
      usage = fmt::format(" prompt_tokens={} completion_tokens={}", *reply.prompt_tokens, *reply.completion_tokens);
    }
    return fmt::format("[LLM Response] call_site={} stream={}{} chars={}\n{}", call_site, stream ? "true" : "false",
                       usage, util::text::char_count(reply.content), reply.content);
  });
}

// Keeps the unfinished tail between calls. Feeding "data: a\r\nda" hands on "data: a" and keeps
// "da"; feeding "ta: b\n" then hands on "data: b". `on_line` must not feed or finish the same
// buffer, as the loop is still walking it.
void SseLineBuffer::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    std::string_view raw(pending_.data() + start, nl - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Conversion waits for the whole line. A character whose bytes arrive in two pieces is joined
    // again by then, and would be damaged if each piece were converted alone.
    on_line(util::utf8::to_valid(raw));
    start = nl + 1;
  }
  // Erased once after the loop, so the remaining bytes are moved once and not per line.
  pending_.erase(0, start);
}

void SseLineBuffer::finish(const std::function<void(std::string_view)>& on_line) {
  if (pending_.empty()) return;
  std::string rest = std::move(pending_);
  // A moved-from string has an unspecified value, so it is cleared explicitly; a second finish()
  // then finds nothing to hand on.
  pending_.clear();
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  on_line(util::utf8::to_valid(rest));
}

LlmClient::LlmClient(const AiConfig& config)
    : api_key_(config.llm_api_key), base_url_(config.llm_base_url), model_(config.llm_model) {}

// Applied to transport messages and reply bodies before they go into an error text, since either
// could repeat the key.
std::string LlmClient::without_key(std::string text) const { return mask_key(std::move(text), api_key_); }

// Sleeps in slices of at most 20 ms so that a cancel is noticed soon: a delay of 50 ms is slept as
// about 20, 20 and 10. It returns the same way on expiry and on cancel, so the caller has to check
// for the cancel itself.
void LlmClient::pause(std::chrono::milliseconds delay) const {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!(cancel_ && cancel_())) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

std::expected<ChatReply, std::string> LlmClient::chat(std::string_view system_prompt,
                                                      std::string_view user_prompt) const {
  return chat_with_options(system_prompt, user_prompt, 0.3f, 8192);
}

std::expected<ChatReply, std::string> LlmClient::chat_with_options(std::string_view system_prompt,
                                                                   std::string_view user_prompt, float temperature,
                                                                   std::uint32_t max_tokens) const {
  // The last two values mean no streaming and no stream options.
  ChatRequest request{model_, system_and_user(system_prompt, user_prompt), temperature, max_tokens, false, {}};
  return with_retries("chat_with_options", request);
}

std::expected<ChatReply, std::string> LlmClient::chat_with_messages(const std::vector<Message>& messages,
                                                                    float temperature,
                                                                    std::uint32_t max_tokens) const {
  ChatRequest request{model_, messages, temperature, max_tokens, false, {}};
  return with_retries("chat_with_messages", request);
}

// Every kind of failure is tried again, be it a refused connection, an HTTP error or a reply that
// does not parse; a cancel ends the loop. Only the last error reaches the caller.
std::expected<ChatReply, std::string> LlmClient::with_retries(std::string_view call_site,
                                                              const ChatRequest& request) const {
  constexpr int kAttempts = 3;
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto reply = send_chat_request(call_site, request);
    if (reply) return reply;
    last_error = std::move(reply.error());
    // Asks the cancel check itself, so a cancel is reported as such even if the attempt failed for
    // another reason at the same time.
    if (cancel_ && cancel_()) return std::unexpected(std::string(kCancelledText));
    // The wait doubles: a retry_delay_ of 500 ms gives 500, then 1000. No wait follows the last
    // attempt, as nothing comes after it.
    if (attempt + 1 < kAttempts) pause(retry_delay_ * (1 << attempt));
  }
  return std::unexpected(fmt::format("LLM request failed after {} retries: {}", kAttempts, last_error));
}

// Makes one attempt. The request is logged here, so a call that is retried leaves one request
// entry per attempt.
std::expected<ChatReply, std::string> LlmClient::send_chat_request(std::string_view call_site,
                                                                   const ChatRequest& request) const {
  log_llm_request(call_site, request);
  auto http_request = post_request(base_url_, api_key_, request, timeout_);
  if (cancel_) http_request.cancelled = cancel_;
  auto response = util::http::perform(http_request);
  if (!response) {
    const auto& f = response.error();
    if (f.cancelled) return std::unexpected(std::string(kCancelledText));
    // By this stage a status is known, and one outside 2xx says more than the broken read, so it
    // is reported first.
    if (f.stage == util::http::Failure::Stage::ReadBody) {
      if (!success_status(f.status)) {
        return std::unexpected(fmt::format("LLM API error: HTTP {} - <unable to read body>", f.status));
      }
      return std::unexpected("Failed to parse LLM response: " + without_key(f.message));
    }
    if (f.timed_out) return std::unexpected("LLM request timeout: " + without_key(f.message));
    if (f.connect_failed) return std::unexpected("LLM request connection error: " + without_key(f.message));
    return std::unexpected("LLM request failed: " + without_key(f.message));
  }
  if (!success_status(response->status)) {
    return std::unexpected(
        fmt::format("LLM API error: HTTP {} - {}", response->status, without_key(util::http::body_text(*response))));
  }
  auto parsed = util::json::read<ChatResponse>(response->body);
  if (!parsed) return std::unexpected("Failed to parse LLM response: " + parsed.error().to_string());
  // Treated as a failure, so with_retries asks again instead of returning an empty answer.
  if (parsed->choices.empty()) return std::unexpected(std::string("Empty LLM response choices"));
  ChatReply reply;
  reply.content = std::move(parsed->choices.front().message.content);
  if (parsed->usage) {
    reply.prompt_tokens = parsed->usage->prompt_tokens;
    reply.completion_tokens = parsed->usage->completion_tokens;
  }
  log_llm_response(call_site, false, reply);
  return reply;
}

std::expected<ChatReply, std::string> LlmClient::chat_with_messages_stream(const std::vector<Message>& messages,
                                                                           const PieceHandler& on_piece,
                                                                           const CancelCheck& cancelled) const {
  // Asks the service to include token usage, which a stream carries in its events.
  ChatRequest request{model_, messages, 0.3f, 8192, true, StreamOptions{true}};
  return send_stream_request("chat_with_messages_stream", request, on_piece, cancelled);
}

std::expected<ChatReply, std::string> LlmClient::chat_stream(std::string_view system_prompt,
                                                             std::string_view user_prompt,
                                                             const PieceHandler& on_piece,
                                                             const CancelCheck& cancelled) const {
  ChatRequest request{model_, system_and_user(system_prompt, user_prompt), 0.3f, 8192, true, StreamOptions{true}};
  return send_stream_request("chat_stream", request, on_piece, cancelled);
}

// Makes a single attempt, because pieces already given to `on_piece` cannot be taken back and a
// repeat would deliver them twice. The reply collects the same text, so the caller gets it both
// piecewise and whole.
std::expected<ChatReply, std::string> LlmClient::send_stream_request(std::string_view call_site,
                                                                     const ChatRequest& request,
                                                                     const PieceHandler& on_piece,
                                                                     const CancelCheck& cancelled) const {
  log_llm_request(call_site, request);
  ChatReply reply;
  bool stopped = false;  // cancelled: nothing more is read or handed on
  // Latches: once `stopped` is set, the checks are not asked again and the answer stays true. The
  // lambda refers to the local flag, so the copy given to the HTTP request and the uses below
  // share it.
  const auto stop_now = [&] {
    if (!stopped && ((cancelled && cancelled()) || (cancel_ && cancel_()))) stopped = true;
    return stopped;
  };
  const auto on_line = [&](std::string_view raw) {
    const std::string_view line = util::text::trim(raw);
    // Blank lines, the closing [DONE] marker and lines of other SSE fields carry no record.
    if (line.empty() || line == "data: [DONE]" || !line.starts_with("data: ")) return;
    // 6 is the length of "data: ". The line data: {"choices":[{"delta":{"content":"Hi"}}]} adds
    // "Hi" to the reply.
    auto chunk = util::json::read<StreamChunk>(line.substr(6));
    if (!chunk) return;  // an unreadable event line is skipped, as the service's own clients do
    // A later usage record overwrites an earlier one, so the reply ends with the last figures
    // received.
    if (chunk->usage) {
      reply.prompt_tokens = chunk->usage->prompt_tokens;
      reply.completion_tokens = chunk->usage->completion_tokens;
    }
    for (const StreamChoice& choice : chunk->choices) {
      if (!choice.delta || !choice.delta->content || choice.delta->content->empty()) continue;
      // Checked before each piece is stored, so after a cancel the reply holds no text that was
      // withheld from `on_piece`.
      if (stop_now()) return;
      reply.content += *choice.delta->content;
      if (on_piece) on_piece(*choice.delta->content);
    }
  };
  SseLineBuffer lines;
  auto http_request = post_request(base_url_, api_key_, request, timeout_);
  // The flag is read again after feed(), because a cancel may have been noticed while its lines
  // were handled; false asks for the transfer to end.
  http_request.on_body_piece = [&](std::string_view piece) {
    if (!stop_now()) lines.feed(piece, on_line);
    return !stopped;
  };
  // Also while no bytes arrive (a stalled service), a cancel ends the transfer.
  http_request.cancelled = stop_now;
  auto response = util::http::perform(http_request);
  // Must come before the look at `response`, as ending the transfer early may show up there as a
  // failure. A cancelled stream returns the text received so far as a normal reply, unlike a plain
  // call, which returns the cancelled error.
  if (stopped) {
    logger::info(fmt::format("[LLM Response] call_site={} stream=true cancelled chars={}", call_site,
                             util::text::char_count(reply.content)));
    return reply;
  }
  if (!response) {
    const auto& f = response.error();
    // Here the body broke off after the status came. With a 2xx status this is a stream error, and
    // the partial text in `reply` is not returned.
    if (f.stage == util::http::Failure::Stage::ReadBody) {
      if (!success_status(f.status)) {
        return std::unexpected(fmt::format("LLM API error: HTTP {} - <unable to read body>", f.status));
      }
      return std::unexpected("Stream error: " + without_key(f.message));
    }
    return std::unexpected("LLM stream request failed: " + without_key(f.message));
  }
  if (!success_status(response->status)) {
    return std::unexpected(
        fmt::format("LLM API error: HTTP {} - {}", response->status, without_key(util::http::body_text(*response))));
  }
  // A last line without its line feed still counts.
  lines.finish(on_line);
  log_llm_response(call_site, true, reply);
  return reply;
}

}  // namespace kvr::ai::llm_client
