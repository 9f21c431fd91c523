/*
 * Fetches the OCR keys and switch from the cloud, checks them, and keeps the last accepted record
 * in process memory for later snapshots. A sync runs the fetch inside the token-refresh handshake,
 * replaces the stored record, and only then logs and emits the status, so a listener that asks for
 * a snapshot on the event finds the new record. A successful command answers with the flags built
 * by ocr_config_status, which reports whether a key is filled but not its text.
 */
#include "cloud_ocr_config/cloud_ocr_config.h"

#include "cloud_session/config_request.h"
#include "cloud_session/token_refresh.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace kvr::cloud_ocr_config {

namespace {

// Snapshots share the lock, while a sync or a reset takes it exclusively. An empty `value` means
// that nothing has been stored since process start or the last reset.
struct Store {
  std::shared_mutex mutex;
  std::optional<OcrRuntimeConfig> value;
};

Store& OCR_RUNTIME_CONFIG() {
  static Store store;
  return store;
}

bool filled(const std::string& s) { return !util::text::trim(s).empty(); }

}  // namespace

std::expected<OcrRuntimeConfig, std::string> fetch_ocr_runtime_config(const cloud_session::CloudApiCredentials& c) {
  static constexpr cloud_session::ConfigRequestTexts kTexts{"请求 OCR 配置失败: ", "读取 OCR 配置响应失败: ",
                                                            "云端 OCR 配置不可用: ", "云端 OCR 配置请求失败: HTTP "};
  auto text = cloud_session::get_cloud_config_text(c, "/api/client/ocr/runtime-config", kTexts);
  if (!text) return std::unexpected(text.error());
  auto reply = util::json::read<OcrRuntimeConfigResponse>(*text);
  if (!reply) return std::unexpected("解析 OCR 配置失败: " + reply.error().to_string());
  // Trimming comes before the check below, so a key made only of spaces counts as missing and an
  // enabled reply that carries it is refused.
  OcrRuntimeConfig config{std::string(util::text::trim(reply->baidu_api_key)),
                          std::string(util::text::trim(reply->baidu_secret_key)), reply->enabled};
  // A disabled reply passes even with empty keys, which lets the cloud switch OCR off: the sync
  // then stores that record over an earlier enabled one.
  if (config.enabled && (config.api_key.empty() || config.secret_key.empty())) {
    return std::unexpected(std::string("云端返回的 OCR 配置缺少 API Key 或 Secret Key"));
  }
  return config;
}

std::expected<OcrRuntimeConfig, std::string> sync_ocr_runtime_config(const lib::AppHandlePtr& app) {
  auto config = cloud_session::call_with_token_refresh<OcrRuntimeConfig>(
      app, [](const cloud_session::CloudApiCredentials& c) { return fetch_ocr_runtime_config(c); });
  if (!config) return config;
  {
    // The lock covers just the assignment. It must be released before the emit below, because a
    // handler taking a snapshot on the same thread would otherwise block on it.
    std::unique_lock lock(OCR_RUNTIME_CONFIG().mutex);
    OCR_RUNTIME_CONFIG().value = *config;
  }
  logger::info(fmt::format("[OCR配置] 已从云端加载 runtime 配置: enabled={}, configured={}", config->enabled,
                           is_ocr_runtime_configured(*config)));
  if (app) app->emit("ocr-config-ready", ocr_config_status(*config));
  return config;
}

OcrRuntimeConfig ocr_runtime_config_snapshot() {
  // The copy is made under the lock, so both keys and the switch come from the same sync.
  std::shared_lock lock(OCR_RUNTIME_CONFIG().mutex);
  return OCR_RUNTIME_CONFIG().value.value_or(OcrRuntimeConfig{});
}

bool is_ocr_runtime_configured(const OcrRuntimeConfig& config) {
  return config.enabled && filled(config.api_key) && filled(config.secret_key);
}

nlohmann::ordered_json ocr_config_status(const OcrRuntimeConfig& config) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["api_key_configured"] = filled(config.api_key);
  status["configured"] = is_ocr_runtime_configured(config);
  status["enabled"] = config.enabled;
  status["secret_key_configured"] = filled(config.secret_key);
  return status;
}

void register_ocr_config_commands(lib::CommandRegistry& r) {
  r.add("get_ocr_runtime_public_config", [](const lib::CommandCall&) -> lib::CommandResult {
    return ocr_config_status(ocr_runtime_config_snapshot());
  });
  r.add("sync_ocr_runtime_config_from_cloud", [](const lib::CommandCall& call) -> lib::CommandResult {
    auto config = sync_ocr_runtime_config(call.app);
    if (!config) return std::unexpected(config.error());
    return ocr_config_status(*config);
  });
}

namespace testing {
void reset_store() {
  std::unique_lock lock(OCR_RUNTIME_CONFIG().mutex);
  OCR_RUNTIME_CONFIG().value.reset();
}
}  // namespace testing

}  // namespace kvr::cloud_ocr_config
