// Redirect checks of the HTTP client against two loopback servers (two
// origins): a hop to another scheme is refused, and the bearer token stays
// with its own origin.
#include "util/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kvr::util::http {
namespace {

struct LoopbackServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mutex;
  std::vector<std::string> authorizations;  // of /final, "" when absent

  LoopbackServer() {
    server.Get("/final", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's worker threads, so the shared list is guarded. A missing
      // header is recorded as an empty string, which still leaves proof that the request arrived.
      std::lock_guard<std::mutex> g(mutex);
      authorizations.push_back(req.get_header_value("Authorization"));
      res.set_content("ok", "text/plain");
    });
    // Binding comes before the thread starts, so the port is known to base() as soon as the
    // constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // listen_after_bind() returns only once the server stops; joining first would wait forever.
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void redirect(const std::string& path, const std::string& location) {
    // `location` is captured by copy because the handler runs after this call has returned.
    server.Get(path, [location](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
  }
};

TEST(HttpClientRedirects, OtherSchemesRefusedAndTokenKeptToItsOrigin) {
  LoopbackServer a, b;
  a.redirect("/to-file", "file:///etc/passwd");
  a.redirect("/to-ftp", "ftp://127.0.0.1/x");
  a.redirect("/same-origin", "/final");
  a.redirect("/other-origin", b.base() + "/final");

  for (const std::string path : {"/to-file", "/to-ftp"}) {
    Request r;
    r.url = a.base() + path;
    r.total_timeout = std::chrono::milliseconds(5000);
    auto answer = perform(r);
    ASSERT_FALSE(answer) << path << " followed to " << answer->status;
    EXPECT_EQ(answer.error().stage, Failure::Stage::Send) << path;
  }

  for (const std::string path : {"/same-origin", "/other-origin"}) {
    Request r;
    r.url = a.base() + path;
    r.headers = {{"Authorization", "Bearer secret"}};
    r.total_timeout = std::chrono::milliseconds(5000);
    auto answer = perform(r);
    ASSERT_TRUE(answer) << path << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(a.authorizations, std::vector<std::string>{"Bearer secret"});
  // One empty entry, not an empty list: the redirect reached the second server, but without the
  // header.
  EXPECT_EQ(b.authorizations, std::vector<std::string>{""}) << "the token must not leave its origin";
}

}  // namespace
}  // namespace kvr::util::http
