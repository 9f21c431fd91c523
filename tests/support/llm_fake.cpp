/*
 * Serves a fake chat-completion and embedding API on a local port, so that client code can be run
 * against scripted HTTP replies. A POST is recorded, then answered from the queue for its kind,
 * else by the handler set for it, else by a default reply; answer sends the result whole or in
 * pieces, with stalls, gaps, a gate or a hang. Server workers and the test thread meet in Impl,
 * where one condition variable wakes gate waits, pauses and wait_for_requests. The static builders
 * produce the JSON and event-stream bodies.
 */
#include "support/llm_fake.h"

#include <httplib.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kvr::test {

namespace {

std::string float_text(float v) {
  char buf[32];
  // Gives the shortest text that reads back as the same float, whatever the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// UTF-8 characters of `s`, in groups of up to `n`.
std::vector<std::string> char_groups(const std::string& s, std::size_t n) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length, so `s` has to be valid UTF-8. The eight
    // characters of the initial default_content, in groups of 3, come out as 3, 3 and 2.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    cur.append(s, i, len);
    i += len;
    if (++count == n) {
      out.push_back(std::move(cur));
      cur.clear();
      count = 0;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

LlmFake::Reply LlmFake::Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.pieces = {std::move(body)};
  return r;
}

LlmFake::Reply LlmFake::Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.pieces = {std::move(body)};
  return r;
}

LlmFake::Reply LlmFake::Reply::stream(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Reply r;
  r.content_type = "text/event-stream";
  r.pieces = std::move(pieces);
  r.gap = gap;
  return r;
}

bool LlmFake::Request::is_chat() const { return path.ends_with("/chat/completions"); }
bool LlmFake::Request::is_embedding() const { return path.ends_with("/embeddings"); }
bool LlmFake::Request::stream() const {
  // A string "true" or a number does not count as streaming; the contains() check has to come
  // before the const lookup, which requires the key to exist.
  return json.is_object() && json.contains("stream") && json["stream"].is_boolean() && json["stream"].get<bool>();
}

struct LlmFake::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // stopping, gate, new request
  bool stopping = false;
  // A running count, not a flag: a request's target is the count at its arrival plus one, so
  // earlier openings don't release it, while one made before it reaches wait_gate is not lost.
  std::size_t gates_opened = 0;
  std::vector<Request> requests;
  std::deque<Reply> chat_queue, embedding_queue;
  Handler chat_handler, embedding_handler;
  std::string default_content = "这是模型的回答。";
  std::size_t dimension = 8;

  // Waits up to `d` or until the fake stops; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so an elapsed pause gives true here and a stop gives
    // false.
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }
  bool wait_gate(std::size_t target) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || gates_opened >= target; });
    return !stopping;
  }

  Reply default_reply(const Request& req) {
    if (req.is_embedding()) {
      std::vector<std::vector<float>> vectors;
      if (req.json.is_object() && req.json.contains("input") && req.json["input"].is_array()) {
        // One vector per input element, in order; a non-string element still gets one, so
        // positions match the request. An input that is not an array gives an empty data list.
        for (const auto& t : req.json["input"]) vectors.push_back(fake_embedding(t.is_string() ? t.get<std::string>() : "", dimension));
      }
      return Reply::json(embedding_body(vectors));
    }
    if (req.stream()) {
      std::vector<std::string> pieces;
      for (const auto& g : char_groups(default_content, 3)) pieces.push_back(sse_content_line(g));
      pieces.push_back(sse_usage_line(Usage{10, 5, 15}));
      pieces.push_back(sse_done_line());
      return Reply::stream(std::move(pieces));
    }
    return Reply::json(chat_completion_body(default_content));
  }

  void answer(const Reply& reply, httplib::Response& res, std::size_t gate_target) {
    if (reply.stall.count() > 0 && !pause(reply.stall)) return;
    res.status = reply.status;
    // A gate or a hang needs the chunked path below even with a single piece, since set_content
    // hands over the whole body at once.
    if (reply.pieces.size() <= 1 && !reply.gate_before && !reply.hang) {
      res.set_content(reply.pieces.empty() ? std::string() : reply.pieces.front(), reply.content_type);
      return;
    }
    // httplib calls the provider after the handler has returned, when the caller's Reply is gone,
    // so the lambda owns copies of what it needs.
    auto pieces = std::make_shared<std::vector<std::string>>(reply.pieces);
    res.set_chunked_content_provider(
        reply.content_type, [this, pieces, reply, gate_target](std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < pieces->size(); ++i) {
            if (i > 0 && reply.gap.count() > 0 && !pause(reply.gap)) return false;
            // Piece indices start at 0: with gate_before 1 the first piece goes out and the second
            // waits for open_gate(). Returning false makes httplib drop the connection with the
            // body unfinished.
            if (reply.gate_before && *reply.gate_before == i && !wait_gate(gate_target)) return false;
            const std::string& p = (*pieces)[i];
            // Empty pieces are skipped because a zero-length chunk would mark the end of a chunked
            // body.
            if (!p.empty() && !sink.write(p.data(), p.size())) return false;
          }
          // Holds the connection open after the last piece until the fake is destroyed; the client
          // sees no proper end of the body.
          if (reply.hang) {
            std::unique_lock lock(mu);
            cv.wait(lock, [this] { return stopping; });
            return false;
          }
          sink.done();
          return true;
        });
  }
};

