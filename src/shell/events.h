// Events pushed to the page: every open event stream has its own bounded
// queue; publishing never blocks on a slow reader.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::shell {

class EventHub {
 public:
  class Subscription {
   public:
    // The next record (one JSON text {event, payload}), or nullopt after `wait`.
    std::optional<std::string> pop(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    std::function<void()> on_ready_;  // called after a record is queued
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
  };

  // Most records a stream may hold unread; older ones are dropped beyond it.
  static constexpr std::size_t kQueueLimit = 10000;

  // A new stream. `on_ready`, when given, is called (on the publishing
  // thread, no lock held) after each record is queued; it must not block.
  std::shared_ptr<Subscription> subscribe(std::function<void()> on_ready = {});
  // Queues {event, payload} for every open stream. Thread-safe.
  void publish(std::string_view event, const nlohmann::ordered_json& payload);
  std::size_t stream_count();

  // Events that the page itself emits also reach listeners in the process.
  using Listener = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
  void add_listener(Listener fn);
  void notify_listeners(std::string_view event, const nlohmann::ordered_json& payload);
  // A listener for one name, called at the next such event and then removed.
  using OnceListener = std::function<void(const nlohmann::ordered_json& payload)>;
  void add_once_listener(std::string_view event, OnceListener fn);
  std::size_t once_listener_count();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  std::vector<Listener> listeners_;
  std::vector<std::pair<std::string, OnceListener>> once_listeners_;
};

// Dumps JSON the house way (invalid UTF-8 replaced).
std::string dump_json(const nlohmann::json& j);
std::string dump_json(const nlohmann::ordered_json& j);

}  // namespace kvr::shell
