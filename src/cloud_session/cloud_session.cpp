/*
 * Reads the session file from disk and builds credentials from it in checked steps. Both
 * credential getters go through api_parts, which loads the file, checks the base URL and then the
 * token; the full form checks the account id last. Nothing is cached here, so a repeated call
 * after a token refresh sees what the page has written since.
 */
#include "cloud_session/cloud_session.h"

#include "lib/data_dir.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "util/text.h"
#include "util/utf8.h"

#include <sys/stat.h>

namespace kvr::cloud_session {

namespace {

// Only tests for content: a value that passes is handed on untrimmed.
bool blank(const std::optional<std::string>& v) { return !v || util::text::trim(*v).empty(); }

}  // namespace

std::expected<CloudSessionFile, std::string> load_cloud_session_at(const std::filesystem::path& file) {
  struct stat st {};
  // Checked before the read so that an absent file gets its own error text and not a general read
  // error.
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(std::string("cloud session not found"));
  auto bytes = lib::read_whole_file(file.string());
  if (!bytes) return std::unexpected("read session: " + lib::os_error_text(bytes.error()));
  if (!util::utf8::is_valid(*bytes)) return std::unexpected(std::string("read session: stream did not contain valid UTF-8"));
  auto session = util::json::read<CloudSessionFile>(*bytes);
  if (!session) return std::unexpected("parse session: " + session.error().to_string());
  return std::move(*session);
}

std::expected<CloudSessionFile, std::string> load_cloud_session() {
  auto dir = lib::resolve_app_data_dir();
  if (!dir) return std::unexpected("app_data_dir: " + dir.error());
  return load_cloud_session_at(*dir / "cloud-session.json");
}

std::expected<std::string, std::string> cloud_api_base_url(const CloudSessionFile& session) {
  // Unset, empty and all-space values are treated alike.
  if (blank(session.cloud_api_base_url)) {
    return std::unexpected(std::string(
        "cloudApiBaseUrl not found in cloud-session.json, please ensure the app has connected to the cloud"));
  }
  // Works on a copy and leaves the session unchanged. Request paths begin with "/", so
  // "host/api//" must become "host/api" or the joined URL would hold doubled slashes.
  std::string url = *session.cloud_api_base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

namespace {

std::expected<std::pair<CloudSessionFile, CloudApiCredentials>, std::string> api_parts() {
  auto session = load_cloud_session();
  if (!session) return std::unexpected(session.error());
  auto base = cloud_api_base_url(*session);
  if (!base) return std::unexpected(base.error());
  if (blank(session->access_token)) return std::unexpected(std::string("missing accessToken in cloud session"));
  // The token is copied, not moved, because the whole session is returned beside the credentials
  // and should stay complete.
  CloudApiCredentials c{std::move(*base), *session->access_token};
  return std::pair{std::move(*session), std::move(c)};
}

}  // namespace

std::expected<CloudApiCredentials, std::string> cloud_session_api_credentials() {
  auto parts = api_parts();
  if (!parts) return std::unexpected(parts.error());
  return std::move(parts->second);
}

std::expected<CloudFullCredentials, std::string> cloud_session_full_credentials() {
  auto parts = api_parts();
  if (!parts) return std::unexpected(parts.error());
  // The account id is required only here, so requests that need just the URL and token still work
  // in a session without one.
  if (blank(parts->first.account_id)) return std::unexpected(std::string("missing accountId in cloud session"));
  return CloudFullCredentials{std::move(parts->second.base_url), std::move(parts->second.access_token),
                              *parts->first.account_id};
}

}  // namespace kvr::cloud_session
