// The token-refresh handshake with the page: a cloud request that fails with
// an expired token asks the page for a new one ("token-refresh-needed"),
// waits for "token-refreshed" (bounded), reads the session file again and is
// repeated once. Every wait has its own one-shot signal and listener; one
// "token-refreshed" releases every wait registered at that moment.
#pragma once

#include "cloud_session/cloud_session.h"
#include "lib/app_handle.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kvr::cloud_session {

inline constexpr std::string_view kTokenRefreshNeeded = "token-refresh-needed";
inline constexpr std::string_view kTokenRefreshed = "token-refreshed";

// The bounds of cloud work: 10 s for the page's answer to a refresh request
// and a 200 ms pause after it; total time of one configuration request
// (30 s) and of one invoice-fetch request (60 s).
struct CloudTimings {
  std::chrono::milliseconds answer_timeout{10000};
  std::chrono::milliseconds settle_pause{200};
  std::chrono::milliseconds config_request{30000};
  std::chrono::milliseconds invoice_request{60000};
};
CloudTimings cloud_timings();
// Tests shorten the bounds; the defaults hold otherwise.
void set_cloud_timings(CloudTimings timings);

// Contains "401", "Access token has expired", "TOKEN_EXPIRED" or "INVALID_TOKEN".
bool is_token_expired_error(std::string_view error);

// Registers a one-time "token-refreshed" listener and waits for it. Error:
// "token refresh timeout, please check network connection or re-login".
std::expected<void, std::string> wait_for_frontend_token_refresh(const lib::AppHandlePtr& app);

namespace detail {
// Log line, event and wait between the first and the second attempt.
std::expected<void, std::string> ask_page_for_refresh(const lib::AppHandlePtr& app, std::string_view log_prefix,
                                                      const std::string& first_error);

template <class T, class Creds, class ReadCreds, class Request>
std::expected<T, std::string> call_with_refresh(const lib::AppHandlePtr& app, ReadCreds read_creds,
                                                std::string_view log_prefix, Request& request) {
  auto creds = read_creds();
  if (!creds) return std::unexpected(creds.error());
  std::expected<T, std::string> first = request(static_cast<const Creds&>(*creds));
  if (first || !is_token_expired_error(first.error())) return first;
  if (auto waited = ask_page_for_refresh(app, log_prefix, first.error()); !waited) {
    return std::unexpected(waited.error());
  }
  auto again = read_creds();
  if (!again) return std::unexpected(again.error());
  return request(static_cast<const Creds&>(*again));
}
}  // namespace detail

// Runs `request(CloudApiCredentials)` -> std::expected<T, std::string> with
// the handshake; the request may run twice, each time with fresh credentials.
template <class T, class Request>
std::expected<T, std::string> call_with_token_refresh(const lib::AppHandlePtr& app, Request request) {
  return detail::call_with_refresh<T, CloudApiCredentials>(
      app, [] { return cloud_session_api_credentials(); },
      "[CloudSession] token expired, notifying frontend to refresh: ", request);
}

// The same with CloudFullCredentials (the invoice fetch).
template <class T, class Request>
std::expected<T, std::string> call_with_full_token_refresh(const lib::AppHandlePtr& app, Request request) {
  return detail::call_with_refresh<T, CloudFullCredentials>(
      app, [] { return cloud_session_full_credentials(); },
      "[CloudSession] token expired (full), notifying frontend to refresh: ", request);
}

}  // namespace kvr::cloud_session
