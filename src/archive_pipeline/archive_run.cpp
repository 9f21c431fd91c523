#include "archive_pipeline/archive_run.h"

#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/run_state.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_tickets.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"
#include "attachment_downloader/unpack_folder.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "lib/mail_scan_records.h"
#include "lib/path_text.h"
#include "lib/scan_log.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::archive_pipeline {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kStaleFreshFileAge = 1h;

void run_log(const ArchiveRunContext& run, std::string_view message, std::string_view type) {
  lib::emit_scan_log(run.app, message, type, std::nullopt, std::nullopt, 0, std::nullopt);
}

bool has_manual_import_server(const std::vector<lib::EmailServer>& servers) {
  for (const auto& s : servers)
    if (s.server_type == "manual_import") return true;
  return false;
}

lib::EmailServer built_in_manual_import_server() {
  lib::EmailServer s;
  s.id = "manual_import_server";
  s.name = "手工导入";
  s.server_type = "manual_import";
  s.server_address = "local";
  s.username = "manual";
  return s;
}

// The account at `position` of the list loaded at the start, as the list
// holds it now: the same id, and among accounts of that id the same place.
// None when the list no longer has it.
std::expected<std::optional<lib::EmailServer>, std::string> account_as_held_now(const ArchiveRunContext& run,
                                                                                std::size_t position) {
  const std::string& id = run.servers[position].id;
  const auto nth = std::count_if(run.servers.begin(), run.servers.begin() + static_cast<std::ptrdiff_t>(position),
                                 [&](const lib::EmailServer& s) { return s.id == id; });
  auto list = lib::load_email_servers();
  if (!list) return std::unexpected(list.error());
  std::ptrdiff_t seen = 0;
  for (lib::EmailServer& s : *list)
    if (s.id == id && seen++ == nth) return std::optional<lib::EmailServer>(std::move(s));
  return std::optional<lib::EmailServer>();
}

}  // namespace

void server_log(const ArchiveRunContext& run, const ServerWorkState& s, std::string_view message,
                std::string_view type, std::optional<std::uint32_t> email_count, std::uint32_t progress) {
  lib::emit_scan_log(run.app, message, type, s.server_name, email_count, progress, s.server_name);
}

std::string shorten_subject(std::string_view subject, std::size_t max_chars) {
  if (util::text::char_count(subject) <= max_chars) return std::string(subject);
  return std::string(util::text::substr_chars(subject, 0, max_chars)) + "...";
}

