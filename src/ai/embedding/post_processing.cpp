/*
 * Runs the work that follows an archive run. The entry function checks the configuration and
 * resets embedding flags on the caller's thread, then spawns a job that owns its data and opens
 * its own connection. The job syncs embeddings, removes vectors of deleted tickets, runs the
 * statistics ETL and refreshes the trip clusters, in that order. A sync that cannot select its
 * tickets ends the job; a failed cleanup or ETL does not. Once the job is spawned, its outcome
 * shows in the log and the scan-log messages, not in a return value.
 */
#include "ai/embedding/post_processing.h"

#include "ai/ai_config.h"
#include "ai/embedding/cluster_refresh.h"
#include "ai/embedding/embedding_client.h"
#include "ai/embedding/embedding_sync.h"
#include "ai/embedding/vector_store.h"
#include "ai/llm_client/llm_client.h"
#include "archive_pipeline/archive_run.h"
#include "archive_record_service/store_operation.h"
#include "db/connection.h"
#include "db/etl/etl_command.h"
#include "db/etl/etl_run.h"
#include "lib/data_dir.h"
#include "lib/scan_log.h"
#include "lib/task_runtime.h"
#include "logger/logger.h"
#include "util/sqlite.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

namespace kvr::ai::embedding {

namespace {

// at is the progress value sent with the message. It rises with the stages, and each way the
// background job ends sends a message with 100.
void progress(const lib::AppHandlePtr& app, const std::string& message, std::string_view type, std::uint32_t at) {
  lib::emit_scan_log(app, message, type, std::nullopt, std::nullopt, at, std::nullopt);
}

// What the worker needs, held by value because the entry function returns without waiting for it.
// It carries the database path, not a connection; the worker opens one for itself.
struct ArchivePostProcessingJob {
  std::string db_path;
  lib::AppHandlePtr app;
  AiConfig config;
  std::optional<std::vector<std::string>> ticket_ids;
};

// Gives 0 for a result that is no object, a missing member or a number not stored as unsigned. A
// member assigned from a signed int would read as 0 even if it held 5, and a total of 0 skips the
// clustering.
std::uint64_t count_member(const nlohmann::json& result, const char* name) {
  if (!result.is_object()) return 0;
  const auto it = result.find(name);
  return it != result.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Runs the stages on the worker's connection. job_mutex is taken for one stage at a time and
// released in between, so no stage may start while the lock of an earlier one is held.
void run_archive_post_processing(const AiConfig& config, const std::optional<std::vector<std::string>>& ticket_ids,
                                 const lib::AppHandlePtr& app, util::sqlite::Connection& db, std::mutex& job_mutex) {
  logger::info("[归档任务] 正在初始化embedding引擎...");
  progress(app, "正在初始化embedding引擎...", "info", 30);
  const EmbeddingClient embedding_client(config);
  const llm_client::LlmClient chat_client(config);  // the answer engine's client; the job itself only embeds
  (void)chat_client;
  logger::info("[归档任务] 开始同步embeddings...");
  progress(app, "开始同步embeddings...", "info", 40);

  logger::info("[归档任务] 在后台工作线程中调用 sync_ticket_embeddings_with_progress");
  // Declared outside the block so that the result outlives the lock.
  std::expected<nlohmann::json, std::string> synced;
  {
    std::lock_guard lock(job_mutex);
    synced = sync_ticket_embeddings_with_progress(
        db, embedding_client, ticket_ids,
        [&app](std::size_t current, std::size_t total, const std::string& message) {
          archive_pipeline::report_embedding_progress(app, current, total, message);
        });
  }
  logger::info("[归档任务] sync_ticket_embeddings_with_progress 返回: " +
               (synced ? "Ok(" + synced->dump() + ")" : "Err(" + synced.error() + ")"));
  // An error here means that the tickets could not be selected. Tickets that failed one by one
  // arrive as a normal result with failed above 0, and the job goes on.
  if (!synced) {
    progress(app, "❌ Embedding同步失败: " + synced.error(), "error", 100);
    logger::error("[归档任务] embedding同步失败: " + synced.error());
    progress(app, "⚠️ 归档任务因embedding同步失败而终止", "warning", 100);
    logger::info("[归档任务] 归档任务完成！");
    logger::info("[归档任务] 后台embedding同步任务执行完成");
    return;
  }
  const std::uint64_t total = count_member(*synced, "total");
  const std::uint64_t success = count_member(*synced, "success");
  const std::uint64_t failed = count_member(*synced, "failed");
  logger::info(fmt::format("[归档任务] 同步结果: total={}, success={}, failed={}", total, success, failed));
  // Nothing to sync does not end the job: the cleanup and the ETL still run, and just the
  // clustering is skipped further down.
  if (total == 0) {
    progress(app, "🔍 没有需要同步的票据embeddings", "info", 75);
    logger::info("[归档任务] 没有需要同步的票据embeddings");
  } else {
    progress(app, fmt::format("🔍 Embedding同步完成！处理 {} 张票据（成功 {}，失败 {}）", total, success, failed),
             "success", 75);
    logger::info(fmt::format("[归档任务] embedding同步完成！共处理 {} 张票据，成功 {} 张，失败 {} 张", total,
                             success, failed));
  }

  {
    std::lock_guard lock(job_mutex);
    // The sync handles live tickets, so rows of tickets deleted since their embedding are removed
    // here. A failure is just logged; the statement covers all deleted tickets, so the next job
    // picks up what was left.
    auto cleaned = VectorStore::delete_embeddings_of_deleted_tickets(db);
    if (!cleaned) {
      logger::warn("[归档任务] 清理无效 embedding 失败（不影响主流程）: " + cleaned.error());
    } else if (*cleaned > 0) {
      logger::info(fmt::format("[归档任务] 自动清理了 {} 条无效 embedding 记录", *cleaned));
    }
  }

  logger::info("[归档任务] 开始执行统计ETL...");
  progress(app, "📊 开始执行统计ETL，生成数据层...", "info", 80);
  {
    std::lock_guard lock(job_mutex);
    // Comes before the clustering because that reads the warehouse tables. A failure is reported
    // and the job continues with the tables as they stand.
    if (auto etl = db::etl::run_full_statistics_etl(db, db::etl::archive_job_progress(app))) {
      logger::info("[归档任务] 统计ETL执行完成");
      progress(app, fmt::format("✅ 统计ETL执行完成！基于 {} 张票据生成数据层", total), "success", 95);
    } else {
      logger::error("[归档任务] 统计ETL执行失败: " + etl.error());
      progress(app, "❌ 统计ETL执行失败: " + etl.error(), "error", 95);
    }
  }

  // total counts selected tickets, not embedded ones: with 3 selected and 3 failed, the clustering
  // still runs.
  if (total == 0) {
    logger::info("[归档任务] 没有新同步的票据，跳过出差单元聚类");
    progress(app, "没有新同步的票据，跳过出差单元聚类", "info", 100);
    return;
  }
  // Called without the lock, since refresh_trip_clusters takes job_mutex itself and a std::mutex
  // must not be locked twice by one thread.
  refresh_trip_clusters(db, job_mutex, app, config, static_cast<std::size_t>(total));
  progress(app, "🎉 归档任务完成！", "success", 100);
  logger::info("[归档任务] 归档任务完成！");
  logger::info("[归档任务] 后台embedding同步任务执行完成");
}

// The outermost function on the worker. It turns a failed connection or an exception from any
// stage into a log line and a final error message, so the page is not left waiting and no
// exception from a stage reaches the task runtime.
void archive_post_processing_task(const ArchivePostProcessingJob& job) {
  logger::info("[归档任务] 后台embedding同步任务开始执行");
  auto conn = db::open_job_connection(job.db_path);
  if (!conn) {
    logger::error("[归档任务] " + conn.error());
    progress(job.app, conn.error(), "error", 100);
    return;
  }
  std::mutex job_mutex;  // this job's alone
  try {
    run_archive_post_processing(job.config, job.ticket_ids, job.app, *conn, job_mutex);
  } catch (const std::exception& e) {
    // An abort is a failure of the job: the page ends on the error, not on a
    // success message.
    logger::error(std::string("[归档任务] 后台embedding同步任务发生panic: ") + e.what());
    progress(job.app, std::string("embedding同步任务异常终止: ") + e.what(), "error", 100);
  } catch (...) {
    logger::error("[归档任务] 后台embedding同步任务发生panic: Unknown panic");
    progress(job.app, "embedding同步任务异常终止: Unknown panic", "error", 100);
  }
}

}  // namespace

// A returned success means the job was started or skipped, not that it finished. A non-empty list
// resets those tickets; no list with force_resync resets all live ones; any other input resets
// nothing. The list is passed on as it is, so an empty one makes the job sync no ticket, while no
// list makes it sync whatever is flagged.
std::expected<void, std::string> auto_sync_embeddings_after_archive(
    const lib::AppHandlePtr& app, const std::optional<std::vector<std::string>>& ticket_ids, bool force_resync) {
  logger::info(fmt::format("[归档任务] auto_sync_embeddings_after_archive 开始执行, ticket_ids={}, force_resync={}",
                           ticket_ids ? fmt::format("Some({})", ticket_ids->size()) : std::string("None"),
                           force_resync ? "true" : "false"));
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(std::string("数据库未初始化"));
  auto config = archive_record_service::run_store_operation(
      "加载AI配置失败: ",
      [](util::sqlite::Connection& db) -> std::expected<AiConfig, std::string> { return load_ai_config(db); });
  if (!config) return std::unexpected(config.error());
  // Without the chat key no job is started, so the statistics and the clustering are skipped too,
  // and the caller still gets success.
  if (config->llm_api_key.empty()) {
    logger::info("[归档任务] AI配置未设置，跳过自动embedding同步");
    progress(app, "归档任务完成！", "success", 100);
    logger::info("[归档任务] 归档任务完成！");
    return {};
  }

  // Used for the progress text alone; without a list it stays 0, and the job makes its own
  // selection.
  std::size_t count = 0;
  if (!ticket_ids && force_resync) {
    logger::info("[归档任务] 强制重新同步所有embeddings，正在重置状态...");
    progress(app, "正在重置所有票据embedding状态...", "info", 10);
    auto reset = archive_record_service::run_store_operation(
        "", [&](util::sqlite::Connection& db) -> std::expected<void, std::string> {
          // Clearing this flag is enough for the sync to select the ticket, whatever
          // last_embedded_at holds. The old vectors stay in place until the ticket has been
          // embedded again.
          auto done = db.execute("UPDATE archive_tickets SET embedding_synced = 0 WHERE deleted_at IS NULL");
          if (!done) {
            logger::error("[归档任务] 重置embedding状态失败: " + done.error());
            progress(app, "重置embedding状态失败: " + done.error(), "error", 20);
            return std::unexpected(done.error());
          }
          // Read straight after the UPDATE, because the next data change on this connection would
          // replace the number.
          const int n = db.changes();
          logger::info(fmt::format("[归档任务] 已重置 {} 张票据的embedding状态", n));
          progress(app, fmt::format("已重置 {} 张票据的embedding状态", n), "info", 20);
          return {};
        });
    // This failure stops the call: the job would select by flag, and with the flags unchanged it
    // would pass over the tickets that were to be redone.
    if (!reset) {
      logger::error("[归档任务] 重置embedding状态事务失败: " + reset.error());
      return std::unexpected("重置embedding状态失败: " + reset.error());
    }
  } else if (ticket_ids && !ticket_ids->empty()) {
    count = ticket_ids->size();
    logger::info(fmt::format("[归档任务] 重置 {} 张指定票据的embedding状态...", count));
    auto reset = archive_record_service::run_store_operation(
        "", [&](util::sqlite::Connection& db) -> std::expected<void, std::string> {
          // Bound in chunks: a run may store more tickets than SQLite takes parameters.
          for (std::size_t from = 0; from < ticket_ids->size(); from += 500) {
            // 1200 ids go out as 500, 500 and 200. The loop condition keeps n at 1 or more, so the
            // IN list is never empty.
            const std::size_t n = std::min<std::size_t>(500, ticket_ids->size() - from);
            std::string sql = "UPDATE archive_tickets SET embedding_synced = 0 WHERE ticket_record_id IN (";
            for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
            sql += ")";
            auto st = db.prepare(sql);
            if (!st) return std::unexpected(st.error());
            for (std::size_t i = 0; i < n; ++i) {
              // SQLite numbers its parameters from 1.
              if (auto b = st->bind(static_cast<int>(i + 1), (*ticket_ids)[from + i]); !b) return std::unexpected(b.error());
            }
            if (auto r = st->run(); !r) return std::unexpected(r.error());
          }
          return {};
        });
    // Logged without returning, because the job loads listed tickets by id and does not look at
    // their flags.
    if (!reset) logger::error("[归档任务] 重置指定票据embedding状态失败: " + reset.error());
  }
  progress(app, fmt::format("正在同步 {} 张票据的embeddings...", count), "info", 25);
  logger::info("[归档任务] 准备启动后台任务进行embeddings同步");
  progress(app, "准备启动后台同步任务...", "info", 25);

  auto dir = lib::resolve_app_data_dir();
  // By now the flags may have been reset; those tickets then stay marked for a later sync.
  if (!dir) return std::unexpected(dir.error());
  // The lambda holds a shared pointer, so the job lives until the task is done, and copying the
  // lambda does not copy the id list.
  auto job = std::make_shared<ArchivePostProcessingJob>(
      ArchivePostProcessingJob{(*dir / "kvr.db").string(), app, *config, ticket_ids});
  logger::info("[归档任务] 在任务运行时的后台工作线程上启动embedding同步任务");
  lib::TaskRuntime::shared().spawn([job] { archive_post_processing_task(*job); });
  logger::info("[归档任务] auto_sync_embeddings_after_archive 执行完成，后台任务已启动");
  return {};
}

}  // namespace kvr::ai::embedding
