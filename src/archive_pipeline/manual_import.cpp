// The manual-import server of a virtual run: the predefined mails are
// classified and recorded, the chosen local files of their ticket mails are
// copied into the attachments folder under generated names and taken through
// the extraction stage like mail attachments.
#include "archive_pipeline/archive_run.h"
#include "archive_pipeline/extraction_stage.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_details.h"
#include "attachment_downloader/archive_extract.h"
#include "lib/data_dir.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/file_name.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using attachment_downloader::AttachmentDownloadResult;

// The text after the last '.' of the name (case kept); empty without one,
// when the only '.' leads, and for "..".
std::string name_extension(const std::string& name) {
  if (name == "..") return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

// Decides which copied files go on to extraction. The comparison is done in lower case, so "PDF"
// passes as "pdf" does; an empty extension does not.
bool is_ticket_file_extension(const std::string& ext) {
  static constexpr std::array<std::string_view, 9> kExt = {"pdf", "jpg", "jpeg", "png", "gif",
                                                           "bmp", "tif", "tiff", "webp"};
  std::string lower = util::text::to_lower(ext);
  return std::find(kExt.begin(), kExt.end(), lower) != kExt.end();
}

// Turns a mail date into a file name part: "2024-05-01 12:30" becomes "202405011230". Bytes from
// 0x80 up are kept one by one, which leaves multi-byte characters whole.
std::string alphanumeric_only(std::string_view text) {
  std::string out;
  // Letters and digits of any script stay; ASCII punctuation and blanks go.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned value is needed: isalnum is undefined for a negative char.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || std::isalnum(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

// Success follows from the absence of an error, so the two cannot disagree. Callers pass a target
// only for a finished copy, which leaves extracted_files empty on failures.
AttachmentDownloadResult copy_result(const std::string& uid, const std::string& name, std::string original,
                                     std::optional<fs::path> target, std::optional<std::string> error) {
  AttachmentDownloadResult r;
  r.email_id = uid;
  r.attachment_name = name;
  r.original_path = original;
  if (target) r.extracted_files.push_back(*target);
  r.success = !error.has_value();
  r.error_message = std::move(error);
  return r;
}

}  // namespace

// Runs the whole import with a state of its own: open the detail row, classify and record the
// mails, copy the chosen files, stage them, close the detail row, then add the result to the run.
// Each attachment name of a handled ticket mail leaves one entry in download_results, copied or
// not, so the counts can be taken from that list.
void run_manual_import_server(ArchiveRunContext& run, const lib::EmailServer& server, std::uint32_t p,
                              std::uint32_t n) {
  ServerWorkState s;
  s.position = p;
  s.count = n;
  s.server_name = server.name;
  s.server_id = server.id;
  server_log(run, s, fmt::format("[服务器 {}/{}] 使用手工导入模式 [{}]...", p, n, s.server_name), "info",
             std::nullopt, 5);
  // Without an archive id, or when the row cannot be created, detail_id stays empty. record_mail
  // then yields no ids, so files are still copied and reported but none goes on to extraction.
  if (!run.archive_id.empty()) {
    auto detail = archive_record_service::create_archive_detail(run.archive_id, s.server_name, "手工导入");
    if (detail) {
      s.detail_id = *detail;
      logger::info(fmt::format("[归档明细] 创建服务器明细记录: detail_id={}, server={}", *detail, s.server_name));
    } else {
      logger::error(fmt::format("[归档明细] 创建服务器明细记录失败: {}", detail.error()));
    }
  }
  // Has to follow the detail row, because record_mail writes under detail_id. It also sets
  // total_found, read on the next line.
  classify_predefined_mails(run, s);
  const std::uint32_t total = s.total_found;
  server_log(run, s,
             fmt::format("[服务器 {}/{}] 分类完成，票据类 {} 封，非票据 {} 封", p, n, s.ticket_count, s.non_ticket_count),
             "success", total, 70);

  const auto paths = lib::file_path_map(*run.options);
  std::uint32_t copied = 0;
  if (run.options->download_attachments && !s.ticket_mails.empty() && !paths.empty()) {
    // Without the folder no copy is made at all: a bare name would land in
    // the process's working directory.
    auto folder = lib::resolve_attachments_directory();
    // The loop still runs after this failure, so each mapped and existing file gets its own failed
    // result with the cause.
    if (!folder) logger::error(fmt::format("[手工导入] 获取附件目录失败: {}", folder.error()));
    const auto m = static_cast<std::uint32_t>(s.ticket_mails.size());
    server_log(run, s, fmt::format("[服务器 {}/{}] 开始处理 {} 个票据文件的附件...", p, n, m), "info", std::nullopt,
               70);
    const float step = 20.0f / static_cast<float>(m);
    std::uint32_t i = 0;
    for (const auto& entry : s.ticket_mails) {
      ++i;
      float raw = 70.0f + static_cast<float>(i) * step;
      const auto progress = std::min<std::uint32_t>(90, static_cast<std::uint32_t>(raw));
      server_log(run, s, fmt::format("📎 [{}/{}] 处理附件: {}", i, m, shorten_subject(entry.subject, 25)), "info", i,
                 progress);
      // The list is present here: ticket_mails is filled only from it, and the enclosing check
      // made sure that is not empty.
      const auto& mails = *run.options->predefined_emails;
      // The uid is the key both here and in uid_record_map, so it has to be unique within the
      // predefined mails; the search stops at the first match.
      auto mail = std::find_if(mails.begin(), mails.end(),
                               [&](const lib::VirtualEmail& v) { return v.email_uid == entry.uid; });
      if (mail != mails.end()) {
        for (const auto& name : mail->attachment_names) {
          auto mapped = paths.find(name);
          // The file map is keyed by attachment name. A name without a path becomes a failed
          // result and the mail's other files go on.
          if (mapped == paths.end()) {
            s.download_results.push_back(
                copy_result(entry.uid, name, "", std::nullopt, fmt::format("未找到文件路径映射: {}", name)));
            continue;
          }
          const fs::path source = fs::u8path(mapped->second);
          std::error_code ec;
          (void)fs::symlink_status(source, ec);
          // Only asks whether something stands at the path, without following a link, so a link
          // with no target passes here and is left for the copy to judge.
          if (ec) {
            s.download_results.push_back(
                copy_result(entry.uid, name, "", std::nullopt, fmt::format("文件不存在: {}", mapped->second)));
            server_log(run, s, fmt::format("  ✗ 附件复制失败: {} - 文件不存在", name), "error", std::nullopt,
                       progress);
            continue;
          }
          if (!folder) {
            s.download_results.push_back(
                copy_result(entry.uid, name, mapped->second, std::nullopt, "复制文件失败: " + folder.error()));
            server_log(run, s, fmt::format("  ✗ 附件复制失败: {} - 复制错误: {}", name, folder.error()), "error",
                       std::nullopt, progress);
            continue;
          }
          // Taken from the local file, not from the attachment name, so the copy keeps the
          // extension of what is really read.
          const std::string ext = name_extension(source.filename().string());
          // A name looks like "manual-202405011230-1a2b3c4d.pdf". The date is the same for all
          // files of a mail, so the eight random characters are what keeps them apart.
          const std::string target_name = util::shorten_file_name(
              fmt::format("manual-{}-{}.{}", alphanumeric_only(entry.date), util::uuid_v4().substr(0, 8), ext));
          const fs::path target = fs::u8path(*folder) / target_name;
          // The page names the file: only a regular one is read, and only the path as
          // given; the copy is owner-only, as the mail run writes its attachments.
          // One larger than the largest ticket file read is not copied at all,
          // and the copy holds the size judged, however the file grows.
          const std::uint64_t cap = attachment_downloader::unpack_limits().max_file_bytes;
          const auto copy = lib::copy_private_file(mapped->second, target, cap);
          if (copy.error) {
            // The size limit gets a text with the actual size and the cap; other errors use the
            // system's message.
            const std::string why = copy.error == lib::FileIoError::too_large
                                        ? oversized_ticket_text(copy.size, cap)
                                        : copy.error.message();
            s.download_results.push_back(
                copy_result(entry.uid, name, mapped->second, std::nullopt, "复制文件失败: " + why));
            // A write failure is noted on the server state and fails the whole import, whereas a
            // source that cannot be read costs only its own entry. The category is checked because
            // the bare error number has its system meaning only there.
            if (lib::is_write_failure(copy.error.value()) && copy.error.category() == std::system_category())
              note_write_failure(s, "复制文件失败: " + why);
            server_log(run, s, fmt::format("  ✗ 附件复制失败: {} - 复制错误: {}", name, why), "error", std::nullopt,
                       progress);
            continue;
          }
          // Counts finished copies of any kind, including files the extension check below keeps
          // out of extraction.
          ++copied;
          auto record = s.uid_record_map.find(entry.uid);
          // Extraction needs a record to attach the ticket to, so a file of an unrecorded mail is
          // copied but not staged. The original file name travels along, since the copy has a
          // generated one.
          if (is_ticket_file_extension(ext) && record != s.uid_record_map.end())
            s.pending_files[target] =
                PendingTicketFile{record->second, entry.email_type, source.filename().string(), std::nullopt};
          s.download_results.push_back(copy_result(entry.uid, name, mapped->second, target, std::nullopt));
          server_log(run, s, fmt::format("  ✓ 附件复制成功: {} -> {}", name, target_name), "success", std::nullopt,
                     progress);
        }
      }
      pace(50ms);
    }
  }

  auto staged = process_server_ticket_files(run.app, s.server_name, std::exchange(s.pending_files, {}), p, n);
  run.new_ticket_ids.insert(run.new_ticket_ids.end(), staged.ticket_ids.begin(), staged.ticket_ids.end());
  // Must come before the detail row is completed, which takes its status from write_error.
  if (staged.write_error) note_write_failure(s, *staged.write_error);
  if (s.detail_id) {
    // The copied count and the number of results go in side by side: five names with one unmapped
    // give 4 and 5. This has to run before download_results is moved into the result below, or the
    // size would no longer be right.
    auto r = archive_record_service::complete_archive_detail(
        *s.detail_id, static_cast<std::int32_t>(total), static_cast<std::int32_t>(s.ticket_count),
        static_cast<std::int32_t>(s.non_ticket_count), static_cast<std::int32_t>(copied),
        static_cast<std::int32_t>(s.download_results.size()), s.write_error ? "failed" : "completed", s.write_error);
    if (!r) {
      logger::error(fmt::format("[归档明细] 完成服务器明细记录失败: {}", r.error()));
      // The row can no longer carry this error, but the result built below does, so the import is
      // still reported as failed.
      note_write_failure(s, r.error());
    }
  }
  lib::ArchiveServerResult r;
  r.server_id = s.server_id;
  r.server_name = s.server_name;
  r.classified_emails = std::move(s.classified);
  r.download_results = std::move(s.download_results);
  r.total_email_count = total;
  r.ticket_email_count = s.ticket_count;
  r.non_ticket_email_count = s.non_ticket_count;
  r.downloaded_attachments_count = copied;
  // A copy or row that could not be written fails the import with its cause.
  r.success = !s.write_error;
  r.error_message = s.write_error;
  run.results.push_back(std::move(r));
}

}  // namespace kvr::archive_pipeline
