// A ZIP writer with one fixed entry form: deflate level 6 for files, stored
// for folders, one modification time for every entry, Unix attributes, and
// no extra fields, comments, encryption or ZIP64.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive {

class ZipWriter {
 public:
  // Creates (or replaces) the file; `modified` is the time of every entry,
  // written as DOS date and time of its UTC calendar (1980-01-01 00:00:00
  // when its year lies outside 1980..2107).
  static std::expected<ZipWriter, std::string> create(const std::filesystem::path& path,
                                                      std::chrono::system_clock::time_point modified);

  ZipWriter(ZipWriter&& o) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ~ZipWriter();  // closes an unfinished file as it is

  // A deflated file entry (mode 0100755) holding `data`; fails at 4 GiB.
  std::expected<void, std::string> add_file(std::string_view name, std::string_view data);
  // A stored folder entry (mode 040755); `name` should end in "/".
  std::expected<void, std::string> add_directory(std::string_view name);
  // Writes the central directory and the end record and closes the file.
  std::expected<void, std::string> finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc, compressed, size, offset, attributes;
  };
  ZipWriter(std::FILE* f, std::uint16_t dos_time, std::uint16_t dos_date);
  std::expected<void, std::string> add(std::string_view name, std::uint16_t method, std::uint32_t crc,
                                       std::string_view stored, std::uint64_t size, std::uint32_t attributes);
  std::expected<void, std::string> write(std::string_view bytes);

  std::FILE* file_ = nullptr;
  std::uint16_t time_, date_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  struct Deflater;
  std::unique_ptr<Deflater> deflater_;
};

// Packs every item below `folder` (not the folder itself) into a new ZIP file
// at `zip_path`: depth-first in listing order, symbolic links not followed by
// the walk, files deflated, everything else a folder entry ending in "/".
std::expected<void, std::string> zip_directory(const std::filesystem::path& folder,
                                               const std::filesystem::path& zip_path);

}  // namespace kvr::archive
