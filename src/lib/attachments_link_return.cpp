#include "lib/attachments_link_return.h"

#include "db/connection.h"
#include "lib/data_dir.h"
#include "lib/file_io.h"
#include "lib/legacy_tickets.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "lib/scan_log.h"
#include "lib/stored_paths.h"
#include "util/crypto.h"
#include "util/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvr::lib {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAttachments = "attachments";

void tell_return(const AppHandlePtr& app, const std::string& text, std::string_view type) {
  emit_scan_log(app, "[数据目录] " + text, type, std::nullopt, std::nullopt, 0, std::nullopt);
}

// The regular files below `folder` (relative, folders before what they
// hold) and its folders; an entry of any other kind (a link, a FIFO) is an
// error naming it: nothing is followed or moved through it.
struct FolderContent {
  std::vector<std::string> files;
  std::vector<std::string> folders;
};

std::expected<FolderContent, std::string> list_folder_content(const fs::path& folder) {
  FolderContent out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    const std::string rel = path_to_text(fs::relative(it->path(), folder, ec));
    if (ec) break;
    if (fs::is_directory(st))
      out.folders.push_back(rel);
    else if (fs::is_regular_file(st))
      out.files.push_back(rel);
    else
      return std::unexpected(fmt::format("{} 不是普通文件", quoted_path(it->path())));
  }
  if (ec) return std::unexpected(fmt::format("读取 {} 失败: {}", quoted_path(folder), os_error_text(ec)));
  return out;
}

// Every path below `folder` (its text + "/") that a ticket, a link's outcome
// or tickets.json of the data folder `dir` names.
std::expected<std::set<std::string>, std::string> paths_named_below(const fs::path& dir, const fs::path& folder) {
  const std::string low = path_to_text(folder) + "/";
  const std::string high = path_to_text(folder) + "0";
  std::set<std::string> named;
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(std::string("数据库未初始化"));
  {
    auto conn = manager->connection().lock();
    if (conn.was_poisoned()) conn.clear_poison();
    auto st = conn->prepare(
        "SELECT local_path FROM archive_tickets WHERE local_path >= ?1 AND local_path < ?2 "
        "UNION SELECT local_path FROM archive_email_links WHERE local_path >= ?1 AND local_path < ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, low); !b) return std::unexpected(b.error());
    if (auto b = st->bind(2, high); !b) return std::unexpected(b.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      named.insert(st->column_text_or_empty(0));
    }
  }
  auto tickets = load_legacy_tickets_in(dir);
  if (!tickets) return std::unexpected(tickets.error());
  for (const auto& t : *tickets)
    if (t.attachment_path && t.attachment_path->starts_with(low)) named.insert(*t.attachment_path);
  return named;
}

std::error_code sync_folder(const fs::path& folder) {
  util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::error_code(errno, std::system_category());
  return {};
}

// Whether `a` and `b` are regular files with the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(a, ec)) || !fs::is_regular_file(fs::symlink_status(b, ec))) return false;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  auto da = util::sha256_file_hex(a);
  auto db = util::sha256_file_hex(b);
  return da && db && *da == *db;
}

// Copies the regular file `from` to `to`, which must not exist: the bytes go
// to a temporary name beside `to`, are synced, take the name `to` without
// replacing anything, and `to` is read back and compared with `from`.
// Nothing is left at `to` on failure.
std::expected<void, std::string> copy_and_check(const fs::path& from, const fs::path& to) {
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("复制 {} 到 {} 失败: {}", quoted_path(from), quoted_path(to), why));
  };
  auto in = open_regular_file(path_to_text(from));
  if (!in) return failed(os_error_text(in.error()));
  util::UniqueFd source(*in);
  std::string tmpl = to.string() + ".tmp-XXXXXX";
  util::UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (out.get() < 0) return failed(os_error_text(errno));
  const auto drop_temp = [&](const std::string& why) {
    ::unlink(tmpl.c_str());
    return failed(why);
  };
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop_temp(os_error_text(errno));
    if (n == 0) break;
    if (auto e = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return drop_temp(os_error_text(e));
  }
  if (::fsync(out.get()) != 0) return drop_temp(os_error_text(errno));
  if (::close(out.release()) != 0) return drop_temp(os_error_text(errno));
  if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return drop_temp(os_error_text(errno));
  if (auto e = sync_folder(to.parent_path())) {
    ::unlink(to.c_str());
    return failed(os_error_text(e));
  }
  if (!same_bytes(from, to)) {
    ::unlink(to.c_str());
    return failed("复制后读回的内容与原文件不同");
  }
  return {};
}

