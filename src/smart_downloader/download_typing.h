// The ticket kind of a file a mail's link gave, and the label its standard
// name takes. A download is typed by the rules an attachment of its offered
// name gets; where the name tells nothing, by its text
// (ticket_classifier::document_kind_in_text: a folio that prints its
// invoice's number and date is a folio); the mail's kind only where neither
// tells. Only a folio changes the name: every other download keeps
// its mail's label.
#pragma once

#include "email/email_type.h"
#include "ticket_classifier/file_kind.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::smart_downloader {

// The kind the offered name or the file's text tells (none: the mail's kind
// applies). `offered_name` may be empty (a file saved by an earlier run,
// known by its text only); the file is read only when the name tells nothing.
std::optional<ticket_classifier::TicketFileKind> download_ticket_kind(std::string_view offered_name,
                                                                      const std::filesystem::path& file,
                                                                      email::EmailType mail_type);

// The label of the download's standard name: "酒店水单" for a folio, else
// its mail's label.
std::string download_name_label(std::optional<ticket_classifier::TicketFileKind> kind, email::EmailType mail_type);

}  // namespace kvr::smart_downloader
