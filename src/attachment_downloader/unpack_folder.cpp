/*
 * Creates locked temporary folders for unpacking and removes the ones whose owner is gone. The two
 * sides meet through the name pattern and an flock on the folder itself: create holds the lock
 * through the returned object, and the clean-up deletes a folder only once it has taken that lock
 * without waiting. The kernel drops the lock when a process dies, so a leftover can be told from a
 * folder in use.
 */
#include "attachment_downloader/unpack_folder.h"

#include "lib/os_error.h"
#include "lib/path_text.h"
#include "logger/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = ".unpack-";

// The names mkdtemp gives: the prefix and six letters or digits.
bool is_unpack_folder_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 6) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::expected<UnpackFolder, std::string> UnpackFolder::create(const fs::path& target_folder) {
  // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards holds
  // the real path.
  std::string templ = (target_folder / (std::string(kPrefix) + "XXXXXX")).native();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected("创建目录失败: " + lib::os_error_text(errno));
  const int fd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    // Saved first, since close and rmdir may overwrite errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(templ.c_str());
    return std::unexpected("创建目录失败: " + lib::os_error_text(error));
  }
  return UnpackFolder(fs::path(std::move(templ)), fd);
}

void remove_leftover_unpack_folders(const fs::path& attachments) {
  std::error_code ec;
  fs::directory_iterator it(attachments, ec), end;
  if (ec) return;  // no attachments folder yet: nothing was unpacked
  for (; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_unpack_folder_name(path.filename().native())) continue;
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test and is left
    // alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held {};
    // The folder looked at is the one opened, and no unpacking holds it.
    const bool ours = ::fstat(fd.get(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
                      ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    // `fd` stays open to the end of this pass, so the lock is held throughout the removal.
    if (ours) {
      // Links inside are removed, never followed.
      std::error_code removed;
      fs::remove_all(path, removed);
      if (removed)
        logger::log_lazy(logger::Level::Warn, [&] {
          return "[解压] 删除残留的解压目录失败: " + lib::path_to_text(path) + ": " + lib::os_error_text(removed);
        });
      else
        logger::log_lazy(logger::Level::Info, [&] { return "[解压] 已删除残留的解压目录: " + lib::path_to_text(path); });
    }
  }
}

}  // namespace kvr::attachment_downloader
