// A document re-sent in another mail: a file of one mail that is the same
// document as a ticket of another mail is recorded as that mail's copy of
// the ticket, not as a second ticket, so its money counts once.
//
// The same document means the same bytes (the digest each ticket keeps of
// its file), or the document's own key read from its text: an invoice by
// its 20-digit number, or by its code and 8-digit number, with its total
// read (a red reversal never the invoice it reverses; a reissue by its own
// number, never the one it replaces); an air itinerary by its own number,
// or an older one by its e-ticket number and flights, with its total; a
// ride itinerary by its text where the program stores rides or money from
// it. Both are looked up by their index, never by reading stored files, and
// never by a file's name, path, seller, date or amount alone. Tickets saved
// before keys were kept get theirs beside the program at its start (the
// digest from their file, the key from their stored rows, else from their
// file's own text), and a run's copy check waits for that, so none is
// missed for want of it.
// A file of the same bytes is the ticket's copy whatever kind either name
// gave, folios included; folios of other bytes are left to the folio
// unification, which records each folio it removes as a repeat of another
// mail's folio as that mail's copy of the kept folio's ticket
// (`record_folio_duplicate`); the removed folio keeps its own ticket and
// row, deleted. A ticket stands for its document while it is live in a live
// mail, and once the user deleted it, wherever its mail is: the copy is
// then taken as deleted too (what the user deleted stays deleted). One that
// went with its mail or was removed by a duplicate check does not (tickets
// deleted before deletes were told apart: while their mail stays, folios
// never, as before). When a mail
// goes, each of its tickets with a copy in a mail that stays passes to that
// mail (`hand_tickets_to_their_copies`): the copy is the live ticket from
// then on, with the rows and links it had; a removed repeat of a folio is
// the live folio again, in the kept folio's stays.
#pragma once

#include "archive_record_service/invoice_key.h"
#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_record_service {

// What a ticket keeps of its file for the look-up.
struct TicketFileKeys {
  std::optional<std::string> file_digest;   // SHA-256 of the bytes, lower-case hex
  std::optional<std::string> document_key;  // none: the text gives no key
};

// The documents a key is composed for from what they print.
enum class KeyedDocument { Invoice, AirItinerary };

// The key of a document of `kind` from its own number, code and total (and
// an older air itinerary's e-ticket number), where all it needs are read:
// an invoice "invoice:" with the number (a 20-digit one alone, an 8-digit
// one after its code), the total and the reversal mark; an air itinerary
// "air:" with its own number of 8 digits or more (the code before an
// 8-digit one) and its total, or, printing no number, "air-ticket:" with its
// e-ticket number, its flights ("MU5331/04-08,MU5337/04-10") and its total
// (met by older itineraries only). None otherwise.
std::optional<std::string> document_key_of(KeyedDocument kind, const InvoiceKey& key);

// The document's own key in its text (no database): an air itinerary's by
// air_itinerary_key_in_text; an invoice's by invoice_key_in_text (the
// railway e-invoice's total is its 票价); "itinerary:" with the digest of
// the text without its white space for a ride itinerary whose reading gives
// what the program stores of its rides or money
// (pdf_extractor::itinerary_stores_rides_or_money, on its pages as its path
// reads them), none for any other itinerary. `kind` is the type label the file's ticket would take: a
// folio, or an itinerary that quotes an invoice, never gives an invoice key.
std::optional<std::string> document_key_in_text(std::string_view text, std::string_view kind);

// The keys of the file at `path` (its bytes and, for a PDF that gives text,
// its document key); both empty when it cannot be read, no digest when it
// is empty.
TicketFileKeys ticket_file_keys(const std::filesystem::path& path, std::string_view kind);

// Whether archive ticket `t` of mail `e` (the aliases of a statement that
// joins them) stands for its document, as the comment above says.
#define KVR_TICKET_STANDS_FOR_ITS_DOCUMENT                                                  \
  "((t.deleted_at IS NULL AND e.deleted_at IS NULL) OR t.deleted_by = 'user' OR "         \
  "(t.deleted_by = 'unknown' AND e.deleted_at IS NULL AND t.ticket_type <> '酒店水单'))"

// The ticket of another mail that a file stands for as a copy.
struct CopiedTicket {
  std::string ticket_record_id;
  std::string email_record_id;
  std::string local_path;  // the ticket's file
  bool deleted = false;
  std::string ticket_type;  // its display label
  bool manually_edited = false;
  bool same_bytes = false;  // found by its file's digest (else by its key)
};

// A statement's head reading CopiedTicket's columns of archive ticket `t`
// joined with its mail `e`, and the reading of its row.
#define KVR_COPIED_TICKET_SELECT                                                                        \
  "SELECT t.ticket_record_id, t.email_record_id, t.local_path, t.deleted_at IS NOT NULL, t.ticket_type, " \
  "IFNULL(t.is_manually_edited, 0) FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = "  \
  "t.email_record_id "
CopiedTicket copied_ticket_of_row(const util::sqlite::Statement& st, bool same_bytes);

// Before the file at `local_path` of mail `email_record_id` becomes a ticket:
// when no ticket of the mail (live or deleted) names the path or a file of
// that name, and no live ticket of any mail names the path, the ticket of
// another mail that stands for its document with the same digest (of any
// kind), else the same document key (folios never; live before deleted,
// the earliest first), is recorded as the mail's copy of it (`ticket_name`
// is the file's) and answered. None: the
// file is to be a ticket of its own. One frame; errors are the
// database's.
StoreResult<std::optional<CopiedTicket>> record_copy_of_another_mails_ticket(const std::string& email_record_id,
                                                                             const std::string& local_path,
                                                                             const std::string& ticket_name,
                                                                             std::string_view kind,
                                                                             const TicketFileKeys& keys);

