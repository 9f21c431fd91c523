// A small file system of its own over a folder of the test's (a tmpfs of a
// given size, mounted with mount(2), so root only): writes there meet a real
// full disk (ENOSPC). A test that cannot mount skips with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kvr::test {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `bytes` (private to the user, 0700) over `dir`, which
  // is created when missing; see mounted(). With `inodes`, it holds that
  // many files and folders (its root counts), and a link beyond them fails
  // with ENOSPC as a full disk does.
  SmallFileSystem(std::filesystem::path dir, std::uint64_t bytes, std::uint64_t inodes = 0);
  // Unmounts it (lazily: a file still open does not keep it).
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted.
  const std::string& reason() const { return reason_; }

  // Takes space with a filler file until at most `leave` bytes are free;
  // false when the filler cannot be written.
  bool fill(std::uint64_t leave);
  // Gives the filler's space back.
  void free_space();
  std::uint64_t free_bytes() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path filler_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace kvr::test

// In a test body: mounts `var` over `dir` or skips the test with the reason.
#define KVR_NEED_SMALL_FILE_SYSTEM(var, dir, bytes)                                      \
  ::kvr::test::SmallFileSystem var((dir), (bytes));                                      \
  if (!var.mounted()) GTEST_SKIP() << "no small file system to fill: " << var.reason()
