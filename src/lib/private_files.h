// Files and folders under the data directory that only the owner may read:
// folders are created 0700, files that hold secrets (sessions, cookies,
// server lists with passwords) are written 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kvr::lib {

// Creates `dir` and every missing ancestor with mode 0700; existing folders are
// left as they are. An error when a component exists but is not a folder.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Makes sure that only this process's user can change `dir`: a folder that
// another user owns is refused ("数据目录 <quoted path> 不属于当前用户，已拒绝使用");
// one of ours that group or others may write (a umask of 002 leaves it so)
// is narrowed to 0700 through the descriptor that was checked, and the
// answer is then its former mode (bits 07777); nullopt when nothing changed.
// A folder others may only read (0755) is left as it is.
std::expected<std::optional<unsigned>, std::string> secure_private_directory(const std::filesystem::path& dir);

// The file that `path`, a file of the data folder, stands for: `path` itself
// when it is the user's own file (or missing), or the file its symbolic link
// leads to, as a path without links, so a user may keep kvr.db or servers.json
// elsewhere. The link is followed only when the user's own (every link on the
// way the user's or root's) and the target is a regular file of the user's in
// a folder nobody else can change: the target's folder the user's and
// writable by nobody else, each folder above it the user's or root's and
// writable by nobody else unless sticky (as resolve_private_folder counts a
// group's write bit). The answer is then used by its path
// (SQLite puts its -wal and -shm beside it, the stores their temporary files)
// and nobody else can swap it meanwhile. Refused:
// "文件 <quoted path> 不属于当前用户，已拒绝使用" for another user's file, link or
// link target; "文件 <quoted path> 是符号链接，其路径上的链接 <link> 不属于当前用户，已拒绝使用"
// for another user's link further on; "文件 <quoted path> 是符号链接，其目标路径上的文件夹
// <folder> 可被其他用户改动，已拒绝使用" for a folder others can change;
// "文件 <quoted path> 是符号链接，其目标不是普通文件，已拒绝使用" for a link that
// leads to nothing or to anything but a regular file. Inside a folder that
// secure_private_directory accepts nobody else can put such a file or link
// there between this check and the use.
std::expected<std::filesystem::path, std::string> resolve_private_file(const std::filesystem::path& path);

// Makes sure of the data folder's way before anything is made or written
// there, and answers the folder by its path without links. Every folder the
// walk looks into, on `dir` as given and on each link's target, must be the
// user's or root's and writable by no other user unless sticky (a group's
// write bit counts when the group has a member other than the user: listed in
// /etc/group, or with it as primary group in /etc/passwd); each link on the
// way the user's or root's. Only then are the missing last components of `dir`
// made (0700), in the folder the walk ended in, and the way judged again (a
// folder the path steps back from with ".." only after where it leads is
// judged); a link's target is never made. The folder's own owner and mode are left to
// secure_private_directory. `dir` may be used by its path as given
// afterwards: nobody else can change a folder or link on it. Refused:
// "数据目录 <quoted dir> 的路径上的文件夹 <folder> 可被其他用户改动，已拒绝使用" (no link before it),
// "数据目录 <quoted dir> 的路径经过符号链接，其路径上的链接 <link> 不属于当前用户，已拒绝使用",
// "数据目录 <quoted dir> 的路径经过符号链接，其目标路径上的文件夹 <folder> 可被其他用户改动，已拒绝使用",
// "数据目录 <quoted dir> 的路径经过符号链接，其目标不是文件夹，已拒绝使用" (a link to nothing or to a
// file, or a file after a link); "创建应用数据目录失败: " + the system error otherwise (a file in
// the place of a folder: EEXIST).
std::expected<std::filesystem::path, std::string> resolve_private_folder(const std::filesystem::path& dir);

// What a folder the program keeps inside the data folder may be: always a
// real folder (logs), or also the user's own link to one (attachments and
// archives, which a user may keep on another disk).
enum class KeptFolder { real_folder, may_be_link };

// Why keep_private_subfolder gave no folder to use while the system refused
// nothing.
enum class KeptFolderError {
  // The user's own link, on a way the rule accepts, whose target is missing
  // or not a folder (a disk that is not mounted): left as it is.
  target_absent = 1,
};
const std::error_category& kept_folder_category();
std::error_code make_error_code(KeptFolderError e);

