// The cancel of one call from the page: the bridge makes one per call and
// cancels it when it gives up waiting (504); a question also cancels it on
// cancel_ai_stream (stream_cancel.h). Copies share one state; any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace kvr::lib {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  // Once it returns, cancelled() is true and no unless_cancelled body runs
  // any more (one running at that moment has finished).
  void cancel() const {
    std::lock_guard lock(state_->mu);
    state_->flag.store(true, std::memory_order_release);
  }
  bool cancelled() const { return state_->flag.load(std::memory_order_acquire); }
  // Runs `f` unless the token is cancelled, never while cancel() runs.
  template <class F>
  void unless_cancelled(F&& f) const {
    std::lock_guard lock(state_->mu);
    if (!state_->flag.load(std::memory_order_relaxed)) f();
  }

 private:
  struct State {
    std::mutex mu;
    std::atomic<bool> flag{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace kvr::lib
