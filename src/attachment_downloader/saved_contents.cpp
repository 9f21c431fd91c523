#include "attachment_downloader/saved_contents.h"

#include "attachment_downloader/archive_extract.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"
#include "lib/file_io.h"
#include "util/crypto.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;
namespace {

// The digests of the files an archive unpacks to; none when it cannot be
// unpacked (or written to look at).
std::optional<std::set<std::string>> unpacked_digests(const email::MailAttachment& a, const std::string& name) {
  std::error_code ec;
  std::string scratch = (fs::temp_directory_path(ec) / "kvr-contents-XXXXXX").native();
  if (ec || ::mkdtemp(scratch.data()) == nullptr) return std::nullopt;
  const fs::path folder(scratch);
  std::optional<std::set<std::string>> out;
  {
    // The archive keeps its extension: the unpacker chooses its reader by it.
    const auto dot = name.rfind('.');
    const fs::path archive = folder / ("archive" + (dot == std::string::npos ? std::string() : name.substr(dot)));
    util::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0 && !lib::write_all(fd.get(), a.data)) {
      fd = util::UniqueFd();
      if (auto unpacked = extract_archive(archive, folder, name)) {
        out.emplace();
        for (const fs::path& file : unpacked->files) {
          if (archive_extension(file) == "ofd") continue;
          if (auto digest = util::sha256_file_hex(file)) out->insert(*digest);
        }
      }
    }
  }
  fs::remove_all(folder, ec);
  return out;
}

}  // namespace

std::set<std::string> saved_content_digests(const std::vector<email::MailAttachment>& attachments) {
  std::set<std::string> out;
  for (const auto& a : attachments) {
    // Typed by the name the save types it by.
    const std::string name = saving_name(a.filename, a.data);
    if (is_archive_name(name))
      if (auto entries = unpacked_digests(a, name)) {
        out.merge(*entries);
        continue;
      }
    out.insert(util::sha256_hex(a.data));
  }
  return out;
}

}  // namespace kvr::attachment_downloader
