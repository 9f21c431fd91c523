// The per-user application data directory and its `attachments` folder.
// Nothing is cached: every call resolves and creates again, so a folder that
// was deleted while the program runs comes back on the next call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::lib {

inline constexpr std::string_view kAppIdentifier = "com.brivok.kvr-desk";

// $XDG_DATA_HOME/com.brivok.kvr-desk, else $HOME/.local/share/com.brivok.kvr-desk
// (each variable counts only when it is an absolute path). Creates it and
// its missing ancestors with mode 0700; an existing folder stays unchanged,
// except that one group or others may write is narrowed to 0700, with the
// WARN line "[数据目录] 数据目录 <quoted path> 可被其他用户写入（权限 0775），
// 已收紧为 0700" (held for the logger's first lines while none is installed).
// Errors: "获取应用数据目录失败: ..." when neither variable
// gives a base, "创建应用数据目录失败: " + the system error when it cannot be
// created; a folder another user owns is refused (secure_private_directory).
// Its way is judged before anything is made or written there, with or
// without links on it (resolve_private_folder's texts), and it is answered by
// the path as given (links and all).
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

// The WARN line of the last narrowing that happened while no logger was
// installed, when it was of `dir` (the start resolves the folder before the
// logger can write); empty otherwise. Taking it clears it.
std::string take_unlogged_narrowing(const std::filesystem::path& dir);

// The text of <data dir>/attachments, created (0700) when missing; one that
// is a link or not the user's own private folder is moved aside first
// (keep_private_subfolder). Errors
// begin with "获取下载器失败: " followed by the data-directory error,
// absent_link_target_text for the user's link to a disk that is away,
// "创建附件目录失败: " + the system error, or, when the folder is still
// missing after its creation and a second creation fails,
// "创建临时目录失败: " + the system error. Writes no log line.
std::expected<std::string, std::string> resolve_attachments_directory();

// While the start puts the user's attachments link back (its files being
// moved), nothing may save into the folder: hold_attachments_folder(true)
// makes resolve_attachments_directory and the downloader's folder refuse with
// attachments_folder_held_text until hold_attachments_folder(false).
void hold_attachments_folder(bool held);

// "文件夹 <quoted attachments> 正在放回先前移开的链接并移动其中的文件，请稍后再试"
// while held; empty otherwise.
std::string attachments_folder_held_text(const std::filesystem::path& dir);

// Why a file under the data folder's `attachments` or `archives` may not
// open, for `path` inside one of them: when that folder is the user's link
// whose target is absent, absent_link_target_text; else, when an earlier
// entry of that name was moved aside as one the data folder's rule refuses
// ("<name>.aside-N"), the text naming where it went:
// "文件夹 <quoted folder> 原先的内容不是当前用户私有的文件夹，已被移到 <quoted aside>，未从该处读取"
// (several asides joined by "、"); empty otherwise. Nothing is opened
// through a refused entry.
std::string kept_folder_note(const std::filesystem::path& path);

}  // namespace kvr::lib