// Makes `dir`/`name`, a folder the program keeps inside the data folder `dir`,
// a folder of the user's that nobody else can write, before anything in it is
// made, opened or removed. With KeptFolder::may_be_link, a link that is the
// user's own (by lstat) is kept and used when its way passes the data
// folder's rule (resolve_private_folder's) and it ends on a folder of the
// user's that no other user may write (sticky does not count there); its
// target's mode is never changed. Such a link whose way stops at something
// missing or at a non-folder, or (for a user other than root) ends on root's
// folder that nobody else may write (a mount point), is left in place and
// nothing is made (KeptFolderError::target_absent): the disk it leads to may
// not be mounted.
// Anything else there (another link, another user's folder or one another
// user may write, a file) is renamed to
// "<name>.aside-N" (the first free N) with the line
// "[数据目录] 文件夹 <quoted> <why>，已移到 <quoted aside>，并新建了私有文件夹" on
// standard error, and a fresh 0700 folder is made; a missing one is made 0700.
// An error when the system refuses.
std::error_code keep_private_subfolder(const std::filesystem::path& dir, const std::string& name,
                                       KeptFolder kind = KeptFolder::real_folder);

// The user-facing text for `dir`/`name` left as a link whose target is
// absent: "文件夹 <quoted link> 是指向 <quoted target> 的链接，该处现在没有可用的
// 文件夹，所在的磁盘可能未挂载；接上磁盘后再试".
std::string absent_link_target_text(const std::filesystem::path& dir, const std::string& name);

// The text for keep_private_subfolder's error `ec` at `dir`/`name`: the
// absent-target text above, else `prefix` + the system's text.
std::string kept_folder_failure(const std::filesystem::path& dir, const std::string& name, std::error_code ec,
                                std::string_view prefix);

// Renames `name` in the folder `parent` (a descriptor) to "<name>.aside-N",
// the first free N (nothing is replaced), and answers the new name.
std::expected<std::string, std::error_code> move_aside(int parent, const std::string& name);

// The names "<name>.aside-N" (N of at most four digits) that move_aside
// left in the folder `dir`, by N.
std::vector<std::string> aside_entries(const std::filesystem::path& dir, const std::string& name);

// Makes sure of a folder other than the data folder that holds the user's
// private files (the cookie jar's) by the data folder's rule before anything
// there is read or written: an absolute path, its way as
// resolve_private_folder judges it (the missing last folders made 0700),
// the folder itself the user's (one others may write narrowed to 0700), as
// secure_private_directory does. A refusal makes nothing; its text is theirs
// with the folder named "状态目录" (the per-user state folder, not the data
// folder) where theirs say "数据目录", and "创建状态目录失败: " for a failed
// creation ("文件夹 <quoted> 不是绝对路径，已拒绝使用" for a relative path).
std::expected<void, std::string> make_sure_of_private_folder(const std::filesystem::path& dir);

// What keep_private_subfolder would find at `dir`/`name`, judged the same way;
// nothing is made or moved, and nothing is opened through a link it refuses.
// `unknown` when the system refused to let it be looked at.
enum class KeptFolderState { kept, missing, target_absent, refused, unknown };
KeptFolderState kept_folder_state(const std::filesystem::path& dir, const std::string& name, KeptFolder kind);

// Whether `dir`/`name` is there and keep_private_subfolder would keep it as it
// is (kept_folder_state is `kept`).
bool is_kept_private_folder(const std::filesystem::path& dir, const std::string& name, KeptFolder kind);

// Replaces the content of `path` with `bytes` so that the file is mode 0600
// at every moment: the bytes go to a fresh 0600 file beside it, are synced,
// and that file is renamed over `path`. On failure `path` is unchanged and the
// temporary file is removed. The folder must exist.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The same with the bytes made piece by piece: `next` appends the next piece
// to its (emptied) argument and answers whether more follow. Each piece is
// written and handed to the disk at once, so a long file's final sync waits
// for little more than its last piece instead of the whole file.
std::error_code write_private_file_in_pieces(const std::filesystem::path& path,
                                             const std::function<bool(std::string&)>& next);

// What copy_private_file did: `error` is empty when the copy was made;
// `size` is the source's size when it was opened (0 when it could not be).
struct PrivateCopy {
  std::error_code error;
  std::uint64_t size = 0;
};

// Copies the regular file `source` (as open_regular_file admits it) to
// `path` as write_private_file writes: 0600 from the first byte, synced,
// renamed over `path`. The copy holds the bytes the source had when it was
// opened, so a file that grows meanwhile is not followed; one larger than
// `max_bytes` then is not read and nothing is written (FileIoError::too_large).
PrivateCopy copy_private_file(const std::string& source, const std::filesystem::path& path, std::uint64_t max_bytes);

// Removes the temporary files that write_private_file leaves when the
// process is killed mid-write ("<name>.tmp-XXXXXX", regular files only)
// directly inside `dir`. Call at start, before anything writes there.
void remove_stale_private_temps(const std::filesystem::path& dir);

// Opens `path` for appending (created 0600 when missing, never truncated, never
// through a link: ELOOP) and returns the descriptor (close-on-exec), or -1
// with errno set.
int open_private_append(const std::filesystem::path& path);

}  // namespace kvr::lib

template <>
struct std::is_error_code_enum<kvr::lib::KeptFolderError> : std::true_type {};