// A copy that a kill cut short leaves its temporary (copy_and_check's
// "<file>.tmp-" and the six characters mkostemp chose) beside the file in
// the target for good: those of the files in `to_copy` (relative to
// `target`) go before they are copied again. Any other name stays, and so
// does a folder or a link of such a name.
void remove_copy_temporaries(const fs::path& target, const std::vector<std::string>& to_copy) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kTail = kMark.size() + 6;
  std::map<fs::path, std::set<std::string>> by_folder;
  for (const auto& file : to_copy) {
    const fs::path rel(file);
    by_folder[rel.parent_path()].insert(rel.filename().string());
  }
  for (const auto& [sub, names] : by_folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(target / sub, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= kTail || name.compare(name.size() - kTail, kMark.size(), kMark) != 0) continue;
      if (!names.contains(name.substr(0, name.size() - kTail))) continue;
      std::error_code type_ec;
      if (fs::is_regular_file(it->symlink_status(type_ec))) ::unlink(it->path().c_str());
    }
  }
}

// Rewrites every stored path below the data folder's entry `from` (and the
// archive runs' folder `from` itself) to the same place below `to`: the
// database in one transaction, then tickets.json.
std::expected<int, std::string> rewrite_stored_paths(const fs::path& dir, const fs::path& from_path,
                                                     const fs::path& to_path) {
  const std::string from = path_to_text(from_path);
  const std::string to = path_to_text(to_path);
  auto manager = db::database_manager();
  if (!manager) return std::unexpected(std::string("数据库未初始化"));
  int changed = 0;
  {
    auto conn = manager->connection().lock();
    if (conn.was_poisoned()) conn.clear_poison();
    auto rows = rewrite_database_paths(*conn, from, to);
    if (!rows) return std::unexpected(rows.error());
    changed += *rows;
  }
  auto rows = rewrite_tickets_json_paths(dir, from, to);
  if (!rows) return std::unexpected(rows.error());
  return changed + *rows;
}

// The aside `aside` is a private folder of the user's whose every file the
// link `attachments` leads to holds with the same bytes under the same name:
// its stored paths go to `attachments`, then its files and folders are
// removed. False (with the reason in `why`) when that does not hold; nothing
// is changed then.
bool finish_folder_aside(const AppHandlePtr& app, const fs::path& dir, const std::string& aside, std::string& why) {
  const fs::path folder = dir / aside;
  const fs::path linked = dir / kAttachments;
  auto content = list_folder_content(folder);
  if (!content) {
    why = content.error();
    return false;
  }
  for (const auto& file : content->files)
    if (!same_bytes(folder / file, linked / file)) {
      why = fmt::format("{} 在 {} 中没有相同内容的文件", quoted_path(folder / file), quoted_path(linked));
      return false;
    }
  auto rewritten = rewrite_stored_paths(dir, folder, linked);
  if (!rewritten) {
    why = "更新文件路径失败: " + rewritten.error();
    return false;
  }
  // Every file is on the disk and every path points there: the local copies
  // go, deepest first.
  for (const auto& file : content->files) ::unlink((folder / file).c_str());
  std::reverse(content->folders.begin(), content->folders.end());
  for (const auto& sub : content->folders) ::rmdir((folder / sub).c_str());
  ::rmdir(folder.c_str());
  tell_return(app,
              fmt::format("先前移开的文件夹 {} 中的 {} 个文件都已在 {} 中，{} 个文件路径已改到该处，本地副本已删除",
                          quoted_path(folder), content->files.size(), quoted_path(linked), *rewritten),
              "success");
  return true;
}

