// The cloud OCR keys and switch, fetched from the product's cloud service
// and held only in memory (OCR_RUNTIME_CONFIG). Key values go nowhere but to
// the OCR client: logs, events and answers carry only the status flags.
#pragma once

#include "cloud_session/cloud_session.h"
#include "lib/app_handle.h"
#include "lib/command_registry.h"
#include "util/json_reader.h"

#include <expected>
#include <string>

namespace kvr::cloud_ocr_config {

struct OcrRuntimeConfigResponse {
  std::string baidu_api_key;
  std::string baidu_secret_key;
  bool enabled = false;
};
constexpr auto json_record(std::type_identity<OcrRuntimeConfigResponse>) {
  using namespace util::json;
  using R = OcrRuntimeConfigResponse;
  return record<R>("OcrRuntimeConfigResponse", secret_field("baiduApiKey", &R::baidu_api_key),
                   secret_field("baiduSecretKey", &R::baidu_secret_key), field("enabled", &R::enabled));
}

struct OcrRuntimeConfig {
  std::string api_key;
  std::string secret_key;
  bool enabled = true;  // the empty store hands out enabled-but-unconfigured
  bool operator==(const OcrRuntimeConfig&) const = default;
};

// GET <base>/api/client/ocr/runtime-config; keys trimmed; an enabled reply
// without both keys is refused. No retry, no log, no state.
std::expected<OcrRuntimeConfig, std::string> fetch_ocr_runtime_config(const cloud_session::CloudApiCredentials& c);

// Fetch through the token-refresh handshake; on success stores the record,
// logs "[OCR配置] 已从云端加载 runtime 配置: enabled=..., configured=..."
// and emits "ocr-config-ready" with the status. A failure changes nothing.
std::expected<OcrRuntimeConfig, std::string> sync_ocr_runtime_config(const lib::AppHandlePtr& app);

// A copy of the stored record, or the default (empty keys, enabled).
OcrRuntimeConfig ocr_runtime_config_snapshot();
// Enabled and both keys non-blank.
bool is_ocr_runtime_configured(const OcrRuntimeConfig& config);
// {api_key_configured, configured, enabled, secret_key_configured}, in that order.
nlohmann::ordered_json ocr_config_status(const OcrRuntimeConfig& config);

// get_ocr_runtime_public_config, sync_ocr_runtime_config_from_cloud.
void register_ocr_config_commands(lib::CommandRegistry& registry);

namespace testing {
// Empties the store (process start).
void reset_store();
}  // namespace testing

}  // namespace kvr::cloud_ocr_config
