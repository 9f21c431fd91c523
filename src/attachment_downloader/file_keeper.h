// Who keeps a file lying at one of a mail's generated names, as the live
// tickets that name it say: it decides whether a new file of the mail may
// take that file's place (see claim_mail_file_path).
#pragma once

#include <filesystem>
#include <functional>

namespace kvr::attachment_downloader {

enum class FileKeeper {
  Nobody,     // no live ticket names the file
  ThisMail,   // live tickets name it, each of them the mail's own
  OtherMail,  // a ticket of another mail names it, or that could not be read
};

// Empty: nobody can tell, which counts as OtherMail for every file.
using FileKeeperOf = std::function<FileKeeper(const std::filesystem::path&)>;

}  // namespace kvr::attachment_downloader
