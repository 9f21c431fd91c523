#include "archive_record_service/mail_ticket_files.h"

#include "archive_record_service/archive_tickets.h"
#include "db/rows.h"
#include "lib/file_io.h"
#include "pdf_extractor/pdf_text.h"
#include "ticket_classifier/document_text.h"
#include "util/text.h"
#include "util/utf8.h"

#include <filesystem>

namespace kvr::archive_record_service {
namespace {

namespace fs = std::filesystem;

// Every ticket of the mail with its typed row's invoice (each typed table
// holds at most one row per ticket, live or deleted), led by the mail's
// index; the second form reads the deleted ones only, as the save's check
// does on every new ticket.
constexpr std::string_view kTicketsSelect =
    "SELECT t.ticket_record_id, t.ticket_name, t.ticket_type, t.attachment_index, t.local_path, "
    "t.deleted_at IS NOT NULL, COALESCE(h.invoice_code, r.invoice_code, d.invoice_code, tr.invoice_code), "
    "COALESCE(h.invoice_number, r.invoice_number, d.invoice_number, tr.invoice_number), "
    "COALESCE(h.total_amount, r.total_amount, d.total_amount, tr.total_amount) FROM archive_tickets t "
    "LEFT JOIN hotel_invoices h ON h.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN ride_hailing_invoices r ON r.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN dining_invoices d ON d.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN train_tickets tr ON tr.ticket_record_id = t.ticket_record_id WHERE t.email_record_id = ?1";

// No ORDER BY: the mail's index gives its tickets in rowid order, the order
// they were saved in, with no sort per save.
const std::string& tickets_sql(TicketsCompared which) {
  static const std::string all(kTicketsSelect);
  static const std::string deleted = std::string(kTicketsSelect) + " AND +t.deleted_at IS NOT NULL";
  return which == TicketsCompared::All ? all : deleted;
}

// A file's bytes, or none when it cannot be opened.
std::optional<std::string> file_bytes(const std::string& path) {
  auto bytes = lib::read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// What a file's own text says it is, for the comparison by content: its
// invoice where it is an invoice by its text, its air itinerary's key where
// it is an air itinerary (either form), its folio key where it is a folio.
// `kind` is the file's type label: a folio or a ride itinerary by its type
// never counts as an invoice.
struct Document {
  bool text = false;  // the file gives text
  std::optional<InvoiceKey> invoice;
  bool air = false;  // `invoice` is an air itinerary's key
  std::optional<FolioKey> folio;
};

bool never_an_invoice(std::string_view kind) { return kind == "酒店水单" || kind == "网约车行程单"; }

Document document_of_pdf(const std::string& bytes, std::string_view kind) {
  Document d;
  auto text = pdf_extractor::pdf_plain_text(bytes);
  if (!text || util::text::trim(*text).empty()) return d;
  d.text = true;
  if (!never_an_invoice(kind) && ticket_classifier::is_air_itinerary_text(*text)) {
    if (auto key = air_itinerary_key_in_text(*text); has_invoice_number(key)) {
      d.invoice = std::move(key);
      d.air = true;
    }
    return d;
  }
  using ticket_classifier::DocumentKind;
  const DocumentKind read = ticket_classifier::document_kind_in_text(*text);
  if (read == DocumentKind::Invoice && !never_an_invoice(kind))
    d.invoice = invoice_key_in_text(*text);
  else if (read == DocumentKind::Folio || kind == "酒店水单")
    d.folio = folio_key_in_text(*text);
  return d;
}

std::string lower_file_name(std::string_view path) {
  auto name = path_file_name(path);
  return name ? util::text::to_lower(*name) : std::string();
}

// Whether tickets of the type label carry an invoice's number: every kind
// but the folio and the itineraries. A ticket's type may be corrected once
// its text is read, so any two invoice kinds count as one kind here.
bool bears_invoice(std::string_view label) {
  return label != "酒店水单" && label != "网约车行程单" && label != "飞机行程单";
}

// One ticket's file as read for one judgement: read at most once.
struct StoredFile {
  bool read = false;
  std::optional<std::string> bytes;
  std::optional<Document> document;
};

TicketOfFile verdict_of(const MailTicketFile& t, TicketFound found) {
  return {t.deleted ? FileTicket::Deleted : FileTicket::Live, t.ticket_record_id, t.local_path, found};
}

}  // namespace

RowResult<std::vector<MailTicketFile>> mail_ticket_files(Connection& conn, std::string_view email_record_id,
                                                         TicketsCompared which) {
  return db::all_mapped_rows(
      conn, tickets_sql(which),
      [](const util::sqlite::Statement& st) -> RowResult<MailTicketFile> {
        MailTicketFile t;
        t.ticket_record_id = st.column_text_or_empty(0);
        t.ticket_name = st.column_text_or_empty(1);
        t.ticket_type = st.column_text_or_empty(2);
        if (auto i = st.column_int64(3)) t.attachment_index = static_cast<std::int32_t>(*i);
        t.local_path = st.column_text_or_empty(4);
        t.deleted = st.column_int64(5).value_or(0) != 0;
        t.typed = {st.column_text(6), st.column_text(7), st.column_text(8)};
        return t;
      },
      email_record_id);
}

TicketOfFile judge_mail_file(const std::vector<MailTicketFile>& tickets, std::string_view path,
                             std::string_view ticket_name, std::string_view kind, FileRules rules) {
  // Live tickets first: a live ticket keeps its file before a deleted one
  // could claim it.
  std::vector<const MailTicketFile*> order;
  for (bool deleted : {false, true})
    for (const auto& t : tickets)
      if (t.deleted == deleted) order.push_back(&t);
  if (order.empty()) return {};
  if (path.empty()) {
    for (const auto* t : order)
      if (!t->attachment_index && t->ticket_name == ticket_name) return verdict_of(*t, TicketFound::Name);
    return {};
  }
  for (const auto* t : order)
    if (t->local_path == path) return verdict_of(*t, TicketFound::Path);
  const std::string name = lower_file_name(path);
  if (!name.empty())
    for (const auto* t : order)
      if (t->known_by_name && !t->local_path.empty() && lower_file_name(t->local_path) == name)
        return verdict_of(*t, TicketFound::Name);
  if (rules == FileRules::PathAndName) return {};

  const auto own = file_bytes(std::string(path));
  if (!own) return {};  // nothing to compare: the file's own read fails later with its cause
  std::vector<StoredFile> stored(order.size());
  auto read = [&](std::size_t i) -> StoredFile& {
    StoredFile& f = stored[i];
    if (!f.read) {
      f.read = true;
      if (!order[i]->local_path.empty()) f.bytes = file_bytes(order[i]->local_path);
    }
    return f;
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i]->local_path.empty()) continue;
    std::error_code ec;
    const auto size = fs::file_size(fs::path(order[i]->local_path), ec);
    if (ec || size != own->size()) continue;
    if (const auto& f = read(i); f.bytes && *f.bytes == *own) return verdict_of(*order[i], TicketFound::Bytes);
  }
  // Beyond its bytes a file is known by its content only where it is an
  // invoice or a folio by its own text; anything else by its bytes alone.
  const Document doc = document_of_pdf(*own, kind);
  if (!doc.invoice && !(doc.folio && doc.folio->folio_number)) return {};
  std::optional<std::string> unreadable;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const MailTicketFile& t = *order[i];
    if (t.local_path.empty()) continue;
    StoredFile& f = read(i);
    if (f.bytes && !f.document) f.document = document_of_pdf(*f.bytes, t.ticket_type);
    const bool gives_text = f.document && f.document->text;
    if (doc.folio) {
      if (gives_text && f.document->folio && same_folio(*doc.folio, *f.document->folio))
        return verdict_of(t, TicketFound::Invoice);
      continue;
    }
    // Invoices by their own texts; by the typed row only where the ticket's
    // file gives no text (a scan read by the recogniser) or cannot be read.
    // An air itinerary is compared with air itineraries only.
    const auto same = [&](const InvoiceKey& other, bool other_air) {
      if (doc.air != other_air) return false;
      return doc.air ? same_air_itinerary(*doc.invoice, other) : same_invoice(*doc.invoice, other);
    };
    if (gives_text ? f.document->invoice && same(*f.document->invoice, f.document->air)
                   : !never_an_invoice(t.ticket_type) && same(t.typed, false))
      return verdict_of(t, TicketFound::Invoice);
    const bool same_kind = kind.empty() || t.ticket_type == kind || (bears_invoice(kind) && bears_invoice(t.ticket_type));
    if (!f.bytes && !has_invoice_number(t.typed) && same_kind && !unreadable) unreadable = t.local_path;
  }
  if (unreadable) return {FileTicket::Undecided, "", *unreadable, TicketFound::Invoice};
  return {};
}

