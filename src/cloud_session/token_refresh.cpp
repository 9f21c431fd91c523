#include "cloud_session/token_refresh.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kvr::cloud_session {

namespace {

std::mutex timing_mutex;
CloudTimings timing_value;

// The one-shot channel of one wait; the listener may outlive the wait.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
};

}  // namespace

CloudTimings cloud_timings() {
  std::lock_guard lock(timing_mutex);
  return timing_value;
}

void set_cloud_timings(CloudTimings timing) {
  std::lock_guard lock(timing_mutex);
  timing_value = timing;
}

bool is_token_expired_error(std::string_view error) {
  for (std::string_view marker : {"401", "Access token has expired", "TOKEN_EXPIRED", "INVALID_TOKEN"}) {
    if (error.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Registers the listener, runs `then` (the event to the page: after the
// registration, so even an instant answer is heard) and waits.
std::expected<void, std::string> listen_and_wait(const lib::AppHandlePtr& app, const std::function<void()>& then) {
  const CloudTimings timing = cloud_timings();
  auto signal = std::make_shared<Signal>();
  const auto deadline = std::chrono::steady_clock::now() + timing.answer_timeout;
  bool listening = app && app->listen_once(kTokenRefreshed, [weak = std::weak_ptr<Signal>(signal)](const auto&) {
    // The wait may be gone (timed out): then the signal finds no receiver.
    if (auto s = weak.lock()) {
      {
        std::lock_guard lock(s->mutex);
        s->fired = true;
      }
      s->cv.notify_all();
    }
  });
  if (then) then();
  bool answered = false;
  if (listening) {
    std::unique_lock lock(signal->mutex);
    answered = signal->cv.wait_until(lock, deadline, [&] { return signal->fired; });
  }
  if (!answered) {
    logger::warn("[CloudSession] waiting for frontend token refresh timed out");
    return std::unexpected(std::string("token refresh timeout, please check network connection or re-login"));
  }
  logger::info("[CloudSession] frontend token refresh completed");
  std::this_thread::sleep_for(timing.settle_pause);
  return {};
}

}  // namespace

std::expected<void, std::string> wait_for_frontend_token_refresh(const lib::AppHandlePtr& app) {
  return listen_and_wait(app, nullptr);
}

namespace detail {

std::expected<void, std::string> ask_page_for_refresh(const lib::AppHandlePtr& app, std::string_view log_prefix,
                                                      const std::string& first_error) {
  logger::info(fmt::format("{}{}", log_prefix, first_error));
  return listen_and_wait(app, [&] {
    if (app) app->emit(kTokenRefreshNeeded, nullptr);
  });
}

}  // namespace detail

}  // namespace kvr::cloud_session
