// Reading an archive's entries with libarchive into a private folder: only
// regular files are written, names with a root, a drive or a ".." component
// are skipped, and the caps of `UnpackLimits` are checked while writing (a
// file over its cap is left out on its own, the archive's cap stops the
// entries after it; a line names each). Entry names read alike in any
// process locale.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::attachment_downloader {

enum class ArchiveKind { Zip, Tar, SevenZip, Rar, Gz, Xz, Bz2 };

// Unpacks `archive_path` read as `kind` into `folder`, which must be an
// empty folder of ours. A single gzip, xz or bzip2 stream is written under
// `original_name` (the archive's own name when empty) less its last
// extension. The files written, in order; or the kind's error text (what
// was written stays: the caller removes the folder).
std::expected<std::vector<std::filesystem::path>, std::string> unpack_entries(
    const std::filesystem::path& archive_path, const std::filesystem::path& folder, ArchiveKind kind,
    std::string_view original_name);

}  // namespace kvr::attachment_downloader