LlmFake::LlmFake() : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  p->server.set_keep_alive_timeout(1);
  p->server.set_tcp_nodelay(true);
  // A stalled, gated or hanging reply occupies a worker for as long as it is held, so a test
  // holding several at once needs spare threads here.
  p->server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  p->server.Post(R"(/.*)", [p](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.path = req.path;
    r.authorization = req.has_header("Authorization") ? req.get_header_value("Authorization") : "";
    r.content_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "";
    r.body = req.body;
    // With exceptions off, a malformed body parses to a discarded value; it becomes null below,
    // and the raw text stays in `body`.
    r.json = nlohmann::json::parse(req.body, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    if (!r.is_chat() && !r.is_embedding()) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"no such endpoint"}})", "application/json");
      return;
    }
    std::optional<Reply> reply;
    Handler handler;
    std::size_t gate_target = 0;
    {
      // Recording the request, taking its reply and fixing its gate target happen under one lock.
      // Queued replies thus go out in the order of requests(), and a test that sees the request
      // through wait_for_requests() and then calls open_gate() is sure to release it.
      std::lock_guard lock(p->mu);
      p->requests.push_back(r);
      auto& queue = r.is_chat() ? p->chat_queue : p->embedding_queue;
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else {
        handler = r.is_chat() ? p->chat_handler : p->embedding_handler;
      }
      gate_target = p->gates_opened + 1;
    }
    p->cv.notify_all();
    // The handler was copied out and runs without the lock, so it may call the fake's own methods,
    // which take the same non-recursive mutex.
    if (!reply) reply = handler ? handler(r) : p->default_reply(r);
    p->answer(*reply, res, gate_target);
  });
  // Binding before the thread starts means the port is known by the time base_url() can be called.
  p->port = p->server.bind_to_any_port("127.0.0.1");
  p->thread = std::thread([p] { p->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!p->server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

LlmFake::~LlmFake() {
  {
    // Held replies must be woken before the join: a worker still waiting on a gate or a hang would
    // keep the server thread from finishing.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LlmFake::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1/"; }
std::string LlmFake::chat_url() const { return base_url() + "chat/completions"; }
std::string LlmFake::embeddings_url() const { return base_url() + "embeddings"; }

void LlmFake::push_chat_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->chat_queue.push_back(std::move(reply));
}
void LlmFake::push_embedding_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->embedding_queue.push_back(std::move(reply));
}
void LlmFake::set_chat_handler(Handler handler) {
  // Consulted once the chat queue is empty; setting an empty handler brings back the default
  // reply.
  std::lock_guard lock(impl_->mu);
  impl_->chat_handler = std::move(handler);
}
void LlmFake::set_embedding_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->embedding_handler = std::move(handler);
}
void LlmFake::set_default_chat_content(std::string content) {
  std::lock_guard lock(impl_->mu);
  impl_->default_content = std::move(content);
}
void LlmFake::set_embedding_dimension(std::size_t dimension) {
  std::lock_guard lock(impl_->mu);
  impl_->dimension = dimension;
}
void LlmFake::open_gate() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->gates_opened;
  }
  impl_->cv.notify_all();
}

