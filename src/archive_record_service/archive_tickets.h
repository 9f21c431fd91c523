// Archive tickets: the core `archive_tickets` row of every kept ticket file,
// its save (reuse the row that already stands for the file, or insert), its
// recognition outcome and its reads by record id.
#pragma once

#include "archive_record_service/mail_ticket_files.h"
#include "archive_record_service/ticket_copies.h"
#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"
#include "attachment_downloader/file_keeper.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_record_service {

struct ArchiveTicket {
  std::string ticket_record_id;
  std::string email_record_id;
  std::string ticket_name;
  std::string ticket_type;  // Chinese display label, e.g. "火车票"
  std::optional<std::int32_t> attachment_index;
  OptText attachment_type;
  OptText local_path;
  OptText cloud_path;
  std::string ocr_status;  // "pending", "success" or "failed"
  OptText ocr_error_message;
  OptText ocr_content;
  bool is_manually_edited = false;
  OptText deleted_at;
  OptText created_at;
};

struct ArchiveTicketWithEmail {
  ArchiveTicket ticket;
  OptText email_subject;
  OptText sender_name;
  OptText received_time;
};

// Finds the live row that stands for the file (by path, by file name within
// the mail, by name within the mail) and resets it for a new recognition, or
// inserts a new row; answers the row's ticket_record_id. A manually edited
// row is left as it is. Without a live row, a deleted ticket of the mail
// that stands for the file (ticket_of_mail_file) answers none and nothing is
// written: the user's delete holds; a file that cannot be told from one (its
// file unreadable) fails the save. `rules`: PathAndName for a file the user
// imports again, which brings its deleted ticket's file back as new.
// `type_told`: the type was read from the file itself (a download's offered
// name or text), and a row found by its file takes it (its row of the
// former type going, drop_row_of_former_type). The lookups and the write are one
// transaction, begun for writing, which also keeps `keys` on the row.
// `kept_type`, where given, is told the type the row has after the save (a
// row found by its file keeps its own: the one it was read as before, or
// that the user set).
StoreResult<std::optional<std::string>> save_archive_ticket(const std::string& email_record_id,
                                                            const std::string& ticket_name,
                                                            const std::string& ticket_type,
                                                            const std::string& local_path,
                                                            FileRules rules = FileRules::All, bool type_told = false,
                                                            const TicketFileKeys& keys = {},
                                                            std::string* kept_type = nullptr);
// Records a recognition outcome (absent values clear their columns).
StoreResult<void> update_archive_ticket_ocr(const std::string& ticket_record_id, const std::string& ocr_status,
                                            const OptText& ocr_content, const OptText& ocr_error_message);
// The live row of the ticket (none or one), in a frame of its own.
StoreResult<std::vector<ArchiveTicket>> fetch_archive_ticket_by_record_id(const std::string& ticket_record_id);

// ---- On the caller's connection and transaction -----------------------------

RowResult<std::vector<ArchiveTicket>> get_archive_ticket_by_record_id(Connection& conn,
                                                                      std::string_view ticket_record_id);
RowResult<std::optional<ArchiveTicket>> find_archive_ticket_by_local_path(Connection& conn,
                                                                          std::string_view local_path);
// A live row of the mail whose path is the bare name or ends in '/' or '\'
// and the name (ASCII case ignored); earliest first.
RowResult<std::optional<ArchiveTicket>> find_archive_ticket_by_attachment_file_name(Connection& conn,
                                                                                    std::string_view email_record_id,
                                                                                    std::string_view file_name);
RowResult<std::optional<ArchiveTicket>> find_archive_ticket_by_email_and_name(Connection& conn,
                                                                              std::string_view email_record_id,
                                                                              std::string_view ticket_name);
// Inserts under a fresh id (the record's own id is ignored); answers the id.
RowResult<std::string> insert_archive_ticket(Connection& conn, const ArchiveTicket& ticket);

RowResult<ArchiveTicket> map_archive_ticket_row(const util::sqlite::Statement& st);
RowResult<ArchiveTicketWithEmail> map_archive_ticket_with_email_row(const util::sqlite::Statement& st);

// The last component of a path ('\' and '/' both separate; trailing
// separators and "." ignored); none for a drive, a root or "..".
std::optional<std::string> path_file_name(std::string_view path);

// Whether the mail `email_record_id` has a live ticket of the file at
// `local_path` whose text was read (OCR status "success"); false on a failed
// read and without a database.
bool mail_ticket_read(const std::string& email_record_id, const std::string& local_path);

// Who keeps the file at `local_path`, as the live tickets that name it say:
// ThisMail when each belongs to the live mail (`server_id`, `email_uid`),
// OtherMail when one belongs to another mail (or to none), on a failed read
// and without a database, Nobody when no live ticket names it.
attachment_downloader::FileKeeper ticket_file_keeper(const std::string& local_path, const std::string& server_id,
                                                     const std::string& email_uid);

// camelCase keys, all fourteen, in table order.
nlohmann::ordered_json to_json(const ArchiveTicket& t);

}  // namespace kvr::archive_record_service
