/*
 * Settles a ticket kind from the name first and from the PDF's extracted text second. An empty
 * optional means "undecided" throughout, so unreadable files and unhelpful names end in the same
 * answer. Both public entry points share one name test and differ in what a hit means: for a
 * download it is the result, for an attachment it is the reason to return none.
 */
#include "smart_downloader/download_typing.h"

#include "attachment_downloader/attachment_naming.h"
#include "lib/file_io.h"
#include "pdf_extractor/pdf_text.h"
#include "ticket_classifier/document_text.h"

namespace kvr::smart_downloader {
namespace {

namespace fs = std::filesystem;
using ticket_classifier::TicketFileKind;

std::optional<TicketFileKind> kind_by_name(std::string_view name, email::EmailType mail_type) {
  if (name.empty()) return std::nullopt;
  // A ride-hailing name that this rule can't place falls through to the general filename rule
  // below.
  if (mail_type == email::EmailType::RideHailing)
    if (auto k = ticket_classifier::classify_invoice_or_itinerary_name(name)) return k;
  if (mail_type == email::EmailType::HotelInvoice &&
      attachment_downloader::attachment_type_label(mail_type, name) == "酒店水单")
    return ticket_classifier::kHotelFolioKind;
  const TicketFileKind k = ticket_classifier::classify_ticket_type_by_filename(name);
  // The comparison is by order: this value and every kind above it count as no answer, so a new
  // kind's position in the enum matters here.
  if (k >= ticket_classifier::kUnrecognisedKind) return std::nullopt;
  return k;
}

std::optional<std::string> pdf_text_of(const fs::path& file) {
  // A file that can't be read gives none, just like a PDF without text; no error reaches the
  // caller.
  const auto bytes = lib::read_whole_file(file.string());
  if (!bytes) return std::nullopt;
  auto text = pdf_extractor::pdf_plain_text(*bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<TicketFileKind> download_ticket_kind(std::string_view offered_name, const fs::path& file,
                                                   email::EmailType mail_type) {
  if (auto k = kind_by_name(offered_name, mail_type)) return k;
  return text_ticket_kind(file, mail_type);
}

std::optional<TicketFileKind> attachment_ticket_kind(std::string_view attachment_name, const fs::path& file,
                                                     email::EmailType mail_type) {
  // Only the presence of a kind counts here; its value is dropped.
  if (kind_by_name(attachment_name, mail_type)) return std::nullopt;
  return text_ticket_kind(file, mail_type);
}

std::optional<TicketFileKind> text_ticket_kind(const fs::path& file, email::EmailType mail_type) {
  const auto text = pdf_text_of(file);
  if (!text) return std::nullopt;
  using ticket_classifier::DocumentKind;
  // Unknown breaks out to the final return, which also covers a value outside the listed cases.
  switch (ticket_classifier::document_kind_in_text(*text)) {
    case DocumentKind::Invoice:
      // An invoice of a folio mail is the stay's invoice; any other mail's
      // kind names its invoices.
      if (mail_type == email::EmailType::HotelFolio) return ticket_classifier::kHotelInvoiceKind;
      return std::nullopt;
    case DocumentKind::Folio: return ticket_classifier::kHotelFolioKind;
    case DocumentKind::RideItinerary: return ticket_classifier::kRideHailingItineraryKind;
    case DocumentKind::Unknown: break;
  }
  return std::nullopt;
}

std::string download_name_label(std::optional<TicketFileKind> kind, email::EmailType mail_type) {
  if (kind == ticket_classifier::kHotelFolioKind) return "酒店水单";
  return std::string(email::email_type_chinese(mail_type));
}

}  // namespace kvr::smart_downloader
