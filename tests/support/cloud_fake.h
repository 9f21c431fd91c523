// A loopback fake of the product's cloud service (cpp-httplib on 127.0.0.1,
// ephemeral port, in the test process). Each path answers a scripted reply:
// queued one-shot replies first, then the path's standing reply (404 when
// none). With a required token, a request whose bearer token differs gets
// 401 {"error":{"message":"Access token has expired"}}. Every request is
// recorded. A reply can stall before its head or in the middle of its body;
// stalls end by themselves after a few seconds or when the fake stops.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::test {

class CloudFake {
 public:
  enum class Stall { None, BeforeHead, MidBody };
  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Stall stall = Stall::None;
  };
  struct Received {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, "" when none
    std::string authorization;  // "" when absent
    std::string accept;
    std::string content_type;
    std::string body;
  };

  CloudFake();
  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  void set_reply(const std::string& path, Reply reply);
  void queue_reply(const std::string& path, Reply reply);
  // Requests under /api/client/ must carry "Bearer <token>"; nullopt: any.
  void require_token(std::optional<std::string> token);

  std::vector<Received> received() const;
  std::size_t count(std::string_view path) const;
  void clear_received();

  // Common replies.
  static Reply json(int status, std::string body);
  static Reply pdf(std::string bytes, std::optional<std::string> content_disposition = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A cloud-session.json text for the fake.
std::string cloud_session_json(const std::string& base_url, const std::string& token,
                               const std::optional<std::string>& account_id = "acct-1");

}  // namespace kvr::test