// The local folder `attachments` and the accepted link `aside`: the local
// files are copied into the link's target, then the two swap names.
// Answers the refusal's reason, or nothing when the swap was made.
std::optional<std::string> swap_link_back(const AppHandlePtr& app, const fs::path& dir, const std::string& aside) {
  const fs::path local = dir / kAttachments;
  const fs::path link = dir / aside;
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return fmt::format("无法读取 {}: {}", quoted_path(link), os_error_text(ec));
  auto content = list_folder_content(local);
  if (!content) return content.error();
  auto named = paths_named_below(dir, local);
  if (!named) return "读取票据的文件路径失败: " + named.error();
  for (const auto& file : content->files)
    if (!named->contains(path_to_text(local / file)))
      return fmt::format("{} 不是任何票据所指的文件", quoted_path(local / file));
  {
    // The target must take new files: one made and removed at once.
    std::string probe = (target / ".kvr-write-check-XXXXXX").string();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return fmt::format("{} 无法写入: {}", quoted_path(target), os_error_text(errno));
    ::close(fd);
    ::unlink(probe.c_str());
  }
  std::vector<std::string> to_copy;
  for (const auto& file : content->files) {
    const fs::path there = target / file;
    if (!fs::exists(fs::symlink_status(there, ec))) {
      to_copy.push_back(file);
      continue;
    }
    if (!same_bytes(local / file, there))
      return fmt::format("{} 中已有同名但内容不同的文件 {}", quoted_path(target), quoted_path(there));
  }
  for (const auto& sub : content->folders) {
    const fs::path there = target / sub;
    if (::mkdir(there.c_str(), 0700) != 0 && errno != EEXIST)
      return fmt::format("创建 {} 失败: {}", quoted_path(there), os_error_text(errno));
    if (!fs::is_directory(fs::symlink_status(there, ec))) return fmt::format("{} 不是文件夹", quoted_path(there));
  }
  remove_copy_temporaries(target, to_copy);
  std::vector<fs::path> copied;
  const auto undo = [&] {
    for (const auto& p : copied) ::unlink(p.c_str());
  };
  for (std::size_t i = 0; i < to_copy.size(); ++i) {
    if (auto done = copy_and_check(local / to_copy[i], target / to_copy[i]); !done) {
      undo();
      return done.error();
    }
    copied.push_back(target / to_copy[i]);
    // About twenty progress lines, whatever the count.
    const std::size_t every = std::max<std::size_t>(1, to_copy.size() / 20);
    if ((i + 1) % every == 0 || i + 1 == to_copy.size())
      tell_return(app, fmt::format("正在把附件复制到 {}（{}/{}）", quoted_path(target), i + 1, to_copy.size()),
                  "info");
  }
  // One atomic swap puts the link back and the local folder in the aside's
  // place: at no moment is either missing.
  if (::renameat2(AT_FDCWD, local.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    undo();
    return fmt::format("把 {} 放回 {} 失败: {}", quoted_path(link), quoted_path(local), os_error_text(err));
  }
  (void)sync_folder(dir);
  tell_return(app,
              fmt::format("链接 {} 已放回 {}（指向 {}），本地文件夹中的 {} 个文件已复制到该处", quoted_path(link),
                          quoted_path(local), quoted_path(target), content->files.size()),
              "success");
  return std::nullopt;
}

bool is_users_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void look_at_asides(const AppHandlePtr& app, const fs::path& dir) {
  const auto asides = aside_entries(dir, kAttachments);
  const KeptFolderState here = kept_folder_state(dir, kAttachments, KeptFolder::may_be_link);
  const fs::path attachments = dir / kAttachments;
  if (here == KeptFolderState::kept && is_real_folder(attachments)) {
    std::vector<std::string> links;
    for (const auto& aside : asides)
      if (is_users_link(dir / aside) && is_kept_private_folder(dir, aside, KeptFolder::may_be_link))
        links.push_back(aside);
    if (links.empty()) return;
    if (links.size() > 1) {
      std::string names;
      for (const auto& l : links) names += (names.empty() ? "" : "、") + quoted_path(dir / l);
      tell_return(app,
                  fmt::format("先前移开的链接有 {} 个（{}），无法判断哪一个是 {}，均未放回", links.size(), names,
                              quoted_path(attachments)),
                  "warning");
      return;
    }
    const std::string aside = links.front();
    if (auto refused = swap_link_back(app, dir, aside)) {
      tell_return(app,
                  fmt::format("先前移开的链接 {} 未放回 {}，两处都保持原样: {}", quoted_path(dir / aside),
                              quoted_path(attachments), *refused),
                  "warning");
      return;
    }
    std::string why;
    if (!finish_folder_aside(app, dir, aside, why))
      tell_return(app, fmt::format("本地文件夹 {} 暂未清理: {}", quoted_path(dir / aside), why), "warning");
    return;
  }
  // A swap that a kill cut short before the local copies went.
  if (here != KeptFolderState::kept || !is_users_link(attachments)) return;
  for (const auto& aside : asides) {
    if (!is_real_folder(dir / aside) || !is_kept_private_folder(dir, aside, KeptFolder::may_be_link)) continue;
    std::string why;
    (void)finish_folder_aside(app, dir, aside, why);
  }
}

}  // namespace

bool attachments_aside_present(const std::filesystem::path& dir) { return !aside_entries(dir, kAttachments).empty(); }

void put_attachments_link_back(const AppHandlePtr& app, const std::filesystem::path& dir) {
  look_at_asides(app, dir);
  hold_attachments_folder(false);
}

}  // namespace kvr::lib
