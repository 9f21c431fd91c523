// Archives built in memory for the unpacking tests, with libarchive's
// writers: any entry name (hostile ones too), links, encryption.
#pragma once

#include <string>
#include <vector>

namespace kvr::test {

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string name;
  std::string data;    // File: content; Symlink / Hardlink: the target
  Type type = Type::File;
};

std::string make_zip(const std::vector<ArchiveEntry>& entries, const std::string& password = "");
std::string make_tar(const std::vector<ArchiveEntry>& entries);
// One gzip / xz / bzip2 stream of `data`.
std::string make_compressed(const std::string& data, const std::string& filter);

// A small PDF-looking byte string.
std::string tiny_pdf(const std::string& tag);

}  // namespace kvr::test
