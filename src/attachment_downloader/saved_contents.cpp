/*
 * Computes the set of SHA-256 digests that a mail's attachments come down to, unpacking archives
 * for real to learn what they hold. Each archive is written into its own locked temporary folder,
 * extracted there and hashed file by file, and the folder is removed before the digests are
 * returned. Three outcomes are kept apart: digests, "cannot be unpacked" (the archive's own bytes
 * are hashed instead), and a local write failure, which ends the whole computation with an error.
 */
#include "attachment_downloader/saved_contents.h"

#include "attachment_downloader/archive_extract.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"
#include "attachment_downloader/unpack_folder.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "util/crypto.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

// The digests of the files an archive unpacks to; none when it cannot be
// unpacked. The error is a local write failure.
std::expected<std::optional<std::set<std::string>>, std::string> unpacked_digests(const email::MailAttachment& a,
                                                                                  const std::string& name,
                                                                                  const fs::path& unpack_place) {
  auto place = UnpackFolder::create(unpack_place);
  if (!place) return std::unexpected(place.error());
  const fs::path& folder = place->path();
  // Starts as "cannot be unpacked": an extraction error that is no write failure matches no branch
  // below and leaves this value in place.
  std::expected<std::optional<std::set<std::string>>, std::string> out{std::nullopt};
  {
    // The archive keeps its extension: the unpacker chooses its reader by it.
    const auto dot = name.rfind('.');
    const fs::path archive = folder / ("archive" + (dot == std::string::npos ? std::string() : name.substr(dot)));
    util::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      out = std::unexpected("写入文件失败: " + lib::os_error_text(errno));
    } else if (const auto written = lib::write_all(fd.get(), a.data); written) {
      out = std::unexpected("写入文件失败: " + lib::os_error_text(written));
    } else if (::close(fd.release()) != 0) {
      // Closed by hand because a delayed write error may show only here; release() keeps the
      // UniqueFd from closing the same descriptor again.
      out = std::unexpected("写入文件失败: " + lib::os_error_text(errno));
    } else if (auto unpacked = extract_archive(archive, folder, name); unpacked) {
      std::set<std::string> digests;
      for (const fs::path& file : unpacked->files) {
        if (archive_extension(file) == "ofd") continue;
        if (auto digest = util::sha256_file_hex(file)) digests.insert(*digest);
      }
      out = std::move(digests);
    } else if (lib::names_write_failure(unpacked.error())) {
      out = std::unexpected("解压失败: " + unpacked.error());
    }
  }
  // `place` still holds the folder's lock here, and an error of the removal does not change the
  // answer.
  std::error_code ec;
  fs::remove_all(folder, ec);
  return out;
}

}  // namespace

std::expected<std::set<std::string>, std::string> saved_content_digests(
    const std::vector<email::MailAttachment>& attachments, const fs::path& unpack_place) {
  std::set<std::string> out;
  for (const auto& a : attachments) {
    // Typed by the name the save types it by.
    const std::string name = saving_name(a.filename, a.data);
    if (is_archive_name(name)) {
      auto entries = unpacked_digests(a, name, unpack_place);
      if (!entries) return std::unexpected(entries.error());
      if (*entries) {
        out.merge(**entries);
        continue;
      }
    }
    // Reached by plain attachments and by archives that gave no digests set; an archive that
    // unpacked to an empty set has already moved on and adds nothing.
    out.insert(util::sha256_hex(a.data));
  }
  return out;
}

}  // namespace kvr::attachment_downloader