RowResult<TicketOfFile> ticket_of_mail_file(Connection& conn, std::string_view email_record_id,
                                            std::string_view path, std::string_view ticket_name,
                                            std::string_view kind, TicketsCompared which, FileRules rules) {
  auto tickets = mail_ticket_files(conn, email_record_id, which);
  if (!tickets) return std::unexpected(tickets.error());
  return judge_mail_file(*tickets, path, ticket_name, kind, rules);
}

StoreResult<TicketOfFile> ticket_of_new_mail_file(const std::string& email_record_id, const fs::path& file,
                                                  std::string_view kind, const std::vector<MailTicketFile>& queued) {
  const std::string path = util::utf8::to_valid(file.native());
  struct Read {
    std::optional<std::string> live_elsewhere;  // a live ticket of any mail that names the path
    std::vector<MailTicketFile> tickets;
  };
  auto read = run_store_operation("查询票据记录失败: ", [&](Connection& conn) -> RowResult<Read> {
    Read r;
    auto live = conn.query_text(
        "SELECT ticket_record_id FROM archive_tickets WHERE local_path = ?1 AND +deleted_at IS NULL LIMIT 1", path);
    if (!live) return std::unexpected(live.error());
    if (*live) {
      r.live_elsewhere = std::move(*live);
      return r;
    }
    auto tickets = mail_ticket_files(conn, email_record_id, TicketsCompared::All);
    if (!tickets) return std::unexpected(tickets.error());
    r.tickets = std::move(*tickets);
    return r;
  });
  if (!read) return std::unexpected(read.error());
  if (read->live_elsewhere) return TicketOfFile{FileTicket::Live, *read->live_elsewhere, path, TicketFound::Path};
  read->tickets.insert(read->tickets.end(), queued.begin(), queued.end());
  return judge_mail_file(read->tickets, path, "", kind);
}

}  // namespace kvr::archive_record_service
