#include "attachment_downloader/attachment_saving.h"

#include "attachment_downloader/archive_extract.h"
#include "attachment_downloader/attachment_naming.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "logger/logger.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

using logger::Level;

// The path lies directly in `folder` (a generated name is one component).
bool directly_inside(const fs::path& folder, const fs::path& p) {
  return p.parent_path() == folder && p.filename() != "." && p.filename() != "..";
}

constexpr std::string_view kFreshPrefix = ".download-";

// Whether the regular file at `p` (a link is none) holds exactly `content`:
// the sizes first, then every byte.
bool holds_content(const fs::path& p, const FileContent& content) {
  const util::UniqueFd have(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (have.get() < 0) return false;
  struct stat st {};
  if (::fstat(have.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  util::UniqueFd want;
  std::uint64_t size = content.bytes.size();
  if (!content.file.empty()) {
    want = util::UniqueFd(::open(content.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ws {};
    if (want.get() < 0 || ::fstat(want.get(), &ws) != 0 || !S_ISREG(ws.st_mode)) return false;
    size = static_cast<std::uint64_t>(ws.st_size);
  }
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  // Reads a whole piece (short only at the end); -1 on an error.
  auto read_piece = [](int fd, char* buf, std::size_t n) -> ssize_t {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
  };
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<char> a(kPiece), b(kPiece);
  std::uint64_t at = 0;
  for (;;) {
    const ssize_t n = read_piece(have.get(), a.data(), kPiece);
    if (n < 0) return false;
    if (content.file.empty()) {
      const std::size_t left = content.bytes.size() - at;
      if (static_cast<std::size_t>(n) != std::min(left, kPiece)) return false;
      if (n == 0) return true;
      if (std::memcmp(a.data(), content.bytes.data() + at, static_cast<std::size_t>(n)) != 0) return false;
    } else {
      const ssize_t m = read_piece(want.get(), b.data(), kPiece);
      if (m != n) return false;
      if (n == 0) return true;
      if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(n)) != 0) return false;
    }
    at += static_cast<std::uint64_t>(n);
  }
}

// Moves `source` to `target`; a free `target` is not taken from a file that
// appeared there meanwhile (false with EEXIST), one being replaced is an
// empty file no ticket keeps. Where the file system cannot refuse a
// replacement, a plain rename.
bool move_without_replacing(const fs::path& source, const fs::path& target, bool replaces) {
  if (!replaces) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
  }
  return ::rename(source.c_str(), target.c_str()) == 0;
}

// An empty regular file (a link is none): what a write cut short left.
bool is_empty_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

AttachmentDownloadResult save_one(const AttachmentToSave& a, const fs::path& folder, const std::string& mail_id,
                                  FilesWritten& written, const FileKeeperOf& keeper) {
  AttachmentDownloadResult r;
  r.email_id = mail_id;
  r.attachment_name = a.filename;
  // A name no file may keep here is replaced: the file is typed by its bytes.
  const std::string incoming = saving_name(a.filename, a.data);
  std::string name = generate_attachment_file_name(a.mail_date, a.email_type, mail_id, a.index, incoming);
  if (!directly_inside(folder, folder / name)) {
    r.error_message = "写入文件失败: 文件名无效: " + name;
    return r;
  }
  // The name the attachment is saved under is taken only by a complete file:
  // the bytes go to a private file first, which then takes the name.
  const ClaimedPath claim = claim_mail_file_path(folder, name, written, keeper, {.bytes = a.data, .file = {}});
  if (claim.holds_content && !is_archive_name(incoming)) {
    written.insert(claim.path);
    r.original_path = claim.path;
    r.extracted_files = {claim.path};
    r.success = true;
    return r;
  }
  auto fresh = write_fresh_file(folder, a.data);
  if (!fresh) {
    r.error_message = "写入文件失败: " + lib::os_error_text(fresh.error());
    r.write_failed = true;
    return r;
  }
  if (!is_archive_name(incoming)) {
    auto placed = place_mail_file(folder, name, written, keeper, *fresh);
    if (!placed) {
      ::unlink(fresh->c_str());
      r.error_message = "写入文件失败: " + placed.error();
      r.write_failed = true;
      return r;
    }
    r.original_path = *placed;
    r.extracted_files = {*placed};
    r.success = true;
    return r;
  }
  // An archive is unpacked from its private copy, which then goes: only its
  // files take names. One that cannot be unpacked is kept under its name.
  r.original_path = claim.path;
  auto unpacked = extract_archive(*fresh, folder, incoming);
  if (!unpacked) {
    r.error_message = "解压失败: " + unpacked.error();
    r.write_failed = lib::names_write_failure(unpacked.error());
    if (r.write_failed) {
      ::unlink(fresh->c_str());
      return r;
    }
    auto placed = place_mail_file(folder, name, written, keeper, *fresh);
    if (placed) {
      r.original_path = *placed;
    } else {
      ::unlink(fresh->c_str());
      r.error_message = "写入文件失败: " + placed.error();
      r.write_failed = true;
    }
    return r;
  }
  ::unlink(fresh->c_str());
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
    auto placed = place_mail_file(folder, new_name, written, keeper, file);
    if (!placed) {
      logger::log_lazy(Level::Error, [&] { return "移动解压文件失败: " + placed.error(); });
      r.error_message = "移动解压文件失败: " + placed.error();
      r.write_failed = true;
      continue;
    }
    r.extracted_files.push_back(*placed);
  }
  std::error_code ec;
  fs::remove_all(unpacked->folder, ec);  // our private folder: links inside are removed, never followed
  r.success = true;
  return r;
}

}  // namespace

