#include "attachment_downloader/attachment_saving.h"

#include "attachment_downloader/archive_extract.h"
#include "attachment_downloader/attachment_naming.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

using logger::Level;

std::string display(const fs::path& p) { return lib::path_to_text(p); }

bool remove_path(const fs::path& p, std::string& error) {
  if (::unlink(p.c_str()) == 0) return true;
  error = lib::os_error_text(errno);
  return false;
}

bool is_archive_name(const std::string& filename) {
  auto dot = filename.rfind('.');
  std::string ext = util::text::to_lower(dot == std::string::npos ? filename : filename.substr(dot + 1));
  for (const char* k : {"zip", "rar", "tar", "bz2", "7z", "gz", "xz"})
    if (ext == k) return true;
  return false;
}

// The path lies directly in `folder` (a generated name is one component).
bool directly_inside(const fs::path& folder, const fs::path& p) {
  return p.parent_path() == folder && p.filename() != "." && p.filename() != "..";
}

std::error_code write_new(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec = lib::write_all(fd, data);
  if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
  return ec;
}

// Clearing the name an unpacked file is moved to.
constexpr RemovalSteps kClearMoveTarget{.announce = "目标文件已存在，准备删除: ",
                                        .retry_wait = std::chrono::milliseconds(100),
                                        .second_failure = nullptr,
                                        .settle_and_retry = false};

AttachmentDownloadResult save_one(const AttachmentToSave& a, const fs::path& folder, const std::string& mail_id,
                                  FilesWritten& written, const SameMailFile& same_mail) {
  AttachmentDownloadResult r;
  r.email_id = mail_id;
  r.attachment_name = a.filename;
  std::string name = generate_attachment_file_name(a.mail_date, a.email_type, mail_id, a.index, a.filename);
  if (!directly_inside(folder, folder / name)) {
    r.error_message = "写入文件失败: 文件名无效: " + name;
    return r;
  }
  const fs::path target = claim_mail_file_path(folder, name, written, same_mail);
  if (path_exists(target)) remove_existing_file_with_retry(target);
  if (auto ec = write_new(target, a.data)) {
    r.error_message = "写入文件失败: " + lib::os_error_text(ec);
    return r;
  }
  written.insert(target);
  r.original_path = target;
  if (!is_archive_name(a.filename)) {
    r.extracted_files = {target};
    r.success = true;
    return r;
  }
  auto unpacked = extract_archive(target, folder, a.filename);
  if (!unpacked) {
    r.error_message = "解压失败: " + unpacked.error();
    return r;
  }
  if (::unlink(target.c_str()) != 0)
    logger::log_lazy(Level::Error, [&] { return "删除压缩文件失败: " + lib::os_error_text(errno); });
  written.erase(target);
  r.left_out = std::move(unpacked->left_out);
  std::uint64_t k = 0;
  for (const fs::path& file : unpacked->files) {
    std::string ext = archive_extension(file);
    if (ext == "ofd") continue;  // removed with the private folder
    ++k;
    std::string own = file.filename().native();
    if (own.empty() || !util::text::is_valid_utf8(own)) continue;
    std::string new_name = generate_attachment_file_name(a.mail_date, a.email_type, mail_id, a.index * 100 + k, own);
    if (!directly_inside(folder, folder / new_name)) continue;
    const fs::path wanted = claim_mail_file_path(folder, new_name, written, same_mail);
    if (path_exists(wanted)) remove_file_with_retries(wanted, kClearMoveTarget);
    if (::rename(file.c_str(), wanted.c_str()) != 0) {
      const int error = errno;
      logger::log_lazy(Level::Error, [&] { return "移动解压文件失败: " + lib::os_error_text(error); });
      continue;
    }
    written.insert(wanted);
    r.extracted_files.push_back(wanted);
  }
  std::error_code ec;
  fs::remove_all(unpacked->folder, ec);  // our private folder: links inside are removed, never followed
  r.success = true;
  return r;
}

}  // namespace

fs::path claim_mail_file_path(const fs::path& folder, const std::string& name, const FilesWritten& written,
                              const SameMailFile& same_mail) {
  auto free = [&](const fs::path& p) {
    return !written.contains(p) && (!path_exists(p) || (same_mail && same_mail(p)));
  };
  fs::path first = folder / name;
  if (free(first)) return first;
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  // Ends: only finitely many names are written or lie in the folder.
  for (unsigned n = 1;; ++n) {
    fs::path p = folder / fmt::format("{}-{}{}", stem, n, ext);
    if (free(p)) return p;
  }
}

std::expected<nlohmann::ordered_json, std::string> to_json(const AttachmentDownloadResult& r) {
  auto text = [](const fs::path& p) -> std::optional<std::string> {
    if (!util::text::is_valid_utf8(p.native())) return std::nullopt;
    return p.native();
  };
  nlohmann::ordered_json o;
  o["email_id"] = r.email_id;
  o["attachment_name"] = r.attachment_name;
  auto original = text(r.original_path);
  if (!original) return std::unexpected("path contains invalid UTF-8 characters");
  o["original_path"] = *original;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : r.extracted_files) {
    auto t = text(f);
    if (!t) return std::unexpected("path contains invalid UTF-8 characters");
    files.push_back(*t);
  }
  o["extracted_files"] = std::move(files);
  o["success"] = r.success;
  o["error_message"] = r.error_message ? nlohmann::ordered_json(*r.error_message) : nlohmann::ordered_json(nullptr);
  return o;
}

std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const fs::path& target_folder,
                                                                  const std::string& mail_id, FilesWritten& written,
                                                                  const SameMailFile& same_mail) {
  std::vector<AttachmentDownloadResult> out;
  for (const auto& a : attachments) out.push_back(save_one(a, target_folder, mail_id, written, same_mail));
  return out;
}

std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const fs::path& target_folder,
                                                                  const std::string& mail_id,
                                                                  const SameMailFile& same_mail) {
  FilesWritten written;
  return save_attachment_and_extract(attachments, target_folder, mail_id, written, same_mail);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_file_with_retries(const fs::path& path, const RemovalSteps& steps) {
  if (steps.announce) logger::log_lazy(Level::Info, [&] { return steps.announce + display(path); });
  std::string error;
  if (remove_path(path, error)) {
    logger::log_lazy(Level::Info, [&] { return "成功删除旧文件: " + display(path); });
  } else {
    logger::log_lazy(Level::Error, [&] { return fmt::format("删除旧文件失败: {}，路径: {}", error, display(path)); });
    std::this_thread::sleep_for(steps.retry_wait);
    if (path_exists(path) && !remove_path(path, error) && steps.second_failure)
      logger::log_lazy(Level::Error, [&] { return fmt::format(fmt::runtime(steps.second_failure), error); });
  }
  if (steps.settle_and_retry && path_exists(path)) {
    logger::log_lazy(Level::Warn, [&] { return "文件仍然存在，等待文件系统同步后重试: " + display(path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (path_exists(path) && !remove_path(path, error) && steps.log_third_failure)
      logger::log_lazy(Level::Error, [&] { return fmt::format("第三次尝试删除失败: {}，将继续尝试覆盖", error); });
  }
}

void remove_existing_file_with_retry(const fs::path& path) { remove_file_with_retries(path, {}); }

}  // namespace kvr::attachment_downloader
