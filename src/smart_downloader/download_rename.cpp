// Renaming a saved download after its mail:
// <date>-<category label>-<mail id>-<sequence>[.<extension>].
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"
#include "email/mail_dates.h"
#include "logger/logger.h"
#include "smart_downloader/download_typing.h"
#include "smart_downloader/smart_downloader.h"
#include "util/file_name.h"
#include "util/text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace kvr::smart_downloader {
namespace fs = std::filesystem;
namespace {

using logger::Level;

std::optional<email::WrittenDate> mail_date(std::string_view text) {
  if (auto t = email::parse_rfc3339(text)) return t->date;
  static constexpr std::array<const char*, 5> kForms = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%a, %d %b %Y %H:%M:%S %z",
                                                        "%d %b %Y %H:%M:%S %z", "%Y/%m/%d %H:%M:%S"};
  for (const char* f : kForms)
    if (auto d = email::match_date_format(text, f)) return d;
  return std::nullopt;
}

// A private download without a mail: the server's name where it is free,
// else a free " (N)" form of it (held by an empty file made exclusively,
// which the download then replaces).
SmartDownloadResult keep_server_name(const fs::path& directory, SmartDownloadResult result) {
  if (!attachment_downloader::is_fresh_file_name(result.file_path)) return result;
  const std::string offered = attachment_downloader::saving_name_of_file(result.file_name, result.file_path);
  auto spot = util::create_free_file(directory, util::clean_file_name(offered, "download"));
  if (!spot) return result;
  if (std::rename(result.file_path.c_str(), spot->c_str()) != 0) {
    ::unlink(spot->c_str());
    return result;
  }
  result.file_path = *spot;
  result.file_name = spot->filename().string();
  return result;
}

}  // namespace

SmartDownloadResult rename_download_with_metadata(const fs::path& directory, SmartDownloadResult result,
                                                  const std::optional<MailMetadata>& metadata) {
  if (!metadata) return keep_server_name(directory, std::move(result));
  std::string download_name = result.file_name;
  if (download_name.empty()) {
    std::string last = result.file_path.filename().native();
    download_name = util::text::is_valid_utf8(last) && !last.empty() ? last : "unknown.pdf";
  }
  std::string date;
  if (auto d = mail_date(metadata->mail_date))
    date = email::compact_date(*d);
  else
    date = attachment_downloader::mail_id_date_part(metadata->mail_id);
  // Typed as an attachment of the name would be: ".", ".." or a private
  // file's name is no name, and the file's bytes tell its type.
  const std::string offered = attachment_downloader::saving_name_of_file(download_name, result.file_path);
  std::string ext = attachment_downloader::incoming_extension(offered);
  // A folio takes its own label, so that it is read as one whatever its
  // mail's kind; any other download keeps its mail's.
  result.kind = download_ticket_kind(offered, result.file_path, metadata->email_type);
  std::string new_name = attachment_downloader::compose_mail_file_name(
      date, download_name_label(result.kind, metadata->email_type), metadata->mail_id, metadata->sequence, ext);
  std::error_code ec;
  if (fs::equivalent(result.file_path, directory / new_name, ec) || result.file_path == directory / new_name) {
    const fs::path target = directory / new_name;
    // Already under its final name: nothing to clear, nothing to move.
    result.file_path = target;
    result.file_name = new_name;
    result.error_message.reset();
    result.success = true;
    result.skipped = false;
    if (metadata->written) metadata->written->insert(target);
    return result;
  }
  // A name this run wrote, or a file that is not the mail's own, is never
  // taken: the download gets the next free name instead.
  attachment_downloader::FilesWritten none;
  auto placed = attachment_downloader::place_mail_file(
      directory, new_name, metadata->written ? *metadata->written : none, metadata->same_mail, result.file_path);
  if (!placed) {
    logger::log_lazy(Level::Error,
                     [&] { return fmt::format("重命名文件失败: {} -> {}: {}", download_name, new_name, placed.error()); });
    // A private file left behind would be no ticket's and nobody's: the
    // download is to be fetched again.
    if (attachment_downloader::is_fresh_file_name(result.file_path)) ::unlink(result.file_path.c_str());
    SmartDownloadResult failed;
    failed.error_message = "保存文件失败: " + placed.error();
    note_write_failure(*failed.error_message);
    failed.strategy = result.strategy;
    failed.cause = FailureCause::LocalWrite;
    return failed;
  }
  new_name = placed->filename().string();
  logger::log_lazy(Level::Info, [&] { return fmt::format("文件已重命名: {} -> {}", download_name, new_name); });
  result.file_path = *placed;
  result.file_name = new_name;
  result.error_message.reset();
  result.success = true;
  result.skipped = false;
  return result;
}

}  // namespace kvr::smart_downloader
