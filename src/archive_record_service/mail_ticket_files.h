// Whether a file of a mail is already one of that mail's tickets, live or
// deleted: the one reader for every place that would add a ticket to a mail
// that has tickets, so that an invoice is one ticket of its mail however
// often its file comes again (a page that renders it anew gives other bytes
// each time), and what the user deleted stays deleted.
//
// A ticket of the mail stands for the file when it names the file's path,
// a file of the same name (any letter case), a file of the same bytes, or,
// by content: both invoices by their own texts (ticket_classifier::
// document_kind_in_text; a folio or a ride itinerary never counts) of the
// same code and number, both reversals or neither, the amounts agreeing
// where both give one (a railway e-invoice's is its 票价); both air
// itineraries, in either form, of the same own number (with its code beside
// an 8-digit one), or both older ones printing no number of the same
// e-ticket number and flights, and the same total read on both; or both
// folios of the
// same folio number, hotel and dates.
// A ticket whose file gives no text or cannot be read is compared by the
// invoice its typed row holds. Rules are tried in that order, live tickets
// before deleted ones.
#pragma once

#include "archive_record_service/invoice_key.h"
#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_record_service {

// One ticket of a mail as the reader compares it.
struct MailTicketFile {
  std::string ticket_record_id;
  std::string ticket_name;
  std::string ticket_type;  // its display label ("酒店发票")
  std::optional<std::int32_t> attachment_index;
  std::string local_path;  // empty: the ticket has no file
  bool deleted = false;
  InvoiceKey typed;  // what its typed invoice or railway row holds
  // False for a file that is no stored ticket of the mail yet (queued
  // earlier in this run): it stands for a file by its path, bytes or
  // content, never by a name alone.
  bool known_by_name = true;
};

enum class FileTicket {
  New,        // no ticket of the mail stands for the file
  Live,       // a live ticket stands for it
  Deleted,    // a deleted ticket stands for it: nothing of it comes back
  Undecided,  // its text names an invoice, and a ticket of the same kind has
              // a file that cannot be read: neither new nor known
};

// What showed the ticket to stand for the file (Invoice: its content, the
// same invoice or the same folio).
enum class TicketFound { Path, Name, Bytes, Invoice };

struct TicketOfFile {
  FileTicket verdict = FileTicket::New;
  std::string ticket_record_id;  // Live, Deleted
  // Live, Deleted: the ticket's file; Undecided: the file that cannot be read.
  std::string local_path;
  TicketFound found = TicketFound::Path;  // Live, Deleted
};

enum class TicketsCompared { All, DeletedOnly };
// The rules that may show a ticket to stand for the file: all of them, or
// its path and name only (a file the user imports again is meant anew).
enum class FileRules { All, PathAndName };

// The mail's tickets (`which` of them), on the caller's connection.
RowResult<std::vector<MailTicketFile>> mail_ticket_files(Connection& conn, std::string_view email_record_id,
                                                         TicketsCompared which);

// The file at `path` judged against `tickets` (no database). With an empty
// path the file is a ticket without a file, known only by `ticket_name`
// among the tickets without an attachment index. `kind` is the type label
// the file's ticket would take (empty: unknown, any kind counts; the
// invoice kinds count as one, the folio and the itineraries each apart).
TicketOfFile judge_mail_file(const std::vector<MailTicketFile>& tickets, std::string_view path,
                             std::string_view ticket_name, std::string_view kind, FileRules rules = FileRules::All);

// The same on the caller's connection and transaction (a save's own check).
RowResult<TicketOfFile> ticket_of_mail_file(Connection& conn, std::string_view email_record_id,
                                            std::string_view path, std::string_view ticket_name,
                                            std::string_view kind, TicketsCompared which,
                                            FileRules rules = FileRules::All);

// Before a file becomes a new ticket of the mail: its tickets read in a
// frame of their own, the files compared after it (outside the store's
// lock). A live ticket of any mail that names the path answers Live: that
// ticket stands for the file. `queued` are the mail's files this run took
// up before this one, compared after its stored tickets. Errors are the
// database's.
StoreResult<TicketOfFile> ticket_of_new_mail_file(const std::string& email_record_id,
                                                  const std::filesystem::path& file, std::string_view kind,
                                                  const std::vector<MailTicketFile>& queued = {});

}  // namespace kvr::archive_record_service