// Writes the keys onto the ticket (on the caller's connection); absent keys
// leave their column.
RowResult<void> keep_ticket_file_keys(Connection& conn, std::string_view ticket_record_id,
                                      const TicketFileKeys& keys);

// The folio unification removed folio `removed_folio_id` as a repeat of
// `kept_folio_id`: where the two are of different mails, the removed one's
// file is recorded as its mail's copy of the kept folio's ticket, and the
// repeats the removed folio stood for are the kept one's. Written only
// here, so a folio the user deleted is never taken for a removed repeat.
// On the caller's connection and transaction.
RowResult<void> record_folio_duplicate(Connection& conn, std::string_view removed_folio_id,
                                       std::string_view kept_folio_id);

// Before the mails `email_record_ids` go: each of their tickets, live or
// deleted, that a live mail outside them holds a copy of passes to the
// earliest such copy's mail whose file opens, taking the copy's file and
// name, and the copy record goes; the log names each copy whose file does
// not open, and with none left the ticket goes with its mail. A live folio
// ticket passes instead to its earliest repeat of such a mail that the
// unification removed and whose file opens: that folio and its ticket are
// live again, in the stays that held the one going (their invoices kept),
// and stand for its other repeats; a deleted folio brings none back.
// Answers how many tickets passed. On the caller's connection and
// transaction.
RowResult<std::uint64_t> hand_tickets_to_their_copies(Connection& conn,
                                                      const std::vector<std::string>& email_record_ids);

// Whether a ticket saved before keys were kept still lacks its file's
// digest or the invoice key its typed row gives.
StoreResult<bool> tickets_lacking_file_keys();
// The same, loosely and without reading typed rows (a ticket that bears an
// invoice and has no key counts): what the program's start asks.
StoreResult<bool> tickets_may_lack_file_keys();

// One batch of the fill: the last rowid looked at, and how many of its files
// could not be read or were empty (left for the next start).
struct FilledBatch {
  std::int64_t last_rowid = 0;
  std::size_t files_left = 0;
};

// Fills the keys of up to `batch` tickets saved before keys were kept, after
// the ticket row `after` (a rowid; 0 first): the rows and their typed rows
// read on a connection of the fill's own (the store's lock is not taken for
// them), the files read outside any frame, the digests and keys written in
// one short frame holding the write lock, each only
// where the ticket has none yet (a digest only while the ticket still names
// the file read). An invoice's key comes from what is stored through the
// composer its text's reading uses, never from opening the file again: the
// 价税合计 of its stored reading, else the typed total of a hotel or ride
// invoice (a dining row's may be the pre-tax 合计金额, and is never taken). None when no
// ticket is left after `after`. A file that cannot be read or is empty
// keeps no digest (tried again at the next start).
StoreResult<std::optional<FilledBatch>> fill_ticket_file_digests_after(std::int64_t after, std::size_t batch);

// Every older ticket's keys, batch by batch as above, with what several
// batches found written together (every 5,000 tickets or every two
// seconds, whichever comes first): the store's lock is held only for those short
// writes, so a command in progress delays the fill once a write and a
// command waits at most one write. The log tells the files left for the
// next start; a kill loses only what was not written yet, found again then.
void fill_missing_ticket_file_digests();

// Whether an older ticket still lacks the key its stored rows give (a
// railway ticket's, an air itinerary's, or a key of the older air form) or
// the key its file's own text gives where the rows cannot give it.
StoreResult<bool> tickets_lacking_document_keys();

// The keys of older tickets beside the digests, after them: first from
// stored rows (a railway e-invoice's 20-digit number and 票价; an older air
// itinerary's e-ticket number, its flight with its day, and its total; keys
// of the older air form rewritten so), then, with a progress line of its
// own, from the file's own text (never a stored reading) for the tickets
// whose rows cannot give the key: ride itineraries with rides or money
// stored, air itineraries and railway tickets left without it (a row's
// number may be a recogniser's, not the document's own), invoices whose
// stored reading lacks their total. Each key is the one the same file
// gets on arrival; a text that gives none is marked so and not read again,
// a file that cannot be read is left for the next start.
void fill_missing_document_keys();
void fill_keys_from_ticket_texts();

// How far the fill running now has come: tickets looked at of those it
// found lacking keys when it began (none while it is counting them).
struct TicketFileFill {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
};

// The line of a run waiting for the fill: "等待早先票据文件的摘要补全…",
// then " 31,200/100,018" once the total is known.
std::string ticket_file_fill_wait_line(const TicketFileFill& fill);

// The fill handed to `spawn` (a worker of the program's start), marked under
// way from now until it has run (or is dropped unrun), so that a copy check
// started meanwhile waits for it; it fills only where a ticket lacks keys.
void start_filling_missing_ticket_file_digests(const std::function<void(std::function<void()>)>& spawn);

// Returns once no fill is under way; where one is, `on_wait` is told its
// line (ticket_file_fill_wait_line) at once and again every `tell_every`.
void wait_for_ticket_file_digest_fill(const std::function<void(const std::string&)>& on_wait,
                                      std::chrono::milliseconds tell_every = std::chrono::seconds(5));

}  // namespace kvr::archive_record_service
