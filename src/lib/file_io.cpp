#include "lib/file_io.h"

#include "util/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <new>

namespace kvr::lib {

namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

class FileIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kvr.file_io"; }
  std::string message(int c) const override {
    switch (static_cast<FileIoError>(c)) {
      case FileIoError::not_regular_file: return "不是普通文件（只能读取普通文件）";
      case FileIoError::path_has_nul: return "路径中含有空字符";
      case FileIoError::too_large: return "文件过大";
    }
    return "未知错误";
  }
};

// Reads until `want` bytes are in `dst` or the file ends; the count read.
std::expected<std::size_t, std::error_code> read_up_to(int fd, char* dst, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, dst + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_code(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The size of the open regular file `fd`.
std::expected<std::size_t, std::error_code> regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_code(errno));
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

const std::error_category& file_io_category() {
  static const FileIoCategory category;
  return category;
}

std::error_code make_error_code(FileIoError e) { return {static_cast<int>(e), file_io_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code(errno);
    if (n == 0) return errno_code(EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<int, std::error_code> open_regular_file(const std::string& path) {
  // The C call would read only up to the NUL: a different file than named.
  if (path.find('\0') != std::string::npos) return std::unexpected(make_error_code(FileIoError::path_has_nul));
  // Without O_NONBLOCK the open itself waits for a FIFO's writer; the type is
  // judged on the open descriptor, so no rename in between can swap it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder keeps the system's own words, as reading one always answered.
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_code(EISDIR));
    return std::unexpected(make_error_code(FileIoError::not_regular_file));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  return fd;
}

std::expected<std::string, std::error_code> read_whole_file(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const util::UniqueFd fd(*opened);
  auto size = regular_size(fd.get());
  if (!size) return std::unexpected(size.error());
  std::string data;
  try {
    data.resize(*size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(errno_code(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(errno_code(ENOMEM));
  }
  auto got = read_up_to(fd.get(), data.data(), data.size());
  if (!got) return std::unexpected(got.error());
  data.resize(*got);
  return data;
}

std::error_code write_whole_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_code(errno);
  if (auto ec = write_all(fd, bytes)) {
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return errno_code(errno);
  return {};
}

}  // namespace kvr::lib