std::vector<LlmFake::Request> LlmFake::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::size_t LlmFake::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}
bool LlmFake::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests received, not answered, so it can return true while a reply is still stalled
  // or gated. Requests refused with 404 are not counted.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::string LlmFake::chat_completion_body(const std::string& content, std::optional<Usage> usage) {
  // The extra braces around the choice make `choices` an array of one object.
  nlohmann::json j = {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"created", 1700000000},
                      {"model", "fake-model"},
                      {"choices",
                       {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}};
  if (usage) {
    j["usage"] = {{"prompt_tokens", usage->prompt_tokens},
                  {"completion_tokens", usage->completion_tokens},
                  {"total_tokens", usage->total_tokens}};
  }
  return j.dump();
}

std::string LlmFake::sse_content_line(const std::string& text) {
  nlohmann::json j = {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"model", "fake-model"},
                      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
  // The blank line ends the event, as server-sent events require.
  return "data: " + j.dump() + "\n\n";
}

std::string LlmFake::sse_usage_line(Usage usage) {
  nlohmann::json j = {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"choices", nlohmann::json::array()},
                      {"usage",
                       {{"prompt_tokens", usage.prompt_tokens},
                        {"completion_tokens", usage.completion_tokens},
                        {"total_tokens", usage.total_tokens}}}};
  return "data: " + j.dump() + "\n\n";
}

std::string LlmFake::sse_done_line() { return "data: [DONE]\n\n"; }

std::string LlmFake::stream_body(const std::vector<std::string>& contents, std::optional<Usage> usage) {
  std::string out;
  for (const auto& c : contents) out += sse_content_line(c);
  if (usage) out += sse_usage_line(*usage);
  out += sse_done_line();
  return out;
}

std::vector<std::string> LlmFake::split_bytes(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Cuts are byte offsets in ascending order; repeats and those at or past either end are
    // dropped, so no piece is empty unless the text is. "abcdef" with cuts 2, 2, 9 gives "ab" and
    // "cdef". A cut may fall inside a UTF-8 character or an event line.
    if (cut <= from || cut >= text.size()) continue;
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

std::string LlmFake::embedding_body(const std::vector<std::vector<float>>& vectors,
                                    const std::vector<std::size_t>& indices) {
  // Written by hand so that floats keep their short form; nlohmann::json stores doubles and would
  // print 0.1f with its widened digits.
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"object":"embedding","embedding":[)";
    for (std::size_t k = 0; k < vectors[i].size(); ++k) {
      if (k > 0) out += ',';
      out += float_text(vectors[i][k]);
    }
    // `indices` overrides the reported positions: {1, 0} for two vectors labels them in reverse,
    // and a vector beyond its end reports its own position.
    out += R"(],"index":)" + std::to_string(i < indices.size() ? indices[i] : i) + "}";
  }
  out += R"(],"model":"fake-embedding","usage":{"prompt_tokens":1,"total_tokens":1}})";
  return out;
}

std::vector<float> LlmFake::fake_embedding(const std::string& text, std::size_t dimension) {
  std::vector<float> v(dimension, 0.0f);
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a, then a small generator per component
  // The hash depends on the text alone, so equal texts give equal vectors across runs.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  double norm = 0;
  for (std::size_t i = 0; i < dimension; ++i) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    // Maps the remainder 0..2000 onto -1..1: 0 gives -1, 1500 gives 0.5, 2000 gives 1.
    v[i] = static_cast<float>(static_cast<double>(h % 2001) / 1000.0 - 1.0);
    norm += static_cast<double>(v[i]) * v[i];
  }
  // Scales to unit length; the check avoids dividing by zero when the components are all zero.
  if (norm > 0)
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

}  // namespace kvr::test
