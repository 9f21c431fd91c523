/*
 * Delivers events along two separate paths that share the hub's mutex. publish turns an event into
 * one JSON text and appends it to the queue of each live subscription, while notify_listeners
 * calls functions inside the process. Subscriptions are held weakly, so a reader leaves by
 * dropping its pointer. Both paths copy their targets under the lock and call them after releasing
 * it, so a callback may use the hub again.
 */
#include "shell/events.h"

#include <algorithm>

namespace kvr::shell {

std::string dump_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> EventHub::Subscription::pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The predicate also covers records queued before the wait began and spurious wake-ups.
  if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
  std::string s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(std::function<void()> on_ready) {
  auto s = std::make_shared<Subscription>();
  // Set before the subscription is listed and not changed here afterwards, which is why publish
  // reads it without the queue's lock.
  s->on_ready_ = std::move(on_ready);
  std::lock_guard lock(mu_);
  subs_.push_back(s);
  return s;
}

void EventHub::publish(std::string_view event, const nlohmann::ordered_json& payload) {
  // {event, payload} in that order, the payload's keys as its writer put them.
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  rec["event"] = event;
  rec["payload"] = payload;
  const std::string record = dump_json(rec);
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [](const auto& w) { return w.expired(); });
    for (auto& w : subs_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    {
      std::lock_guard lock(s->mu_);
      // A full queue loses its oldest record first: 10000 drops to 9999, and the new record makes
      // it 10000 again.
      if (s->queue_.size() >= kQueueLimit) s->queue_.pop_front();
      s->queue_.push_back(record);
    }
    s->cv_.notify_one();
    if (s->on_ready_) s->on_ready_();
  }
}

std::size_t EventHub::stream_count() {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  return subs_.size();
}

void EventHub::add_listener(Listener fn) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(fn));
}

void EventHub::add_once_listener(std::string_view event, OnceListener fn) {
  std::lock_guard lock(mu_);
  once_listeners_.emplace_back(std::string(event), std::move(fn));
}

std::size_t EventHub::once_listener_count() {
  std::lock_guard lock(mu_);
  return once_listeners_.size();
}

void EventHub::notify_listeners(std::string_view event, const nlohmann::ordered_json& payload) {
  std::vector<Listener> copy;
  std::vector<OnceListener> once;
  {
    std::lock_guard lock(mu_);
    copy = listeners_;
    // Taken out under the lock, so each one-time listener runs exactly once.
    for (auto it = once_listeners_.begin(); it != once_listeners_.end();) {
      if (it->first == event) {
        once.push_back(std::move(it->second));
        it = once_listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // These run on copies, so a listener added by one of them first hears the next event.
  for (auto& fn : copy) fn(event, payload);
  for (auto& fn : once) fn(payload);
}

}  // namespace kvr::shell
