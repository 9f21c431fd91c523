// Unpacking of archive attachments. Every archive is unpacked into a fresh
// private folder inside the target folder (".unpack-XXXXXX", 0700), so what
// an archive holds can never replace, rename or delete another file; only
// regular files are kept (links, devices and folders are not listed), names
// with a root, a drive or a ".." component are skipped, and the size of each
// unpacked file, of the whole archive and the entry count are bounded while
// writing: a file over its cap is left out on its own, and the archive's cap
// stops the entries after it (a line names each). ZIP, TAR, 7z, RAR (4 and 5)
// and single gzip, xz and bzip2 streams are read with libarchive, its entry
// names the same in any process locale.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::attachment_downloader {

// Far above any real ticket (an e-invoice PDF is tens of KiB, a scanned
// folio a few MiB), low enough that a bomb costs little disk and memory.
struct UnpackLimits {
  std::uint64_t max_file_bytes = 64ull << 20;    // one unpacked file; also the largest ticket file read
  std::uint64_t max_total_bytes = 256ull << 20;  // all files of one archive together
  std::uint64_t max_entries = 20'000;
  // What an LZMA or XZ decoder may ask for (its dictionary, as the data
  // declares it); 7-Zip's and xz's strongest presets need 64 MiB.
  std::uint64_t max_decoder_memory = 128ull << 20;
};
UnpackLimits unpack_limits();
void set_unpack_limits(UnpackLimits limits);

struct Unpacked {
  std::filesystem::path folder;             // the private folder (the caller removes it)
  std::vector<std::filesystem::path> files;  // regular files under it, in unpacking order
};

// Unpacks `archive` (kind by its last extension, any case) into a new private
// folder under `target_folder`. A single gzip, xz or bzip2 stream is written
// under `original_name` (the name the attachment arrived under; the
// archive's own name when empty) less its last extension. Errors: "不支持的压缩格式: " + extension,
// and the open / read / write texts with their causes; the private folder is
// removed on error.
std::expected<Unpacked, std::string> extract_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& target_folder,
                                                     std::string_view original_name = {});

// The lower-cased text after the last '.' of the file name (none for a name
// whose only dot is its first character).
std::string archive_extension(const std::filesystem::path& path);

}  // namespace kvr::attachment_downloader
