#include "cloud_ai_config/cloud_ai_config.h"

#include "ai/ai_config_summary.h"
#include "cloud_session/config_request.h"
#include "cloud_session/token_refresh.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace kvr::cloud_ai_config {

namespace {

struct Cell {
  std::shared_mutex mutex;
  std::optional<AiRuntimeConfigResponse> value;
};

Cell& AI_RUNTIME_CONFIG() {
  static Cell cell;
  return cell;
}

}  // namespace

std::expected<AiRuntimeConfigResponse, std::string> fetch_ai_runtime_config(
    const cloud_session::CloudApiCredentials& credentials) {
  static constexpr cloud_session::ConfigRequestTexts kTexts{"请求 AI 配置失败: ", "读取 AI 配置响应失败: ",
                                                            "云端 AI 配置不可用: ", "云端 AI 配置请求失败: HTTP "};
  auto text = cloud_session::get_cloud_config_text(credentials, "/api/client/ai/runtime-config", kTexts);
  if (!text) return std::unexpected(text.error());
  auto reply = util::json::read<AiRuntimeConfigResponse>(*text);
  if (!reply) return std::unexpected("解析 AI 配置失败: " + reply.error().to_string());
  reply->llm_api_key = std::string(util::text::trim(reply->llm_api_key));
  if (reply->llm_api_key.empty()) return std::unexpected(std::string("云端返回的 AI 配置缺少 LLM API Key"));
  reply->embedding_api_key = std::string(util::text::trim(reply->embedding_api_key));
  if (reply->embedding_api_key.empty()) reply->embedding_api_key = reply->llm_api_key;
  return std::move(*reply);
}

std::expected<AiRuntimeConfigResponse, std::string> sync_ai_runtime_config(const lib::AppHandlePtr& app) {
  auto config = cloud_session::call_with_token_refresh<AiRuntimeConfigResponse>(
      app, [](const cloud_session::CloudApiCredentials& c) { return fetch_ai_runtime_config(c); });
  if (!config) return config;
  {
    std::unique_lock lock(AI_RUNTIME_CONFIG().mutex);
    AI_RUNTIME_CONFIG().value = *config;
  }
  logger::info(fmt::format("[AI配置] 已从云端加载 runtime 配置: model={}, top_k={}", config->llm_model, config->top_k));
  if (app) app->emit("ai-config-ready", ai::ai_config_summary_json(*config));
  return config;
}

std::expected<void, std::string> ensure_runtime_config(const lib::AppHandlePtr& app) {
  {
    std::shared_lock lock(AI_RUNTIME_CONFIG().mutex);
    const auto& v = AI_RUNTIME_CONFIG().value;
    if (v && !util::text::trim(v->llm_api_key).empty()) return {};
  }
  auto synced = sync_ai_runtime_config(app);
  if (!synced) {
    logger::warn("[AI配置] ensure_runtime_config 失败: " + synced.error());
    return std::unexpected(synced.error());
  }
  return {};
}

std::optional<AiRuntimeConfigResponse> ai_runtime_config_snapshot() {
  std::shared_lock lock(AI_RUNTIME_CONFIG().mutex);
  return AI_RUNTIME_CONFIG().value;
}

void register_ai_config_commands(lib::CommandRegistry& r) {
  r.add("sync_ai_runtime_config_from_cloud", [](const lib::CommandCall& call) -> lib::CommandResult {
    auto config = sync_ai_runtime_config(call.app);
    if (!config) return std::unexpected(config.error());
    return ai::ai_config_summary_json(*config);
  });
}

namespace testing {
void reset_store() {
  std::unique_lock lock(AI_RUNTIME_CONFIG().mutex);
  AI_RUNTIME_CONFIG().value.reset();
}
}  // namespace testing

}  // namespace kvr::cloud_ai_config
