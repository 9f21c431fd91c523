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
// writable by nobody else unless sticky. The answer is then used by its path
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

// The data folder `dir` (an existing folder) by a path without links, judged
// as resolve_private_file judges a linked file's way when a link is on the
// way (the folder itself or one above it is a link): each link the user's or
// root's, each folder above the target the user's or root's and writable by
// nobody else unless sticky, so nobody else can swap the folder for his own
// while it is used by that path. The folder's own owner and mode are left to
// secure_private_directory. `dir` itself when no link is on the way. Refused:
// "数据目录 <quoted dir> 的路径经过符号链接，其路径上的链接 <link> 不属于当前用户，已拒绝使用",
// "数据目录 <quoted dir> 的路径经过符号链接，其目标路径上的文件夹 <folder> 可被其他用户改动，已拒绝使用",
// "数据目录 <quoted dir> 的路径经过符号链接，其目标不是文件夹，已拒绝使用".
std::expected<std::filesystem::path, std::string> resolve_private_folder(const std::filesystem::path& dir);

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

// Opens `path` for appending (created 0600 when missing, never truncated) and
// returns the descriptor (close-on-exec), or -1 with errno set.
int open_private_append(const std::filesystem::path& path);

}  // namespace kvr::lib
