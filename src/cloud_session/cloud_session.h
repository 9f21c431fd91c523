// The cloud session that the page keeps in cloud-session.json (through the
// shell's store plugin) and the credentials each cloud request reads from it,
// afresh on every call. The backend never writes the file.
#pragma once

#include "util/json_reader.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kvr::cloud_session {

struct CloudSessionFile {
  std::optional<std::string> access_token;
  std::optional<std::string> account_id;
  std::optional<std::string> cloud_api_base_url;
};

constexpr auto json_record(std::type_identity<CloudSessionFile>) {
  using namespace util::json;
  using F = CloudSessionFile;
  return record<F>("CloudSessionFile", secret_field("accessToken", &F::access_token),
                   field("accountId", &F::account_id), field("cloudApiBaseUrl", &F::cloud_api_base_url));
}

struct CloudApiCredentials {
  std::string base_url;  // without trailing "/"
  std::string access_token;
};

struct CloudFullCredentials {
  std::string base_url;
  std::string access_token;
  std::string account_id;
};

// Reads <data dir>/cloud-session.json. Errors: "app_data_dir: ...",
// "cloud session not found", "read session: ...", "parse session: ...".
std::expected<CloudSessionFile, std::string> load_cloud_session();
std::expected<CloudSessionFile, std::string> load_cloud_session_at(const std::filesystem::path& file);

// The stored base URL less every trailing "/"; an error when unset or blank.
std::expected<std::string, std::string> cloud_api_base_url(const CloudSessionFile& session);

std::expected<CloudApiCredentials, std::string> cloud_session_api_credentials();
std::expected<CloudFullCredentials, std::string> cloud_session_full_credentials();

}  // namespace kvr::cloud_session