bool file_holds_content(const fs::path& path, const FileContent& content) { return holds_content(path, content); }

bool is_archive_name(const std::string& filename) {
  auto dot = filename.rfind('.');
  std::string ext = util::text::to_lower(dot == std::string::npos ? filename : filename.substr(dot + 1));
  for (const char* k : {"zip", "rar", "tar", "bz2", "7z", "gz", "xz"})
    if (ext == k) return true;
  return false;
}

ClaimedPath claim_mail_file_path(const fs::path& folder, const std::string& name, const FilesWritten& written,
                                 const FileKeeperOf& keeper, const FileContent& content) {
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::optional<fs::path> first_free;
  // Ends at the first name that neither this run wrote nor lies in the
  // folder: only finitely many do.
  for (unsigned n = 0;; ++n) {
    fs::path p = n == 0 ? folder / name : folder / fmt::format("{}-{}{}", stem, n, ext);
    if (written.contains(p)) continue;
    if (!path_exists(p)) return {first_free.value_or(p), false};
    const FileKeeper k = keeper ? keeper(p) : FileKeeper::OtherMail;
    if (k != FileKeeper::OtherMail && holds_content(p, content)) return {p, true};
    if (k == FileKeeper::Nobody && !first_free && is_empty_file(p)) first_free = p;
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
                                                                  const FileKeeperOf& keeper) {
  std::vector<AttachmentDownloadResult> out;
  for (const auto& a : attachments) out.push_back(save_one(a, target_folder, mail_id, written, keeper));
  return out;
}

std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const fs::path& target_folder,
                                                                  const std::string& mail_id,
                                                                  const FileKeeperOf& keeper) {
  FilesWritten written;
  return save_attachment_and_extract(attachments, target_folder, mail_id, written, keeper);
}

std::expected<fs::path, std::error_code> write_fresh_file(const fs::path& folder, std::string_view bytes) {
  // The writer's pid in the name tells a later run whether the save may
  // still be going on.
  std::string tmpl = (folder / fmt::format("{}{}-XXXXXX", kFreshPrefix, ::getpid())).native();
  // mkostemp creates the file 0600 under a name nobody used (O_EXCL).
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::error_code ec = lib::write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = {errno, std::system_category()};
  if (ec) {
    ::unlink(tmpl.c_str());
    return std::unexpected(ec);
  }
  return fs::path(tmpl);
}

namespace {

// Whether a name is a private file's, and the writer's pid it holds (none
// in the form without one, an earlier version's).
struct FreshName {
  bool matches = false;
  std::optional<pid_t> writer;
};

FreshName parse_fresh_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!name.starts_with(kFreshPrefix)) return {};
  std::string_view rest = std::string_view(name).substr(kFreshPrefix.size());
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto letters = [&](std::string_view t) { return t.size() == 6 && std::all_of(t.begin(), t.end(), alnum); };
  if (letters(rest)) return {true, std::nullopt};
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 10 || !letters(rest.substr(dash + 1))) return {};
  std::int64_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return {};
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return {};
  return {true, static_cast<pid_t>(pid)};
}

// Whether a process of that pid runs (one of another user counts).
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

bool is_fresh_file_name(const fs::path& path) { return parse_fresh_name(path).matches; }

std::size_t remove_stale_fresh_files(const fs::path& folder, std::chrono::seconds min_age,
                                      const std::function<bool(const fs::path&)>& may_remove) {
  // File times are the file system's, so the age is taken on the system
  // clock, not on the process's clock.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;  // no folder yet: nothing was saved
  for (; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const FreshName fresh = parse_fresh_name(path);
    if (!fresh.matches) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer that is gone saves nothing more; a file of a live pid (or of
    // no known writer) goes only once older than any save takes, which
    // also covers a pid taken again by another process.
    const bool writer_gone = fresh.writer && !process_runs(*fresh.writer);
    if (!writer_gone && now - st.st_mtime < min_age.count()) continue;
    if (may_remove && !may_remove(path)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      logger::log_lazy(Level::Info, [&] { return "已删除残留的临时下载文件: " + lib::path_to_text(path); });
    }
  }
  return removed;
}

std::expected<fs::path, std::string> place_mail_file(const fs::path& folder, const std::string& name,
                                                     FilesWritten& written, const FileKeeperOf& keeper,
                                                     const fs::path& source) {
  // A file that takes a free name meanwhile sends the claim on; bounded, as
  // each turn found one more file there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const ClaimedPath claim = claim_mail_file_path(folder, name, written, keeper, {.bytes = {}, .file = source});
    const fs::path& target = claim.path;
    if (claim.holds_content) {
      ::unlink(source.c_str());
      written.insert(target);
      return target;
    }
    const bool replaces = path_exists(target);
    if (!move_without_replacing(source, target, replaces)) {
      if (errno == EEXIST) continue;
      return std::unexpected(lib::os_error_text(errno));
    }
    written.insert(target);
    return target;
  }
  return std::unexpected(lib::os_error_text(EEXIST));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace kvr::attachment_downloader
