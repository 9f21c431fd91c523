/*
 * Keeps private files on disk through plain POSIX calls. A write goes to a randomly named file in
 * the target's folder, is synced, and only then renamed over the target, so readers see the old
 * content or the new. Failures come back as text with the system's error number. The folder must
 * exist before a write, since write_private_file does not create it.
 */
#include "shell/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace kvr::shell {

namespace {
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }
}  // namespace

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may create the folder after the check above; the
    // directory test below then decides whether what stands there is usable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("创建目录失败: {}", os_error(errno)));
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(fmt::format("不是目录: {}", dir.string()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path tmp = path.string() + fmt::format(".tmp-{:016x}", rng());
  // O_EXCL refuses a name that already exists, links included, so the content goes only into a
  // file made here with mode 0600.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("写入文件失败: {}", os_error(errno)));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`; a signal before any
  // byte was written just repeats the call.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved at once, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("写入文件失败: {}", os_error(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("写入文件失败: {}", os_error(e)));
  }
  // rename replaces the target in one step, and needs both names on the same file system, which
  // the shared folder provides.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("写入文件失败: {}", os_error(e)));
  }
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("读取文件失败: {}", os_error(errno ? errno : ENOENT)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not count as control
  // characters.
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7f; });
}

}  // namespace kvr::shell
