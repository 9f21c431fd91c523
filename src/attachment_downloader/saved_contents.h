// What saving a mail's attachments leaves in the attachments folder, by
// content: the means to tell whether files saved earlier are that mail's.
#pragma once

#include "email/mail_records.h"

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kvr::attachment_downloader {

// The SHA-256 (hex) of every file that save_attachment_and_extract would
// leave for `attachments`: an attachment's bytes, or for an archive the
// entries it unpacks to (OFD entries dropped, as the save drops them); an
// archive that cannot be unpacked stays as its own bytes, as the save leaves
// it. Names play no part, so files renamed later (type corrections, a
// changed mail id) still meet their content.
// Archives are unpacked in a private unpacking folder inside `unpack_place`
// (the attachments folder, so the start-of-run clean-up removes what a
// killed run left), removed before the answer. The error is the cause when
// that place could not be made or written: then nothing is known of the
// mail, which is no fault of the mail's.
std::expected<std::set<std::string>, std::string> saved_content_digests(
    const std::vector<email::MailAttachment>& attachments, const std::filesystem::path& unpack_place);

}  // namespace kvr::attachment_downloader
