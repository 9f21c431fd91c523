/*
 * Keeps one AI configuration record in process memory, filled from a cloud reply, and registers
 * the commands that set, show and refresh the AI settings. A sync fetches the record through the
 * token-refresh handshake, stores it in the shared cell under its lock, then logs and emits a
 * summary; ensure_runtime_config runs that sync when the cell holds no chat key. Database reads
 * and writes of the settings go through run_store_operation instead. The cell's lock is held just
 * long enough to check, copy or replace the record, not during a network call.
 */
#include "cloud_ai_config/cloud_ai_config.h"

#include "ai/ai_config_summary.h"
#include "archive_record_service/store_operation.h"
#include "lib/args.h"
#include "cloud_session/config_request.h"
#include "cloud_session/token_refresh.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <limits>

namespace kvr::cloud_ai_config {

namespace {

// The value stays empty until a record is first stored. Readers take the mutex shared and writers
// take it exclusively, so a reader can't see a half-replaced record.
struct Cell {
  std::shared_mutex mutex;
  std::optional<AiRuntimeConfigResponse> value;
};

// The function-local static is built on the first call, which the language makes thread-safe, and
// later calls return that same cell.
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
  // This runs after the LLM key was trimmed and found non-empty, so the fallback can't be blank:
  // an embedding key of two spaces trims to nothing and then takes the LLM key.
  if (reply->embedding_api_key.empty()) reply->embedding_api_key = reply->llm_api_key;
  return std::move(*reply);
}

std::expected<AiRuntimeConfigResponse, std::string> sync_ai_runtime_config(const lib::AppHandlePtr& app) {
  auto config = cloud_session::call_with_token_refresh<AiRuntimeConfigResponse>(
      app, [](const cloud_session::CloudApiCredentials& c) { return fetch_ai_runtime_config(c); });
  if (!config) return config;
  {
    // The inner block frees the lock before the event goes out. The mutex is not recursive, so a
    // listener that read the cell on this thread would otherwise block.
    std::unique_lock lock(AI_RUNTIME_CONFIG().mutex);
    AI_RUNTIME_CONFIG().value = *config;
  }
  logger::info(fmt::format("[AI配置] 已从云端加载 runtime 配置: model={}, top_k={}", config->llm_model, config->top_k));
  // A null app skips the event only; the record is already stored by then.
  if (app) app->emit("ai-config-ready", ai::ai_config_summary_json(*config));
  return config;
}

std::expected<void, std::string> ensure_runtime_config(const lib::AppHandlePtr& app) {
  {
    // The shared lock must end before the sync below, which takes the same mutex exclusively and
    // would deadlock. Two callers that both find no key may therefore both fetch, and the later
    // store wins.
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
  // The returned copy is made before the lock is released, so the caller may keep it while another
  // thread replaces the record.
  return AI_RUNTIME_CONFIG().value;
}

namespace {

// The top_k that set_ai_config stores: an integer member that fits a signed
// 64-bit number, reduced to its low 32 bits; 20 for anything else.
std::int32_t requested_top_k(const nlohmann::json& config) {
  if (!config.is_object()) return 20;
  const auto it = config.find("top_k");
  if (it == config.end()) return 20;
  // The unsigned case comes first because nlohmann also answers true to is_number_integer for
  // unsigned values. 4294967301, which is 2^32 + 5, is stored as 5, while a value above the signed
  // 64-bit maximum gives 20.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 20;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (it->is_number_integer()) {
    // Going through unsigned types keeps the low 32 bits of a negative number, so -1 stays -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>())));
  }
  return 20;
}

}  // namespace

void register_ai_config_commands(lib::CommandRegistry& r) {
  r.add("set_ai_config", [](const lib::CommandCall& call) -> lib::CommandResult {
    logger::info("[命令] 设置 AI 本地偏好");
    lib::Args args(call.name, call.args);
    auto config = args.required<nlohmann::json>("config");
    if (!config) return std::unexpected(config.error());
    const std::string value = std::to_string(requested_top_k(*config));
    auto saved = archive_record_service::run_store_operation(
        "保存 AI 配置失败: ", [&](util::sqlite::Connection& db) -> std::expected<void, std::string> {
          // The upsert keeps a single top_k row: a second call overwrites its value and refreshes
          // updated_at. Other members of the submitted config are ignored.
          auto done = db.execute(
              "INSERT INTO ai_config (config_key, config_value) VALUES (?1, ?2)\n"
              "ON CONFLICT(config_key) DO UPDATE SET config_value = excluded.config_value, updated_at = "
              "CURRENT_TIMESTAMP",
              "top_k", value);
          if (!done) {
            return std::unexpected("Invalid parameter name: Failed to set config value for 'top_k': " + done.error());
          }
          return {};
        });
    if (!saved) return std::unexpected(saved.error());
    return nlohmann::ordered_json(nullptr);
  });
  r.add("get_ai_config", [](const lib::CommandCall&) -> lib::CommandResult {
    auto config = load_ai_config_step();
    if (!config) return std::unexpected(config.error());
    return ai::ai_config_summary_json(*config);
  });
  r.add("sync_ai_runtime_config_from_cloud", [](const lib::CommandCall& call) -> lib::CommandResult {
    auto config = sync_ai_runtime_config(call.app);
    if (!config) return std::unexpected(config.error());
    return ai::ai_config_summary_json(*config);
  });
}

std::expected<ai::AiConfig, std::string> load_ai_config_step() {
  return archive_record_service::run_store_operation(
      "加载 AI 配置失败: ",
      [](util::sqlite::Connection& db) -> std::expected<ai::AiConfig, std::string> { return ai::load_ai_config(db); });
}

std::expected<ai::AiConfig, std::string> load_ready_ai_config() {
  auto config = load_ai_config_step();
  // Testing config first lets a database error pass through with its own text; only a successful
  // read without a key becomes kAiServiceNotReady.
  if (config && config->llm_api_key.empty()) return std::unexpected(std::string(kAiServiceNotReady));
  return config;
}

namespace testing {
void reset_store() {
  std::unique_lock lock(AI_RUNTIME_CONFIG().mutex);
  AI_RUNTIME_CONFIG().value.reset();
}
void set_store(const AiRuntimeConfigResponse& config) {
  std::unique_lock lock(AI_RUNTIME_CONFIG().mutex);
  AI_RUNTIME_CONFIG().value = config;
}
}  // namespace testing

}  // namespace kvr::cloud_ai_config