std::expected<std::vector<lib::ArchiveServerResult>, std::string> run_archive_task(
    const lib::AppHandlePtr& app, const lib::ArchiveTaskOptions& options) {
  ArchiveRunContext run;
  run.app = app;
  run.options = &options;

  auto servers = lib::load_email_servers();
  if (!servers) return std::unexpected(servers.error());
  run.servers = std::move(*servers);
  run.tables = ticket_classifier::mail_category_keywords();
  // Judged before anything of the run is recorded: a folder that is away (a
  // disk not mounted) fails the run whole, with no try, outcome or mark
  // that would count against a mail or a link.
  auto folder = attachment_downloader::attachments_directory();
  if (!folder) {
    const std::string failed = "创建附件下载器失败: " + folder.error();
    run_log(run, "归档失败: " + failed, "error");
    return std::unexpected(failed);
  }
  run.attachments_dir = *folder;
  // Private files a killed run left behind (a file being saved now is far
  // younger); one a ticket names stays.
  attachment_downloader::remove_stale_fresh_files(run.attachments_dir, kStaleFreshFileAge, [](const auto& path) {
    return archive_record_service::ticket_file_keeper(lib::path_to_text(path), {}, {}) ==
           attachment_downloader::FileKeeper::Nobody;
  });
  // And the unpacking folders of a killed run (one in use is held, and stays).
  attachment_downloader::remove_leftover_unpack_folders(run.attachments_dir);

  // The scan's range rules are the run's: the same table, parsers and texts.
  const email::TimePoint now = util::Clock::now();
  lib::ScanOptions range_options{options.time_range, options.custom_start_date, options.custom_end_date};
  auto range = lib::scan_time_range(range_options, now);
  if (!range) return std::unexpected(range.error());
  run.range_start = range->start;
  run.range_end = range->end;
  run.start_date = util::Clock::format_local(range->start, "%Y-%m-%d");
  run.end_date = util::Clock::format_local(range->end, "%Y-%m-%d");

  close_runs_left_open();
  auto record = archive_record_service::create_archive_record("manual", run.start_date, run.end_date,
                                                              lib::path_to_text(run.attachments_dir), std::nullopt,
                                                              std::nullopt);
  if (record) {
    run.archive_id = *record;
    logger::info(fmt::format("[归档任务] 创建归档记录成功: archive_id={}", run.archive_id));
  } else {
    logger::error(fmt::format("[归档任务] 创建归档记录失败: {}", record.error()));
  }
  // Without its record nothing of the run could be recorded: every server
  // fails with that cause instead of archiving files no row names.
  const std::optional<std::string> record_error =
      record ? std::nullopt : std::optional<std::string>(record.error());
  run.run_start_text = email::rfc3339_local(now);

  run.virtual_mode = options.predefined_emails.has_value();
  if (run.virtual_mode && !has_manual_import_server(run.servers)) run.servers.push_back(built_in_manual_import_server());
  std::size_t cursor = 0;
  while (const lib::EmailServer* s = lib::next_archive_source_server(run.servers, cursor, run.virtual_mode))
    run.selected.push_back(static_cast<std::size_t>(s - run.servers.data()));

  run_log(run, fmt::format("开始归档任务... 时间范围: {}", range->label), "info");
  pace(100ms);
  if (options.download_attachments) run_log(run, "已启用附件自动下载功能", "info");
  run_log(run, fmt::format("找到 {} 个邮件服务器，开始智能分类扫描...", run.selected.size()), "info");
  pace(200ms);
  if (options.download_attachments) {
    auto synced = cloud_ocr_config::sync_ocr_runtime_config(app);
    if (!synced) {
      logger::warn(fmt::format("[OCR配置] 归档前刷新失败: {}", synced.error()));
      run_log(run,
              fmt::format("⚠ 拉取云端 OCR 配置失败（{}），PDF 阶段将使用已有内存配置或跳过百度 OCR", synced.error()),
              "warning");
    } else {
      auto config = cloud_ocr_config::ocr_runtime_config_snapshot();
      logger::info(fmt::format("[OCR配置] 归档任务已刷新 runtime 配置: enabled={}, configured={}", config.enabled,
                               cloud_ocr_config::is_ocr_runtime_configured(config)));
    }
  }

  const auto count = static_cast<std::uint32_t>(run.selected.size());
  for (std::uint32_t p = 1; p <= count; ++p) {
    lib::EmailServer& server = run.servers[run.selected[p - 1]];
    if (record_error) {
      lib::emit_scan_log(app, fmt::format("[服务器 {}/{}] [{}] 归档失败: {}", p, count, server.name, *record_error),
                         "error", server.name, std::nullopt, 100, server.name);
      lib::ArchiveServerResult failed;
      failed.server_id = server.id;
      failed.server_name = server.name;
      failed.error_message = record_error;
      run.results.push_back(std::move(failed));
      continue;
    }
    if (server.server_type == "manual_import") {
      run_manual_import_server(run, server, p, count);
    } else {
      // The page may have saved the list since the run began: an account
      // removed meanwhile is not archived, an edited one is taken as it is now.
      auto now_held = account_as_held_now(run, run.selected[p - 1]);
      if (!now_held) {
        lib::emit_scan_log(app, fmt::format("[服务器 {}/{}] [{}] 归档失败: {}", p, count, server.name, now_held.error()),
                           "error", server.name, std::nullopt, 100, server.name);
        lib::ArchiveServerResult failed;
        failed.server_id = server.id;
        failed.server_name = server.name;
        failed.error_message = now_held.error();
        run.results.push_back(std::move(failed));
        continue;
      }
      if (!*now_held) {
        lib::emit_scan_log(app, fmt::format("[服务器 {}/{}] [{}] 已从邮箱列表中删除，不再归档", p, count, server.name),
                           "info", server.name, std::nullopt, 100, server.name);
        continue;
      }
      server = std::move(**now_held);
      run_mail_server(run, server, p, count);
    }
    pace(200ms);
  }
  complete_archive_run(run);
  return std::move(run.results);
}

}  // namespace kvr::archive_pipeline
