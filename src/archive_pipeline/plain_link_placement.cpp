#include "archive_pipeline/plain_link_placement.h"

#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/store_operation.h"
#include "attachment_downloader/attachment_naming.h"
#include "db/connection.h"
#include "email/email_type.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <chrono>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using archive_record_service::Connection;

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
                              std::uint64_t file_index, attachment_downloader::FilesWritten& written,
                              const attachment_downloader::FileKeeperOf& same_mail) {
  std::string downloaded = r.file_name;
  if (downloaded.empty()) downloaded = r.file_path.filename().string();
  if (downloaded.empty()) downloaded = "unknown.pdf";
  const std::string date = attachment_downloader::attachment_date_part(mail_date, uid);
  const std::string ext = plain_download_extension(downloaded);
  const std::string name =
      attachment_downloader::compose_mail_file_name(date, email::email_type_chinese(type), uid, file_index, ext);
  auto placed = attachment_downloader::place_mail_file(attachments_dir, name, written, same_mail, r.file_path);
  if (!placed) {
    logger::debug(fmt::format("重命名链接下载文件失败: {} -> {}: {}", r.file_path.string(), name, placed.error()));
    return r.file_path;
  }
  logger::debug(fmt::format("链接下载文件已重命名: {} -> {}", downloaded, placed->filename().string()));
  return *placed;
}

}  // namespace kvr::archive_pipeline
