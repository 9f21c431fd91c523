// The AI runtime configuration (chat and embedding service keys, base URLs,
// models, top k) fetched from the product's cloud service and held in memory
// only (AI_RUNTIME_CONFIG). The keys never reach a log, an event or an answer.
#pragma once

#include "ai/ai_config.h"
#include "cloud_session/cloud_session.h"
#include "lib/app_handle.h"
#include "lib/command_registry.h"
#include "util/json_reader.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai {
// The cloud reply ("/api/client/ai/runtime-config") reads straight into the
// one configuration record; these are the service's member names.
constexpr auto json_record(std::type_identity<AiConfig>) {
  using namespace util::json;
  using R = AiConfig;
  return record<R>("AiRuntimeConfigResponse", secret_field("llmApiKey", &R::llm_api_key),
                   field("llmBaseUrl", &R::llm_base_url), field("llmModel", &R::llm_model),
                   secret_field("embeddingApiKey", &R::embedding_api_key),
                   field("embeddingBaseUrl", &R::embedding_base_url), field("embeddingModel", &R::embedding_model),
                   field("topK", &R::top_k));
}
}  // namespace kvr::ai

namespace kvr::cloud_ai_config {

// The cloud reply is the configuration record itself.
using AiRuntimeConfigResponse = ai::AiConfig;

// GET <base>/api/client/ai/runtime-config, normalised: keys trimmed, a blank
// LLM key refused, a blank embedding key replaced by the LLM key.
std::expected<AiRuntimeConfigResponse, std::string> fetch_ai_runtime_config(
    const cloud_session::CloudApiCredentials& credentials);

// Fetch through the token-refresh handshake; on success stores the record,
// logs "[AI配置] 已从云端加载 runtime 配置: model=..., top_k=..." and emits
// "ai-config-ready" with the summary. A failure changes nothing.
std::expected<AiRuntimeConfigResponse, std::string> sync_ai_runtime_config(const lib::AppHandlePtr& app);

// Succeeds at once when the cell holds a usable record; otherwise syncs
// (WARN "[AI配置] ensure_runtime_config 失败: ..." on failure).
std::expected<void, std::string> ensure_runtime_config(const lib::AppHandlePtr& app);

// A copy of the stored record; nullopt before the first successful sync.
std::optional<AiRuntimeConfigResponse> ai_runtime_config_snapshot();

// The AI configuration (load_ai_config) read in one step of the shared
// connection; a failed step is "加载 AI 配置失败: " + the database error.
std::expected<ai::AiConfig, std::string> load_ai_config_step();

// What the AI commands that need the model answer while no chat key is there.
inline constexpr std::string_view kAiServiceNotReady = "AI 服务暂不可用（云端配置未就绪）";
// load_ai_config_step, refused with kAiServiceNotReady when llm_api_key is
// empty (whatever the embedding key holds).
std::expected<ai::AiConfig, std::string> load_ready_ai_config();

// sync_ai_runtime_config_from_cloud: answers the summary.
void register_ai_config_commands(lib::CommandRegistry& registry);

namespace testing {
void reset_store();
// Puts a configuration into the cache as a successful fetch would.
void set_store(const AiRuntimeConfigResponse& config);
}  // namespace testing

}  // namespace kvr::cloud_ai_config
