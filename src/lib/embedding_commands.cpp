// The embedding status and maintenance commands. The counting, resetting and
// clean-up steps run on the shared connection; the on-demand sync and the
// full regeneration run the ticket sync on a connection of their own, on the
// worker that carries the command, and answer its counts.
#include "lib/embedding_commands.h"

#include "ai/embedding/embedding_client.h"
#include "ai/embedding/embedding_sync.h"
#include "ai/embedding/post_processing.h"
#include "ai/embedding/vector_store.h"
#include "archive_record_service/store_operation.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "db/connection.h"
#include "lib/args.h"
#include "lib/command_registry.h"
#include "lib/data_dir.h"
#include "logger/logger.h"
#include "util/debug_text.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kvr::lib {
namespace {

namespace ars = archive_record_service;
namespace emb = ai::embedding;
using ars::Connection;
using Json = nlohmann::ordered_json;
using TicketIds = std::optional<std::vector<std::string>>;

// The texts one sync-running command answers with.
struct SyncTexts {
  const char* done_log;    // + the counts as compact JSON
  const char* failed;      // + the sync's own failure
  const char* job_failed;  // + how the job ended
};

constexpr SyncTexts kSyncTexts{"[命令] 同步票据 embeddings 完成: result=", "同步 embeddings 失败: ",
                               "同步 embeddings 任务执行失败: "};
constexpr SyncTexts kRegenerateTexts{"[命令] 批量重生成 embeddings 完成: result=", "重生成 embeddings 失败: ",
                                     "重生成 embeddings 任务执行失败: "};

// {"failed", "success", "total"} in that order (the sync writes sorted keys,
// which is the same order).
Json counts_answer(const nlohmann::json& counts) {
  Json out = Json::object();
  for (const char* key : {"failed", "success", "total"}) out[key] = counts.contains(key) ? counts[key] : nlohmann::json(0);
  return out;
}

// Opens the job's own connection and runs the ticket sync on it without
// progress reports; the connection is closed when the sync ends.
CommandResult run_sync_job(const ai::AiConfig& config, const TicketIds& ids, const SyncTexts& texts) {
  const emb::EmbeddingClient client(config);
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto conn = db::open_job_connection(*dir / "kvr.db");
  if (!conn) return std::unexpected(conn.error());
  std::expected<nlohmann::json, std::string> counts;
  try {
    counts = emb::sync_ticket_embeddings_with_progress(*conn, client, ids, {});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(texts.job_failed) + "任务异常终止: " + e.what());
  } catch (...) {
    return std::unexpected(std::string(texts.job_failed) + "任务异常终止: Unknown panic");
  }
  if (!counts) return std::unexpected(texts.failed + counts.error());
  Json answer = counts_answer(*counts);
  logger::info(texts.done_log + answer.dump(-1, ' ', false, Json::error_handler_t::replace));
  return answer;
}

CommandResult get_embedding_status(const CommandCall&) {
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  auto config = cloud_ai_config::load_ai_config_step();
  if (!config) return std::unexpected(config.error());
  const bool key_configured = !config->llm_api_key.empty();
  // A second step: the two counts are read in one transaction of their own.
  auto counts = ars::run_store_operation(
      "获取 embedding 状态失败: ", [](Connection& db) -> std::expected<emb::EmbeddingCoverage, std::string> {
        auto c = emb::count_embedding_coverage(db);
        if (!c) return ars::plain_failure(c.error());
        return *c;
      });
  if (!counts) return std::unexpected(counts.error());
  Json out = Json::object();
  out["embedded_tickets"] = counts->embedded_tickets;
  out["llm_api_key_configured"] = key_configured;
  out["pending_tickets"] = counts->pending_tickets;
  out["total_tickets"] = counts->total_tickets;
  return out;
}

