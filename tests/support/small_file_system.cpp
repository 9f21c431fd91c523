/*
 * Mounts a tmpfs of limited size for a test and uses up its space with one filler file. A failed
 * mount leaves the object usable but unmounted, with the reason kept.
 */
#include "support/small_file_system.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kvr::test {

SmallFileSystem::SmallFileSystem(std::filesystem::path dir, std::uint64_t bytes, std::uint64_t inodes)
    : dir_(std::move(dir)) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::string options = fmt::format("size={},mode=0700,uid={},gid={}", bytes, ::geteuid(), ::getegid());
  if (inodes != 0) options += fmt::format(",nr_inodes={}", inodes);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = fmt::format("mount tmpfs on {}: {}", dir_.string(), std::strerror(errno));
    return;
  }
  mounted_ = true;
  // Set after a successful mount: until then the path is empty and fill fails at open, so it
  // cannot fill the real disk.
  filler_ = dir_ / "filler";
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::uint64_t SmallFileSystem::free_bytes() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool SmallFileSystem::fill(std::uint64_t leave) {
  // Appending lets a second call add to the filler.
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool ok = true;
  while (ok && free_bytes() > leave) ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ::close(fd);
  // Free space decides, not the last write: a write that fails because the disk is full can still
  // mean success.
  return free_bytes() <= leave;
}

void SmallFileSystem::free_space() { ::unlink(filler_.c_str()); }

}  // namespace kvr::test
