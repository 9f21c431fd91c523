// The flat `attachments` folder and the generated names of saved
// attachments: <date>-<type label>-<mail id>-<sequence>[.<extension>].
#pragma once

#include "email/email_type.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::attachment_downloader {

// <data dir>/attachments, created with its parents when missing. Errors: the
// data directory's own text, or "创建附件目录失败: " + the system's text.
std::expected<std::filesystem::path, std::string> attachments_directory();

// The type label of a saved file: the category's label, except that hotel
// invoices holding a folio word become "酒店水单" and ride-hailing files
// "网约车发票" / "网约车行程单" by their invoice or itinerary words.
std::string attachment_type_label(email::EmailType type, std::string_view incoming_name);

// The eight-character date part: the mail's date as "%Y%m%d", or when the
// date text gives none, the mail id's first 8 characters or the id padded
// with "0" on the left. `reason` gets why no date was found.
std::string attachment_date_part(std::string_view mail_date, std::string_view mail_id, std::string* reason = nullptr);

// The date part of a mail without a usable date: the cleaned mail id's first
// 8 characters, or the id padded with "0" on the left to 8 characters.
std::string mail_id_date_part(std::string_view mail_id);

// "<date>-<label>-<cleaned mail id>-<sequence>[.<extension>]", shortened to
// the file system's limit on a character boundary (a short extension kept).
// The form of every saved attachment and downloaded file of a mail.
std::string compose_mail_file_name(std::string_view date, std::string_view label, std::string_view mail_id,
                                   std::uint64_t sequence, std::string_view extension);

// The name that `compose_mail_file_name` gives under `new_id` to the file
// it named `name` under `old_id` (the same date, label, sequence, any "-N"
// and extension; a date part taken from the id follows the id). None when
// `name` is not of that form or the new name would need shortening.
std::optional<std::string> mail_file_name_for_new_id(std::string_view name, std::string_view old_id,
                                                     std::string_view new_id);

// The sequence number of a file the mail of `mail_id` named by
// `compose_mail_file_name`, or none when `name` is not of that form. A
// mail's attachments take the numbers below its attachment count, the
// files its links gave the numbers from there on.
std::optional<std::uint64_t> mail_file_sequence(std::string_view name, std::string_view mail_id);

// A text made safe for one path component: '/', '\' become '_', NUL and
// other control characters are dropped. Mail ids and extensions come from
// outside (a caller's id, an attachment's name) and pass through this.
std::string clean_name_part(std::string_view text);

// The lower-cased text after the last '.' of the incoming name once its
// trailing spaces and dots are dropped, cleaned; empty for a name without a
// '.' (no extension is made up from the name itself).
std::string incoming_extension(std::string_view incoming_name);

// The name an attachment is saved and typed by: its own, unless its last
// component is empty or begins with a dot (".", "..", a hidden file, the
// private files' ".download-" form), which is no name to keep or type a file
// by; then "attachment" with the extension its first bytes show (pdf, ofd,
// xml, zip), or none.
std::string saving_name(std::string_view incoming_name, std::string_view bytes);
// The same for a file already written (a download) at `path`: its first
// bytes are read only when the name needs a type; an unreadable file is one
// whose bytes show none.
std::string saving_name_of_file(std::string_view incoming_name, const std::filesystem::path& path);

// The generated name (never fails). Logs the date reading at DEBUG and the
// result at INFO.
std::string generate_attachment_file_name(std::string_view mail_date, email::EmailType type, std::string_view mail_id,
                                          std::uint64_t sequence, std::string_view incoming_name);

}  // namespace kvr::attachment_downloader
