// The loopback bridge as the page meets it: a shell with the default plugins
// and the real command table, a client that invokes commands with the run's
// key and the bridge's own origin, and (on request) a reader of the event
// stream that records every event the page would receive.
//
//   auto bridge = kvr::test::BridgeShell::start(dir.path());
//   ASSERT_TRUE(bridge) << bridge.error();
//   auto reply = (*bridge)->invoke("ai_insight_query", R"({"query":"…","conversationHistory":[]})");
#pragma once

#include "lib/app_handle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvr::test {

class BridgeShell {
 public:
  struct Reply {
    int status = 0;    // 0 when no reply came
    std::string body;  // the raw JSON text of the result or error
  };
  using Event = std::pair<std::string, nlohmann::json>;  // {event, payload}

  struct Options {
    std::filesystem::path data_dir;        // the shell's application data directory
    std::filesystem::path local_data_dir;  // its local data directory (the cookie jar)
  };
  // Builds the shell on a free loopback port; its data directories live
  // under `dir` (which must outlive the shell). The shell's error text on failure.
  static std::expected<std::unique_ptr<BridgeShell>, std::string> start(const std::filesystem::path& dir);
  static std::expected<std::unique_ptr<BridgeShell>, std::string> start(const Options& options);
  ~BridgeShell();
  BridgeShell(const BridgeShell&) = delete;
  BridgeShell& operator=(const BridgeShell&) = delete;

  // POST /invoke/<name> with the JSON text `body` (30 s read timeout); a
  // plugin name's "|" is sent escaped, as the page's client does.
  Reply invoke(const std::string& name, const std::string& body) const;
  // The shell's application handle (what command bodies receive).
  lib::AppHandlePtr app() const;
  // The bridge's loopback port.
  int port() const;

  // Called on the stream's thread for every event, after it is recorded
  // (set it before record_events; it must not block).
  void on_event(std::function<void(const Event&)> handler);
  // Opens the page's event stream and waits (bounded) until the bridge counts
  // it, so that every event sent afterwards is recorded. False when it did not open.
  bool record_events();
  // The events received so far, in order; clear_events() forgets them.
  std::vector<Event> events() const;
  void clear_events();
  // Waits (bounded) until at least `n` events named `name` have arrived.
  bool wait_for_event(const std::string& name, std::size_t n = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t event_count(const std::string& name) const;

 private:
  BridgeShell();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::test
