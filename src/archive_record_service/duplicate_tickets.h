// The invoice number in a ticket's OCR text, the search for a stored
// railway ticket that duplicates a new one (the same number in its OCR text
// and at least 80 % of the text lines shared), and what every duplicate
// check does with the earlier ticket it meets (below).
#pragma once

#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_copies.h"
#include "ticket_classifier/document_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::archive_record_service {

// A labelled number (发票号码 forms first, then 发票代码, then 票号) of 8+ ASCII
// digits, else the leftmost isolated run of 8 to 20 decimal digits.
std::optional<std::string> extract_invoice_number(std::string_view text);

struct TicketDuplicateVerdict {
  bool is_duplicate = false;
  std::optional<std::string> existing_ticket_record_id;
};

// Jaccard index of the two texts' sets of trimmed non-empty lines (0 when
// either has none).
double line_set_similarity(std::string_view a, std::string_view b);

// The oldest qualifying live railway ticket other than `exclude`. Errors:
// "数据库未初始化", "根据发票号码查询票据失败: " + the database error.
StoreResult<TicketDuplicateVerdict> find_duplicate_ticket(std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude);

// The same search on the caller's connection and transaction (the error is
// the database error's text), so a caller can delete the older copy and save
// the new ticket in one transaction.
StoreResult<TicketDuplicateVerdict> find_duplicate_ticket_on(Connection& conn, std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude);

// ---- A document stored before the file in hand ------------------------------
//
// Deleting a run never takes anything stored before it: a duplicate check
// that meets the document of an earlier ticket (the railway check by
// number, a typed row found by its invoice number, a folio the user
// deleted) keeps the earlier ticket and records the new file as its copy in the copy table (ticket_copies.h),
// with that table's hand-over when a mail goes; the new ticket goes as a
// duplicate check's delete, never the user's. Where the new reading reads
// fields the earlier row lacks, the earlier row is filled from it, and the
// fill stays when the newer run goes.
//
// A file that is a stored ticket's copy may read as another kind than the
// ticket was given: the ticket's kind then came from a name (its file's or
// its mail's subject) or it was 其他票据, and it is read again from its file
// as the kind its text tells, as a first arrival of that file would be. A
// kind the user set by hand stays.

// The ticket when it stands for its document (live in a live mail, or
// deleted by the user). On the caller's connection and transaction.
RowResult<std::optional<CopiedTicket>> ticket_standing_for_document(Connection& conn, std::string_view ticket);

// The invoice a typed row holds, as a recogniser read it.
struct TypedInvoice {
  OptText number, code;
};

// The ticket `found_ticket` that a duplicate check found for `new_ticket`
// when it is a ticket of another mail (within one mail both go with it, and
// the mail's own judge tells its files apart), stands for its document, and
// is not told apart from it by their own keys (both kept, and different).
// `by_row`: found by a typed row's invoice alone, which must then be one a
// key names (a 20-digit number, or an 8-digit one with its code) and the
// own key of one of the two tickets must name it: a recogniser's reading
// alone never makes two files one document. None: the check found no
// earlier document. On the caller's connection and transaction.
RowResult<std::optional<CopiedTicket>> earlier_ticket_of_document(Connection& conn, std::string_view found_ticket,
                                                                  std::string_view new_ticket,
                                                                  const std::optional<TypedInvoice>& by_row);

// The new ticket's file is the earlier ticket's copy: recorded as its mail's
// copy of it where their mails differ (the copies the new ticket stood for
// are the earlier one's now); the new ticket goes by the ticket cascade, as
// a duplicate check's delete. On the caller's connection and transaction.
RowResult<void> keep_earlier_ticket(Connection& conn, std::string_view new_ticket, const CopiedTicket& earlier);

// Fills each of `columns` that the row `id_column` = `id` of `table` lacks
// (NULL or blank) with the value given, where one is given. Table and column
// names are the caller's constants, never outside values.
RowResult<void> fill_missing_columns(Connection& conn, std::string_view table, std::string_view id_column,
                                     std::string_view id,
                                     const std::vector<std::pair<std::string_view, OptText>>& columns);

// The folio ticket the user deleted that a folio just read stands for: the
// same folio number, hotel, dates (as the folio save writes them) and total;
// none while a live folio of a live mail holds them too (that one is the
// folio unification's), or where the folio reads no number. A folio that
// differs in its money is another (a corrected folio).
struct FolioFields {
  OptText folio_number, hotel_name, check_in_date, check_out_date, total_amount;
};
RowResult<std::optional<CopiedTicket>> folio_the_user_deleted(Connection& conn, const FolioFields& folio,
                                                              std::string_view new_ticket);

// The kind to read the copied ticket again as: `file_kind` (the kind the
// file in hand takes) where the file's text tells a kind (`text_kind`, as
// ticket_classifier::document_kind_in_text reads it) that `file_kind` is of
// and the ticket's kind is not (or it is 其他票据), the ticket is live and
// the user did not set it by hand. None: the ticket keeps its kind.
std::optional<std::string> kind_to_read_copied_ticket_as(const CopiedTicket& ticket, std::string_view file_kind,
                                                         ticket_classifier::DocumentKind text_kind);

}  // namespace kvr::archive_record_service
