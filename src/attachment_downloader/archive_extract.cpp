/*
 * Turns a file name's extension into an archive kind and unpacks the archive into a folder made
 * for it. The kind is settled before the folder is created, so an unsupported format leaves
 * nothing on disk. unpack_entries then fills the folder, and its list of files is checked against
 * the disk before it is returned.
 */
#include "attachment_downloader/archive_extract.h"

#include "attachment_downloader/archive_reading.h"
#include "util/text.h"

#include <optional>
#include <utility>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

std::optional<ArchiveKind> kind_of(std::string_view ext) {
  static constexpr std::pair<std::string_view, ArchiveKind> kKinds[] = {
      {"zip", ArchiveKind::Zip}, {"rar", ArchiveKind::Rar}, {"7z", ArchiveKind::SevenZip}, {"tar", ArchiveKind::Tar},
      {"gz", ArchiveKind::Gz},   {"bz2", ArchiveKind::Bz2}, {"xz", ArchiveKind::Xz}};
  for (auto [name, kind] : kKinds)
    if (ext == name) return kind;
  return std::nullopt;
}

}  // namespace

std::string archive_extension(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", so it is read as one gzip stream and yields "a.tar"; ".zip" gives
  // nothing.
  if (dot == std::string::npos || dot == 0) return {};
  return util::text::to_lower(name.substr(dot + 1));
}

std::expected<Unpacked, std::string> extract_archive(const fs::path& archive, const fs::path& target_folder,
                                                     std::string_view original_name) {
  std::string ext = archive_extension(archive);
  // A private copy has no extension of its own: the name it arrived under tells.
  if (!kind_of(ext) && !original_name.empty()) ext = archive_extension(fs::path(std::string(original_name)));
  const auto kind = kind_of(ext);
  if (!kind) return std::unexpected("不支持的压缩格式: " + ext);

  auto folder = UnpackFolder::create(target_folder);
  if (!folder) return std::unexpected(folder.error());
  auto read = unpack_entries(archive, folder->path(), *kind, original_name);
  if (!read) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the caller still gets the read
    // error.
    fs::remove_all(folder->path(), ec);
    return std::unexpected(read.error());
  }
  Unpacked out{.folder = folder->path(),
               .files = {},
               .left_out = std::move(read->left_out),
               .decoded_bytes = read->decoded_bytes,
               .hold = std::move(*folder)};
  // A listed path may be gone: a second entry of the same name that passes a cap removes the file
  // the first one wrote. Links are not followed here.
  for (auto& f : read->files) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(f, ec))) out.files.push_back(std::move(f));
  }
  return out;
}

}  // namespace kvr::attachment_downloader