CommandResult resync_all_embeddings(const CommandCall& call) {
  logger::info("[命令] 全量重新同步所有票据的 embedding");
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  // Without a chat key the background job would skip the sync: refuse before
  // anything is reset, as the other embedding commands do.
  if (auto config = cloud_ai_config::load_ready_ai_config(); !config) return std::unexpected(config.error());
  auto reset = ars::run_store_operation("重置 embedding 状态失败: ", [](Connection& db) {
    return db.execute("UPDATE archive_tickets SET embedding_synced = 0, last_embedded_at = NULL WHERE deleted_at IS NULL");
  });
  if (!reset) return std::unexpected(reset.error());
  logger::info("[命令] 已重置所有票据的 embedding 状态，开始全量同步");
  if (auto started = emb::auto_sync_embeddings_after_archive(call.app, std::nullopt, true); !started) {
    return std::unexpected("全量同步失败: " + started.error());
  }
  Json out = Json::object();
  out["message"] = "全量同步已启动";
  out["success"] = true;
  return out;
}

CommandResult cleanup_deleted_embeddings(const CommandCall&) {
  logger::info("[命令] 清理关联已删除票据的 embedding");
  auto deleted = ars::run_store_operation("清理失败: ", emb::VectorStore::delete_embeddings_of_deleted_tickets);
  if (!deleted) return std::unexpected(deleted.error());
  Json out = Json::object();
  out["deleted_count"] = *deleted;
  return out;
}

CommandResult sync_ticket_embeddings(const CommandCall& call) {
  Args a(call.name, call.args);
  auto ids = a.optional<std::vector<std::string>>("ticketIds");
  if (!ids) return std::unexpected(ids.error());
  logger::info("[命令] 同步票据 embeddings: ticket_ids=" + util::debug_optional_list(*ids));
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  auto config = cloud_ai_config::load_ready_ai_config();
  if (!config) return std::unexpected(config.error());
  return run_sync_job(*config, *ids, kSyncTexts);
}

// One statement of a step whose failure reads "Invalid parameter name: " +
// the statement's error; the number of rows it changed.
std::expected<std::int64_t, std::string> changed_rows(Connection& db, std::string_view sql) {
  if (auto done = db.execute(sql); !done) return ars::plain_failure(done.error());
  return static_cast<std::int64_t>(db.changes());
}

CommandResult regenerate_all_embeddings(const CommandCall&) {
  logger::info("[命令] 批量重生成所有票据 embeddings");
  if (!db::database_manager()) return std::unexpected(std::string(ars::kDatabaseNotInitialized));
  auto config = cloud_ai_config::load_ready_ai_config();
  if (!config) return std::unexpected(config.error());
  auto deleted = ars::run_store_operation(
      "删除现有 embeddings 失败: ", [](Connection& db) { return changed_rows(db, "DELETE FROM ticket_embeddings"); });
  if (!deleted) return std::unexpected(deleted.error());
  logger::info(fmt::format("[命令] 已删除 {} 条现有 embeddings", *deleted));
  auto reset = ars::run_store_operation("重置票据 embedding 状态失败: ", [](Connection& db) {
    return changed_rows(db, "UPDATE archive_tickets SET embedding_synced = 0 WHERE deleted_at IS NULL");
  });
  if (!reset) return std::unexpected(reset.error());
  logger::info(fmt::format("[命令] 已重置 {} 张票据的 embedding 状态", *reset));
  return run_sync_job(*config, std::nullopt, kRegenerateTexts);
}

}  // namespace

void register_embedding_commands(CommandRegistry& registry) {
  registry.add("get_embedding_status", get_embedding_status);
  registry.add("resync_all_embeddings", resync_all_embeddings);
  registry.add("cleanup_deleted_embeddings", cleanup_deleted_embeddings);
  registry.add("sync_ticket_embeddings", sync_ticket_embeddings);
  registry.add("regenerate_all_embeddings", regenerate_all_embeddings);
}

}  // namespace kvr::lib
