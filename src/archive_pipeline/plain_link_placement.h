// Where a plainly downloaded link file goes: moved from its day folder into
// the attachments directory as <date>-<type label>-<uid>-<index>[.<ext>].
// A name the run wrote, or a file there that is not the mail's own, is never
// deleted or replaced (the file takes a free suffixed name instead, and a
// file there of the same bytes is taken as saved, see place_mail_file);
// after a failed move the file's real path is the answer, so the queued path
// always names a file. The placed file joins `written`.
#pragma once

#include "attachment_downloader/attachment_saving.h"
#include "email/email_type.h"
#include "link_downloader/plain_download.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kvr::archive_pipeline {

std::filesystem::path place_plain_download(const std::filesystem::path& attachments_dir,
                                           const link_downloader::PlainDownloadResult& r, const std::string& mail_date,
                                           const std::string& uid, email::EmailType type, std::uint64_t file_index,
                                           attachment_downloader::FilesWritten& written,
                                           const attachment_downloader::FileKeeperOf& same_mail);

}  // namespace kvr::archive_pipeline
