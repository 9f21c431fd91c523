#include "lib/data_dir.h"

#include "lib/os_error.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace kvr::lib {

namespace {

std::expected<std::filesystem::path, std::string> data_home() {
  // The XDG base-directory rules: a relative XDG_DATA_HOME is ignored. A
  // relative HOME is no home either: the folder would follow the current
  // folder of each start.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::unexpected(std::string("未设置 XDG_DATA_HOME 或 HOME 环境变量"));
}

// The start resolves the folder before the logger exists: a narrowing then
// waits here for the logger's first lines.
struct UnloggedNarrowing {
  std::filesystem::path dir;
  std::string line;
};
std::mutex g_unlogged_mutex;
std::optional<UnloggedNarrowing> g_unlogged;

std::atomic<bool> g_attachments_held{false};

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  auto base = data_home();
  if (!base) return std::unexpected("获取应用数据目录失败: " + base.error());
  const std::filesystem::path dir = *base / std::string(kAppIdentifier);
  // Every link and folder on the way is judged before anything is made
  // there; the folder is then used, and its paths stored, as the user gave
  // it, so a link the user points elsewhere later takes them along.
  if (auto way = resolve_private_folder(dir); !way) return std::unexpected(way.error());
  // The folder holds the database, the mail passwords and their key: one
  // that another user owns is refused, one of ours that others may write
  // is narrowed (secure_private_directory's texts).
  auto safe = secure_private_directory(dir);
  if (!safe) return std::unexpected(safe.error());
  if (*safe) {
    std::string line =
        fmt::format("[数据目录] 数据目录 {} 可被其他用户写入（权限 {:04o}），已收紧为 0700", quoted_path(dir), **safe);
    if (auto log = logger::lock_logger()) {
      log->log(logger::level_text(logger::Level::Warn), line);
    } else {
      std::lock_guard lock(g_unlogged_mutex);
      g_unlogged = UnloggedNarrowing{dir, std::move(line)};
    }
  }
  return dir;
}

std::string take_unlogged_narrowing(const std::filesystem::path& dir) {
  std::lock_guard lock(g_unlogged_mutex);
  auto kept = std::exchange(g_unlogged, std::nullopt);
  return kept && kept->dir == dir ? std::move(kept->line) : std::string();
}

void hold_attachments_folder(bool held) { g_attachments_held.store(held); }

std::string attachments_folder_held_text(const std::filesystem::path& dir) {
  if (!g_attachments_held.load()) return {};
  return fmt::format("文件夹 {} 正在放回先前移开的链接并移动其中的文件，请稍后再试", quoted_path(dir / "attachments"));
}

std::expected<std::string, std::string> resolve_attachments_directory() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected("获取下载器失败: " + dir.error());
  if (std::string held = attachments_folder_held_text(*dir); !held.empty())
    return std::unexpected("获取下载器失败: " + held);
  const std::filesystem::path attachments = *dir / "attachments";
  // A folder is required: a file of that name is an error, not the folder.
  if (auto e = keep_private_subfolder(*dir, "attachments", KeptFolder::may_be_link))
    return std::unexpected("获取下载器失败: " + kept_folder_failure(*dir, "attachments", e, "创建附件目录失败: "));
  std::error_code ec;
  if (!std::filesystem::is_directory(attachments, ec)) {
    // Someone removed it between the creation and the check: one more try.
    if (auto e = keep_private_subfolder(*dir, "attachments", KeptFolder::may_be_link))
      return std::unexpected("获取下载器失败: " + kept_folder_failure(*dir, "attachments", e, "创建临时目录失败: "));
  }
  return path_to_text(attachments);
}

std::string kept_folder_note(const std::filesystem::path& path) {
  auto dir = resolve_app_data_dir();
  if (!dir) return {};
  const std::string file = path_to_text(path);
  for (const char* name : {"attachments", "archives"}) {
    const std::string folder = path_to_text(*dir / name);
    if (!file.starts_with(folder + "/")) continue;
    // The user's link to a disk that is away: the file is there again when
    // the disk is.
    if (kept_folder_state(*dir, name, KeptFolder::may_be_link) == KeptFolderState::target_absent)
      return absent_link_target_text(*dir, name);
    std::string asides;
    for (const auto& aside : aside_entries(*dir, name)) {
      if (is_kept_private_folder(*dir, aside, KeptFolder::may_be_link)) continue;
      if (!asides.empty()) asides += "、";
      asides += quoted_path(*dir / aside);
    }
    if (asides.empty()) return {};
    return fmt::format("文件夹 {} 原先的内容不是当前用户私有的文件夹，已被移到 {}，未从该处读取", quoted_path(*dir / name),
                       asides);
  }
  return {};
}

}  // namespace kvr::lib
