/*
 * Performs one configuration GET and words each failure with the caller's prefixes, according to
 * the stage that failed. It neither retries nor refreshes the token; callers wrap it in the
 * handshake, which judges an expired token by the error text alone.
 */
#include "cloud_session/config_request.h"

#include "cloud_session/cloud_errors.h"
#include "cloud_session/token_refresh.h"
#include "util/http_client.h"

#include <fmt/format.h>

namespace kvr::cloud_session {

std::expected<std::string, std::string> get_cloud_config_text(const CloudApiCredentials& credentials,
                                                              std::string_view path, const ConfigRequestTexts& texts) {
  util::http::Request request;
  request.url = credentials.base_url + std::string(path);
  request.headers = {{"Authorization", "Bearer " + credentials.access_token}, {"Accept", "application/json"}};
  request.total_timeout = cloud_timings().config_request;
  auto reply = util::http::perform(request);
  if (!reply) {
    const auto& f = reply.error();
    if (f.stage == util::http::Failure::Stage::Build) return std::unexpected("HTTP client: " + f.message);
    if (f.stage == util::http::Failure::Stage::Send) return std::unexpected(fmt::format("{}{}", texts.request_failed, f.message));
    return std::unexpected(fmt::format("{}{}", texts.read_failed, f.message));
  }
  std::string text = util::http::body_text(*reply);
  if (reply->status >= 200 && reply->status <= 299) return text;
  // A readable error body wins over the status, even if its message is empty. Otherwise the bare
  // number is appended, and a "401" there is one of the markers that start a token refresh.
  if (auto message = config_error_message(text)) return std::unexpected(fmt::format("{}{}", texts.unavailable, *message));
  return std::unexpected(fmt::format("{}{}", texts.status_failed, reply->status));
}

}  // namespace kvr::cloud_session
