/*
 * Repeats pread until the buffer is full, the file ends or a read fails; pread never moves the
 * descriptor's position, so a later reader starts where it would have.
 */
#include "attachment_downloader/archive_bytes.h"

#include <unistd.h>

#include <cerrno>

namespace kvr::attachment_downloader {

std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace kvr::attachment_downloader
