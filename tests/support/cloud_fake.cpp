/*
 * Serves scripted HTTP replies on a loopback port from a thread that the fake owns. One catch-all
 * handler takes GET and POST requests, logs each and picks its reply under the mutex, then stalls
 * and writes the response outside it, so a test can script and inspect while a request is still
 * open. The constructor binds the port before the thread starts; the destructor wakes stalled
 * handlers before it stops the server and joins.
 */
#include "support/cloud_fake.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kvr::test {

struct CloudFake::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Reply> standing;
  std::map<std::string, std::deque<Reply>> queued;
  std::optional<std::string> token;
  std::vector<Received> log;

  // Bounded stall: ends after 5 s or when the fake stops.
  void stall() {
    // The wait gives up the mutex while it sleeps. The predicate ends a stall at once when the
    // fake is already stopping.
    std::unique_lock lock(mutex);
    stopping_cv.wait_for(lock, std::chrono::seconds(5), [&] { return stopping; });
  }

  void handle(const httplib::Request& q, httplib::Response& r) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      // The braces fill Received by position, so this order must follow its fields. The query
      // starts empty because q.path does not carry it; it is cut from the raw target next.
      Received rec{q.method, q.path, "", q.get_header_value("Authorization"), q.get_header_value("Accept"),
                   q.get_header_value("Content-Type"), q.body};
      if (auto at = q.target.find('?'); at != std::string::npos) rec.query = q.target.substr(at + 1);
      log.push_back(std::move(rec));
      // The token is checked before the queue, so a 401 uses up no queued reply: a retry with the
      // right token still gets the first one queued.
      if (token && q.path.starts_with("/api/client/") && q.get_header_value("Authorization") != "Bearer " + *token) {
        reply = json(401, R"({"error":{"code":"TOKEN_EXPIRED","message":"Access token has expired"}})");
      } else if (auto it = queued.find(q.path); it != queued.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto s = standing.find(q.path); s != standing.end()) {
        reply = s->second;
      } else {
        reply = json(404, "");
      }
    }
    // Must stay outside the locked block above: stall() takes the same non-recursive mutex and
    // would deadlock.
    if (reply.stall == Stall::BeforeHead) stall();
    r.status = reply.status;
    for (const auto& [k, v] : reply.headers) r.set_header(k, v);
    if (reply.stall == Stall::MidBody) {
      // The provider runs after handle() has returned, so the lambda shares ownership of the body
      // instead of referring to the local reply.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The full size is announced but only half is sent: of 10 bytes the client gets 5, then a
      // stall, then a closed connection.
      r.set_content_provider(body->size(), reply.content_type,
                             [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               }
                               stall();
                               return false;  // the connection closes before the body is complete
                             });
      return;
    }
    r.set_content(reply.body, reply.content_type);
  }
};

CloudFake::CloudFake() : impl_(std::make_unique<Impl>()) {
  auto* p = impl_.get();
  auto h = [p](const httplib::Request& q, httplib::Response& r) { p->handle(q, r); };
  p->server.Get(R"(/.*)", h);
  p->server.Post(R"(/.*)", h);
  p->server.set_keep_alive_timeout(1);
  // Binding here, not on the thread, makes the port known before the constructor returns;
  // base_url() reads it without the lock because nothing writes it later.
  p->port = p->server.bind_to_any_port("127.0.0.1");
  p->thread = std::thread([p] { p->server.listen_after_bind(); });
  // Polls for about two seconds at most, so that a later stop() meets a server that is already
  // running.
  for (int i = 0; i < 2000 && !p->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudFake::~CloudFake() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a handler about to wait cannot miss the notification that
    // follows.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string CloudFake::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void CloudFake::set_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->standing[path] = std::move(reply);
}

void CloudFake::queue_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[path].push_back(std::move(reply));
}

void CloudFake::require_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(token);
}

std::vector<CloudFake::Received> CloudFake::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t CloudFake::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += r.path == path;
  return n;
}

void CloudFake::clear_received() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

CloudFake::Reply CloudFake::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

CloudFake::Reply CloudFake::pdf(std::string bytes, std::optional<std::string> content_disposition) {
  Reply r;
  r.content_type = "application/pdf";
  r.body = std::move(bytes);
  if (content_disposition) r.headers.emplace_back("Content-Disposition", *content_disposition);
  return r;
}

std::string cloud_session_json(const std::string& base_url, const std::string& token,
                               const std::optional<std::string>& account_id) {
  // The stored URL gets a trailing slash that base_url() lacks. Without an account id the key is
  // left out, not written as null.
  nlohmann::json j = {{"cloudApiBaseUrl", base_url + "/"}, {"accessToken", token}, {"userName", "tester"}};
  if (account_id) j["accountId"] = *account_id;
  return j.dump(2);
}

}  // namespace kvr::test
