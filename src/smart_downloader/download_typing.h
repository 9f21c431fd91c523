// The ticket kind of a file a mail gave, and the label a download's
// standard name takes. A file is typed by the rules an attachment of its
// offered name gets; where the name tells nothing, by its text
// (ticket_classifier::document_kind_in_text: a folio that prints its
// invoice's number and date is a folio, an invoice by its own title is an
// invoice whatever items it lists); the mail's kind only where neither
// tells. Only a folio changes a download's name: every other download keeps
// its mail's label, and an attachment keeps the name it was saved under.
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

// An attachment's kind where its own text tells it over its mail's: none
// where its name tells its kind (its saved name's rules hold) or its text
// tells nothing (its mail's kind holds). So an invoice attached to a mail
// whose subject reads as a folio's (「…电子发票及账单」) is an invoice.
std::optional<ticket_classifier::TicketFileKind> attachment_ticket_kind(std::string_view attachment_name,
                                                                        const std::filesystem::path& file,
                                                                        email::EmailType mail_type);

// The kind a PDF's text tells (ticket_classifier::document_kind_in_text) in a
// mail of `mail_type`: a folio, a ride itinerary, or an invoice of a folio
// mail (the stay's); none for an invoice of any other mail (its mail's kind
// names its invoices) or a text that tells nothing.
std::optional<ticket_classifier::TicketFileKind> text_ticket_kind(const std::filesystem::path& file,
                                                                  email::EmailType mail_type);

// The label of the download's standard name: "酒店水单" for a folio, else
// its mail's label.
std::string download_name_label(std::optional<ticket_classifier::TicketFileKind> kind, email::EmailType mail_type);

}  // namespace kvr::smart_downloader
