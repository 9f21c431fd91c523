// The private folders archives are unpacked into (".unpack-XXXXXX", 0700,
// directly inside the attachments folder), and the clean-up of those that a
// killed process left behind.
#pragma once

#include "util/unique_fd.h"

#include <expected>
#include <filesystem>
#include <string>

namespace kvr::attachment_downloader {

// A fresh private folder, held under an exclusive lock (flock on the
// folder) for as long as the record lives, so that no clean-up removes it
// while its unpacking is in use. The record does not remove the folder.
class UnpackFolder {
 public:
  // Creates one inside `target_folder`; the error is "创建目录失败: " and the cause.
  static std::expected<UnpackFolder, std::string> create(const std::filesystem::path& target_folder);

  const std::filesystem::path& path() const { return path_; }

 private:
  UnpackFolder(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_(lock_fd) {}
  std::filesystem::path path_;
  util::UniqueFd lock_;  // closing it releases the lock
};

// Removes every unpacking folder a killed run left in `attachments`: named
// ".unpack-" and six letters or digits, directly inside it, a real folder
// (not a link) owned by this user and held by no unpacking; what is inside
// is removed without following links. Anything else is left alone; a
// folder that cannot be read or removed is logged and kept.
void remove_leftover_unpack_folders(const std::filesystem::path& attachments);

}  // namespace kvr::attachment_downloader
