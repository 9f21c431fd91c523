// Unpacking of archive attachments. Every archive is unpacked into a fresh
// private folder inside the target folder (".unpack-XXXXXX", 0700), so what
// an archive holds can never replace, rename or delete another file; how its
// entries are read and bounded is in archive_reading.h and unpack_limits.h,
// the folders' lifetime in unpack_folder.h.
// ZIP, TAR, 7z, RAR (4 and 5) and single gzip, xz and bzip2 streams are
// read with libarchive.
#pragma once

#include "attachment_downloader/unpack_folder.h"
#include "attachment_downloader/unpack_limits.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::attachment_downloader {

struct Unpacked {
  std::filesystem::path folder;             // the private folder (the caller removes it)
  std::vector<std::filesystem::path> files;  // regular files under it, in unpacking order
  std::vector<std::string> left_out;         // one line per entry left out, with its reason
  std::uint64_t decoded_bytes = 0;           // every byte decoded from its entries (EntriesRead)
  UnpackFolder hold;                         // keeps clean-ups off the folder while the result lives
};

// Unpacks `archive` (kind by its last extension, any case; by that of
// `original_name` when its own is none of the kinds) into a new private
// folder under `target_folder`. A single gzip, xz or bzip2 stream is written
// under `original_name` (the name the attachment arrived under; the
// archive's own name when empty) less its last extension. Errors: "不支持的压缩格式: " + extension,
// and the open / read / write texts with their causes (a cut entry and one
// volume of a multivolume RAR among them); the private folder is removed on
// error.
std::expected<Unpacked, std::string> extract_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& target_folder,
                                                     std::string_view original_name = {});

// The lower-cased text after the last '.' of the file name (none for a name
// whose only dot is its first character).
std::string archive_extension(const std::filesystem::path& path);

}  // namespace kvr::attachment_downloader
