// One HTTP exchange on libcurl, a fresh handle per request, for the clients
// of outside services. Only http and https are spoken; remote hosts only over
// https (plain http only to loopback), on the first request and on every
// redirect, which is followed here so each hop is checked; Authorization is
// dropped when a redirect leaves the request's origin. Certificates are
// verified. The failure tells "no reply head" apart from "the body could not
// be read", because the cloud clients word those two differently.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::util::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  // Covers connecting, sending, the reply head and the whole body of one hop.
  std::chrono::milliseconds total_timeout{30000};
  int max_redirects = 10;  // 0: a redirect reply is the answer
  // When set, the body of a final 2xx reply is handed over piece by piece as
  // the network delivers it (Response::body stays empty); returning false
  // stops reading, and the exchange then ends as a success. Other replies'
  // bodies are collected as usual. Called on the calling thread.
  std::function<bool(std::string_view piece)> on_body_piece;
  // When set, asked regularly while the exchange runs (also while no bytes
  // arrive: about once a second at least); true aborts it at once, and the
  // exchange fails with Failure::cancelled. Called on the calling thread.
  std::function<bool()> cancelled;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // final hop, names as sent
  std::string body;                                          // raw bytes
  // The first header of this name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Failure {
  enum class Stage {
    Build,     // no client could be made
    Send,      // refused URL, no connection, TLS, timeout before the reply head
    ReadBody,  // the reply head arrived, the body did not
  };
  Stage stage;
  std::string message;
  // ReadBody: the status and headers of the reply head that did arrive.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool timed_out = false;       // the total timeout ran out
  bool connect_failed = false;  // no connection (name lookup or connect refused)
  bool cancelled = false;       // Request::cancelled aborted the exchange
};

std::expected<Response, Failure> perform(const Request& request);

// True when `url` may be requested: https anywhere, http only to localhost,
// 127.0.0.0/8 or [::1]; any other scheme or a URL that does not parse: false.
bool transport_allowed(std::string_view url);

// The standard reason phrase of a status code; nothing for a code without one.
std::optional<std::string_view> reason_phrase(long status);

// The charset named by a Content-Type value ("" when none), lower-cased.
std::string content_type_charset(std::string_view content_type);

// `bytes` decoded by `charset` (UTF-8 when empty or unknown) into valid
// UTF-8; undecodable bytes become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);

// The body as text, by the charset of its Content-Type.
std::string body_text(const Response& response);

}  // namespace kvr::util::http
