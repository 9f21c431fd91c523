// The loopback bridge: one HTTP server on 127.0.0.1 that serves the embedded
// page, takes the page's calls (POST /invoke/<name>) and streams events
// (GET /events). Every invoke and event stream must carry the run's key in
// X-Invoke-Key (checked first, in constant time); Host and Origin must be the
// bridge's own.
#pragma once

#include "lib/invoke.h"
#include "shell/access.h"
#include "shell/assets.h"
#include "shell/events.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kvr::shell {

using CallHandler = std::function<void(const Caller& caller, std::string name, nlohmann::json args,
                                       lib::Responder respond)>;

struct BridgeOptions {
  std::string key;      // the run's invoke key
  int port = 0;         // 0: a free port
  const PageAssetTable* assets = nullptr;  // must outlive the bridge
  EventHub* events = nullptr;              // must outlive the bridge
  CallHandler on_call;                     // answers each admitted call once
  std::chrono::seconds call_timeout{600};  // a call not answered by then fails
  // A request's head (request line and headers) must arrive within this time
  // of the connection's first wait for it; a slower sender is cut off.
  std::chrono::milliseconds head_timeout{5000};
  // A request's body must arrive within this time of its head; a slower one
  // is answered 408 and the connection closed.
  std::chrono::milliseconds body_timeout{60000};
  // An answer, or an event stream's next batch, that the peer has not taken
  // within this time of its writing closes the connection.
  std::chrono::milliseconds write_timeout{60000};
};

class Bridge {
 public:
  // Binds and starts serving; fails when the port cannot be bound.
  static std::expected<std::unique_ptr<Bridge>, std::string> start(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  // origin + "/#key=" + the key with "%", "<" and ">" percent-escaped
  // (browsers escape "<" and ">" in a fragment, which would make a literal
  // "%" ambiguous); the page reads it with decodeURIComponent.
  std::string url() const;
  // Stops serving and ends open event streams; idempotent.
  void stop();
  // The largest buffer any request body has held so far, in bytes (bodies
  // grow as their bytes arrive, whatever length they announce).
  std::size_t largest_body_buffer() const;

 private:
  struct Impl;
  friend class BridgeConnection;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key as it is written into the URL fragment.
std::string fragment_escape(std::string_view key);

// Compares two texts in constant time (for equal lengths).
bool keys_equal(std::string_view a, std::string_view b);

}  // namespace kvr::shell
