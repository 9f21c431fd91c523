// Archived e-mails: one live `archive_emails` row per (server_id, email_uid);
// saving a mail again refreshes that row and moves it to the saving run.
#pragma once

#include "archive_record_service/row_fields.h"
#include "archive_record_service/store_operation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::archive_record_service {

struct ArchiveEmail {
  OptText email_record_id;
  std::string detail_id;
  std::string server_id;
  std::string email_uid;
  OptText email_subject;
  OptText sender_name;
  OptText sender_address;
  OptText received_time;
  OptText ticket_type;
  std::int32_t attachment_count = 0;
  std::int32_t downloaded_attachment_count = 0;
  OptText scan_time;      // local time of the last save
  OptText classify_time;  // NULL after every save
  OptText source;         // "email"
  OptText deleted_at;
  OptText created_at;
  // Every part of the mail is saved and stored, nothing to fetch again: a
  // run that skips archived mails leaves it out. A saved mail that yields no
  // ticket (no ticket type) is complete at once; a ticket mail's row keeps
  // its mark until the run that took up its files writes the outcome.
  bool is_complete = false;
};

struct SavedEmail {
  std::string email_record_id;
  bool is_new = false;
};

// Inserts the mail, or refreshes the live row of the same server and uid.
StoreResult<SavedEmail> upsert_archive_email(std::string detail_id, std::string server_id, std::string email_uid,
                                             std::string email_subject, OptText sender_name, std::string sender_address,
                                             std::string received_time, OptText ticket_type,
                                             std::int32_t attachment_count);

// Writes the completeness of each mail (record id, complete) in one
// transaction.
StoreResult<void> mark_archive_emails_complete(const std::vector<std::pair<std::string, bool>>& marks);
// A mail's completeness as a run leaves it: an incomplete mail that waits
// only for links whose next try is not due keeps when the first of them is
// (milliseconds since the epoch); a skip run before then leaves it out.
struct MailCompleteness {
  std::string email_record_id;
  bool complete = false;
  std::optional<std::int64_t> links_retry_at;
};
StoreResult<void> mark_archive_emails_completeness(const std::vector<MailCompleteness>& marks);

// A live mail row of a server, as the recognition of mails archived under
// an earlier id reads it.
struct StoredMailIdentity {
  std::string email_record_id;
  std::string email_uid;
  OptText received_time;
  OptText email_subject;
  OptText sender_address;
  OptText content_digest;  // email::mail_content_digest of the mail, where it was kept
};
// The live rows of the server, oldest first.
StoreResult<std::vector<StoredMailIdentity>> live_archive_emails_of_server(const std::string& server_id);
// Keeps the digest of the mail's content with its row.
StoreResult<void> set_archive_email_content_digest(const std::string& email_record_id, const std::string& digest);
// The paths of the tickets of the mail row, live or deleted (those with a path).
StoreResult<std::vector<std::string>> ticket_paths_of_email(const std::string& email_record_id);
// The path a ticket file of a mail takes when the mail's id changes; none:
// it keeps its path.
using RenamedTicketFile = std::function<std::optional<std::string>(const std::string& path)>;

// Gives the live row `email_record_id`, still under `old_uid`, the id
// `new_uid` (its tickets and everything else stay). Each ticket file of the
// row (a live or a deleted ticket's) that `renamed` names anew moves there
// with its ticket, so the mail saved again under its new id meets its own
// files and the deleted ticket that stands for one: the new name is
// made as a second link of the file, the rows of the mail naming it change
// in the same transaction (`lib::rewrite_mail_file_path`), and the old
// name goes only once that has committed; a name
// already taken by another file leaves that ticket where it is. False when
// the row has changed meanwhile or another live row of its server holds
// `new_uid`.
StoreResult<bool> adopt_archive_email_uid(const std::string& email_record_id, const std::string& old_uid,
                                          const std::string& new_uid, const RenamedTicketFile& renamed = {});

// Gives the file `from` of the mail row `email_record_id` the name `to`,
// with every row of the mail naming it (`lib::rewrite_mail_file_path`): the
// new name is made as a second link, the rows change, and the old name goes
// once that has committed, so no row is ever left naming a name that does
// not open. False, with nothing changed, when `to` is already taken; on an
// error (the disk's or the database's) the file keeps its old name.
StoreResult<bool> rename_mail_file(const std::string& email_record_id, const std::string& from,
                                   const std::string& to);

// Body of upsert_archive_email.
RowResult<SavedEmail> save_archive_email_row(Connection& conn, const ArchiveEmail& email);
// Reads a row of `archive_emails` by column name.
RowResult<ArchiveEmail> map_archive_email_row(const util::sqlite::Statement& st);
// camelCase keys in field order, absent values null.
nlohmann::ordered_json to_json(const ArchiveEmail& e);

}  // namespace kvr::archive_record_service
