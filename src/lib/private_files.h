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

// Refuses a folder that another user could change: one not owned by this
// process's user, or writable by group or others. Our folders are 0700; an
// older one that others may only read (0755) is accepted. Errors:
// "数据目录 <quoted path> 不属于当前用户，已拒绝使用", "数据目录 <quoted path>
// 可被其他用户写入（权限 0777），已拒绝使用，请改为 0700".
std::expected<void, std::string> check_private_directory(const std::filesystem::path& dir);

// Refuses a file of the data folder that is a symbolic link or belongs to
// another user ("文件 <quoted path> 是符号链接，已拒绝使用", "文件 <quoted path>
// 不属于当前用户，已拒绝使用"); a missing file passes. Inside a folder that
// check_private_directory accepts nobody else can put such a file there
// between this check and the use.
std::expected<void, std::string> check_private_file(const std::filesystem::path& path);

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
