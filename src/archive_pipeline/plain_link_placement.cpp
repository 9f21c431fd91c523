#include "archive_pipeline/plain_link_placement.h"

#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/store_operation.h"
#include "attachment_downloader/attachment_naming.h"
#include "db/connection.h"
#include "email/email_type.h"
#include "logger/logger.h"
#include "util/file_name.h"
#include "util/text.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using archive_record_service::Connection;

// True when a live ticket keeps its file at `path`: such a file is never
// deleted or replaced to make room for a download.
bool live_ticket_file(const fs::path& path) {
  if (!db::database_manager()) return false;
  auto r = archive_record_service::run_store_operation("", [&](Connection& conn) {
    return archive_record_service::find_archive_ticket_by_local_path(conn, path.string());
  });
  // An unreadable answer counts as taken: keeping a file is always safe.
  return !r || r->has_value();
}

// The extension of a plainly downloaded file's name: after its last '.',
// lower-cased; a name without '.' is its own extension.
std::string plain_download_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return attachment_downloader::clean_name_part(
      util::text::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1)));
}

// Moves a plainly downloaded file under its mail's name into the attachments
// directory; the path the file really ends up at.
}  // namespace

fs::path place_plain_download(const fs::path& attachments_dir, const link_downloader::PlainDownloadResult& r,
                              const std::string& mail_date, const std::string& uid, email::EmailType type,
                              std::uint64_t file_index) {
  std::string downloaded = r.file_name;
  if (downloaded.empty()) downloaded = r.file_path.filename().string();
  if (downloaded.empty()) downloaded = "unknown.pdf";
  const std::string date = attachment_downloader::attachment_date_part(mail_date, uid);
  const std::string ext = plain_download_extension(downloaded);
  const std::string name =
      attachment_downloader::compose_mail_file_name(date, email::email_type_chinese(type), uid, file_index, ext);
  fs::path target = attachments_dir / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    if (live_ticket_file(target)) {
      target = util::free_path(attachments_dir, name);
    } else if (!fs::remove(target, ec)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fs::exists(fs::symlink_status(target, ec))) fs::remove(target, ec);
      if (fs::exists(fs::symlink_status(target, ec))) target = util::free_path(attachments_dir, name);
    }
  }
  fs::rename(r.file_path, target, ec);
  if (ec) {
    logger::debug(fmt::format("重命名链接下载文件失败: {} -> {}: {}", r.file_path.string(), target.string(), ec.message()));
    return r.file_path;
  }
  logger::debug(fmt::format("链接下载文件已重命名: {} -> {}", downloaded, target.filename().string()));
  return target;
}

}  // namespace kvr::archive_pipeline
