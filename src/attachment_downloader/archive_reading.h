// Reading an archive's entries with libarchive into a private folder: only
// regular files are written, names with a root, a drive or a ".." component
// are skipped, and the caps of `UnpackLimits` are checked while decoding (a
// file over its cap is left out on its own, the archive's cap stops the
// entries after it; a line names each entry left out). Entry names read
// alike in any process locale.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::attachment_downloader {

enum class ArchiveKind { Zip, Tar, SevenZip, Rar, Gz, Xz, Bz2 };

struct EntriesRead {
  std::vector<std::filesystem::path> files;  // the files written, in order
  std::vector<std::string> left_out;         // one line per entry left out, with its reason, in order
  // Every byte decoded from the entries: written, or passed over where the
  // reader decodes an entry to reach the next (solid 7z and RAR). Within
  // the archive's cap and one read past it.
  std::uint64_t decoded_bytes = 0;
};

// Unpacks `archive_path` read as `kind` into `folder`, which must be an
// empty folder of ours. A single gzip, xz or bzip2 stream is written under
// `original_name` (the archive's own name when empty) less its last
// extension. An entry whose data ends before its declared size fails the
// whole archive, as does one volume of a multivolume RAR. The kind's error
// text on failure (what was written stays: the caller removes the folder).
std::expected<EntriesRead, std::string> unpack_entries(const std::filesystem::path& archive_path,
                                                       const std::filesystem::path& folder, ArchiveKind kind,
                                                       std::string_view original_name);

}  // namespace kvr::attachment_downloader
