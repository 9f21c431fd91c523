// The end of a run: the servers' status written, the record's counters and
// status, the page's summary, orphan stays removed, the AI settings refreshed
// and the background post-processing started with the run's tickets.
#include "archive_pipeline/archive_run.h"
#include "archive_pipeline/run_state.h"

#include "ai/embedding/post_processing.h"
#include "archive_record_service/archive_records.h"
#include "cloud_ai_config/cloud_ai_config.h"
#include "hotel_stay/stay_maintenance.h"
#include "lib/scan_log.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <unordered_set>

namespace kvr::archive_pipeline {
namespace {

void run_log(const ArchiveRunContext& run, std::string_view message, std::string_view type,
             std::optional<std::uint32_t> email_count, std::uint32_t progress) {
  lib::emit_scan_log(run.app, message, type, std::nullopt, email_count, progress, std::nullopt);
}

// The texts of the servers that failed or are partial, in result order.
std::vector<std::string> collect_failed_server_errors(const std::vector<lib::ArchiveServerResult>& results) {
  std::vector<std::string> errors;
  for (const auto& r : results)
    if (!r.success && r.error_message) errors.push_back(*r.error_message);
  return errors;
}

// A run in which every server failed failed as a whole; one with a failed
// or partial server is partial.
std::string run_status(const std::vector<lib::ArchiveServerResult>& results) {
  const auto failed = static_cast<std::size_t>(std::count_if(
      results.begin(), results.end(), [](const auto& r) { return !r.success && !r.partial; }));
  const bool all_done = std::all_of(results.begin(), results.end(), [](const auto& r) { return r.success; });
  if (all_done) return "completed";
  return failed == results.size() ? "failed" : "partial";
}

// Runs of this program whose close could not be written: each later run's
// start closes them, as the program's start closes what a gone process left.
struct RunLeftOpen {
  std::string archive_id;
  std::string status;
  std::optional<std::string> message;
};
std::mutex runs_left_open_mutex;
std::vector<RunLeftOpen> runs_left_open;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

void report_embedding_progress(const lib::AppHandlePtr& app, std::uint64_t done, std::uint64_t total,
                               std::string_view message) {
  std::uint32_t percent = 100;
  if (total != 0) {
    float share = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
    percent = std::min<std::uint32_t>(100, static_cast<std::uint32_t>(share));
  }
  logger::info(fmt::format("[归档任务] embedding进度: {}/{} - {}", done, total, message));
  lib::emit_scan_log(app, message, "info", std::nullopt, std::nullopt, percent, std::nullopt);
}

void close_runs_left_open() {
  const std::lock_guard lock(runs_left_open_mutex);
  std::erase_if(runs_left_open, [](const RunLeftOpen& r) {
    auto closed = archive_record_service::close_archive_run_left_open(r.archive_id, r.status, r.message);
    if (!closed) {
      logger::error(fmt::format("[归档任务] 完成任务失败: {}", closed.error()));
      return false;
    }
    logger::info(fmt::format("[归档任务] 归档记录已更新: archive_id={}, status={}", r.archive_id, r.status));
    return true;
  });
}

void complete_archive_run(ArchiveRunContext& run) {
  // Only the run's own two fields, on the list as the page saved it last:
  // a save of the list loaded at the start would undo every edit made
  // meanwhile and bring removed accounts back.
  if (!run.statuses.empty())
    if (auto saved = lib::update_email_server_status(run.statuses); !saved)
      std::cerr << "保存服务器配置失败: " << saved.error() << '\n';

  std::uint32_t total = 0, tickets = 0, downloaded = 0;
  for (const auto& r : run.results) {
    total += r.total_email_count;
    tickets += r.ticket_email_count;
    downloaded += r.downloaded_attachments_count;
  }
  const std::string status = run_status(run.results);
  std::optional<std::string> message;
  if (auto errors = collect_failed_server_errors(run.results); !errors.empty()) message = join(errors, "; ");
  if (!run.archive_id.empty()) {
    auto stats = archive_record_service::update_archive_statistics(
        run.archive_id, static_cast<std::int32_t>(total), static_cast<std::int32_t>(tickets),
        static_cast<std::int32_t>(total - tickets), static_cast<std::int32_t>(downloaded),
        static_cast<std::int32_t>(downloaded), 0);
    if (!stats) logger::error(fmt::format("[归档任务] 更新统计信息失败: {}", stats.error()));
    auto done = archive_record_service::complete_archive_task(run.archive_id, status, message);
    if (!done) {
      logger::error(fmt::format("[归档任务] 完成任务失败: {}", done.error()));
      const std::lock_guard lock(runs_left_open_mutex);
      runs_left_open.push_back({run.archive_id, status, message});
    } else
      logger::info(fmt::format("[归档任务] 归档记录已更新: archive_id={}, status={}", run.archive_id, status));
  }

  // The summary tells a run that did not complete as it is recorded, with
  // the servers' causes.
  std::string counts;
  if (total > 0 && run.options->download_attachments)
    counts = fmt::format("共处理 {} 封邮件，票据类 {} 封，成功下载 {} 个附件", total, tickets, downloaded);
  else if (total > 0)
    counts = fmt::format("共处理 {} 封邮件，票据类 {} 封", total, tickets);
  const std::string causes = message ? *message : std::string("未知错误");
  if (status == "failed")
    run_log(run, counts.empty() ? "邮件归档失败: " + causes : fmt::format("邮件归档失败！{}；{}", counts, causes),
            "error", total > 0 ? std::optional(total) : std::nullopt, 100);
  else if (status == "partial")
    run_log(run,
            counts.empty() ? "邮件归档部分完成: " + causes : fmt::format("邮件归档部分完成！{}；{}", counts, causes),
            "warning", total > 0 ? std::optional(total) : std::nullopt, 100);
  else if (total > 0)
    run_log(run, "邮件归档处理完成！" + counts, "success", total, 100);
  else
    run_log(run, "邮件归档处理完成，未发现新邮件", "info", std::nullopt, 100);

  run_log(run, "正在清理孤儿住宿记录...", "info", std::nullopt, 100);
  auto orphans = hotel_stay::cleanup_orphan_hotel_stays();
  if (!orphans) {
    logger::error(fmt::format("[归档任务] 清理孤儿住宿记录失败: {}", orphans.error()));
  } else if (*orphans > 0) {
    run_log(run, fmt::format("已清理 {} 个孤儿住宿记录", *orphans), "success", std::nullopt, 100);
    logger::info(fmt::format("[归档任务] 已清理 {} 个孤儿住宿记录", *orphans));
  } else {
    logger::info("[归档任务] 未发现孤儿住宿记录");
  }

  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& id : run.new_ticket_ids)
    if (seen.insert(id).second) ids.push_back(id);
  std::optional<std::vector<std::string>> list;
  if (!ids.empty()) {
    logger::info(fmt::format(
        "[归档任务] 本次归档新增了 {} 张票据，将进行 embedding 同步（skip_archived 不影响此范围）", ids.size()));
    run_log(run, fmt::format("📥 本次归档新增了 {} 张票据，将进行 embedding 同步", ids.size()), "info", std::nullopt,
            25);
    list = std::move(ids);
  } else {
    logger::info("[归档任务] 本次归档无新增票据，跳过 embedding 同步");
    run_log(run, "📭 本次归档无新增票据，跳过 embedding 同步", "info", std::nullopt, 100);
  }

  if (auto ai = cloud_ai_config::sync_ai_runtime_config(run.app); !ai)
    logger::warn(fmt::format("[归档任务] AI配置云端同步失败（将使用本地配置）: {}", ai.error()));
  else
    logger::info("[归档任务] AI配置已从云端同步");

  // The post-processing job runs on its own; a start that fails (no AI
  // configuration, no database) is logged and the run completes as usual.
  if (auto job = ai::embedding::auto_sync_embeddings_after_archive(run.app, list, false); !job)
    logger::warn(fmt::format("[归档任务] 自动同步embeddings启动失败: {}", job.error()));
  else
    logger::info("[归档任务] 自动同步embeddings任务已启动");
}

}  // namespace kvr::archive_pipeline
