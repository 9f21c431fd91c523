// The state one archive run carries from its start to its answer, the
// working state of the server in hand, and the steps of the run that the
// run's files share. Internal to the archive pipeline.
#pragma once

#include "email/mail_dates.h"
#include "email/mail_records.h"
#include "lib/app_handle.h"
#include "lib/archive_task_records.h"
#include "lib/email_servers.h"
#include "smart_downloader/smart_downloader.h"
#include "ticket_classifier/file_kind.h"
#include "ticket_classifier/mail_keywords.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvr::archive_pipeline {

using email::EmailType;

// One ticket mail queued for its downloads.
struct TicketMailEntry {
  std::string uid;
  std::string subject;
  std::string date;
  EmailType email_type = EmailType::OtherTicket;
};

// One ticket file collected for the extraction stage (the map key is its path).
struct PendingTicketFile {
  std::string email_record_id;
  EmailType email_type = EmailType::OtherTicket;
  // The name the file had before it was copied under a generated name (a
  // manually imported file); it decides the file's type.
  std::optional<std::string> original_name;
  // A download's kind as its offered name or its text told it (none: its
  // name and its mail's kind decide, as for an attachment).
  std::optional<ticket_classifier::TicketFileKind> told_kind;
};
using PendingFiles = std::map<std::filesystem::path, PendingTicketFile>;

struct ArchiveRunContext {
  lib::AppHandlePtr app;
  const lib::ArchiveTaskOptions* options = nullptr;
  // The list as loaded at the start; an account the run reaches is taken
  // again as the list holds it then.
  std::vector<lib::EmailServer> servers;
  bool virtual_mode = false;
  std::vector<std::size_t> selected;  // positions in `servers`
  // What the run learnt of the accounts it logged in to, written at the end
  // where they were not edited meanwhile.
  std::vector<lib::EmailServerStatus> statuses;
  ticket_classifier::MailKeywordTables tables;
  std::filesystem::path attachments_dir;
  // What this run saved there: its files are never replaced by later ones.
  attachment_downloader::FilesWritten files_written;
  email::TimePoint range_start;
  email::TimePoint range_end;
  std::string start_date;  // "%Y-%m-%d"
  std::string end_date;
  std::string archive_id;  // empty when the record could not be created
  std::string run_start_text;
  std::vector<lib::ArchiveServerResult> results;
  std::vector<std::string> new_ticket_ids;
  // Hosts ("host:port") that a request of this run did not reach at all (no
  // connection, refused, timed out), with that failure: their other links
  // count the same without being waited for.
  std::unordered_map<std::string, std::string> unreachable_hosts;
  // No cloud session, or a refresh the page did not answer: the run's other
  // cloud links are not tried; the scan log says so once.
  bool cloud_login_missing = false;
  bool cloud_login_told = false;
};

struct ServerWorkState {
  std::uint32_t position = 0;
  std::uint32_t count = 0;
  std::string server_name;
  std::string server_id;
  std::optional<std::string> detail_id;
  std::vector<email::MailHeader> headers;
  // The messages the search could not read (no header, so not archived in
  // this run), and those it did not reach after it ended early, with why.
  // A message received before the run's window began (the search reads
  // whole days) is kept apart: a later run's window begins later still, so
  // it is promised no reading again.
  std::vector<email::UnreadMail> unread_mails;
  std::vector<email::UnreadMail> unread_mails_before_window;
  std::uint32_t mails_not_listed = 0;
  std::optional<std::string> listing_stop;
  std::uint32_t total_found = 0;
  std::unordered_set<std::string> archived_uids;
  // Listed mails that rows of an earlier id may hold, not told apart: left
  // out whatever `skipArchived` says.
  std::unordered_set<std::string> undecided_uids;
  std::vector<lib::ClassifiedEmail> classified;
  std::vector<TicketMailEntry> ticket_mails;
  std::unordered_map<std::string, std::string> uid_record_map;
  std::uint32_t ticket_count = 0;
  std::uint32_t non_ticket_count = 0;
  std::uint32_t attachments_found = 0;
  std::uint32_t downloaded_count = 0;
  std::vector<attachment_downloader::AttachmentDownloadResult> download_results;
  PendingFiles pending_files;
  // The first local write (a file, a database row) of this server that
  // failed: the server's answer fails with it.
  std::optional<std::string> write_error;
  // Ticket mails whose files were taken up in this run (record ids), and
  // those of them that are to be fetched again: a part not saved or stored,
  // or a download that may succeed later.
  std::vector<std::string> fetched_mails;
  std::unordered_set<std::string> incomplete_mails;
  // Fetched mails that wait for links whose failure may pass, with when the
  // first of those links is due for a skip run (milliseconds since the
  // epoch): incomplete, left out by skip runs until then when nothing else
  // is missing.
  std::unordered_map<std::string, std::int64_t> links_waiting;
  // Ticket mails whose content the run was to fetch, those whose fetch
  // failed (each failure's text once, with how many mails it struck, in
  // the order first met) and those not tried after the server refused the
  // login or stopped answering; such mails are left for the next run.
  std::uint32_t mails_to_fetch = 0;
  std::uint32_t mails_not_fetched = 0;
  std::vector<std::pair<std::string, std::uint32_t>> fetch_failures;
  std::uint32_t mails_not_tried = 0;
  // The error of a login the server refused during this server's fetches:
  // none of its other mails is tried in this run. The same for a server
  // that stopped answering, or whose fetches gave up on mails it could not
  // read, with the cause.
  std::optional<std::string> refused_login;
  std::optional<std::string> stopped_answering;
};

// Notes that a ticket mail's content could not be fetched, for `cause`.
void note_fetch_failure(ServerWorkState& s, const std::string& cause);
// What the server's fetches left undone, as its error text: how many of its
// ticket mails were not fetched, each failure's own text (the first few,
// each with the number of mails it struck), the refused login or the
// silence and the mails not tried after it; none when every mail came.
std::optional<std::string> unfetched_mails_text(const ServerWorkState& s);
// What the search left unread, as its error text: each message it passed
// over with its cause (the first few), and the messages it did not reach,
// to be read again by the next run; then the messages received before the
// window, without that promise. None when it read every message.
std::optional<std::string> unread_mails_text(const ServerWorkState& s);

// Notes a failed local write of the server (the first one is its cause).
void note_write_failure(ServerWorkState& s, std::string cause);
// Writes the completeness of this run's fetched ticket mails (complete
// unless noted incomplete or waiting for links) in one transaction; a
// failure is a write failure.
void record_mail_completeness(ServerWorkState& s);

// A scan-log line about the server in hand (its name as server and current server).
void server_log(const ArchiveRunContext& run, const ServerWorkState& s, std::string_view message,
                std::string_view type, std::optional<std::uint32_t> email_count, std::uint32_t progress);

// The server loop's two branches and the completion.
void run_mail_server(ArchiveRunContext& run, lib::EmailServer& server, std::uint32_t position, std::uint32_t count);
void run_manual_import_server(ArchiveRunContext& run, const lib::EmailServer& server, std::uint32_t position,
                              std::uint32_t count);
void complete_archive_run(ArchiveRunContext& run);
// Closes the records of earlier runs of this program whose close at their
// end could not be written (a full disk); those that fail again stay for
// the next run.
void close_runs_left_open();

// Mails of a searched mail server: classification, records, downloads, stage.
void process_server_mails(ArchiveRunContext& run, const lib::EmailServer& server, ServerWorkState& s);
// The predefined mails of the manual-import server: classification and records.
void classify_predefined_mails(ArchiveRunContext& run, ServerWorkState& s);
// The files of one fetched ticket mail: attachments and links into the pending map.
void collect_ticket_mail_files(ArchiveRunContext& run, ServerWorkState& s, const TicketMailEntry& entry,
                               email::FetchedMail& mail, std::uint32_t progress);

// One smart download bounded by the run's overall limit per link.
smart_downloader::SmartDownloadResult bounded_smart_download(const smart_downloader::SmartDownloader& d,
                                                             const std::string& url,
                                                             const smart_downloader::MailMetadata& meta);

// What the recognition of earlier ids answers: the listed mails the run
// leaves out, and a scan-log warning for each mail whose check could not be
// made (or whose invoice is archived already), naming it and the cause.
struct EarlierIdCheck {
  std::unordered_set<std::string> left_out;
  std::vector<std::string> warnings;
};

// Rows of this server's mails archived under an earlier id (an old sequence
// number, a UID of an earlier UIDVALIDITY) take the present id of the listed
// mail of the same received time, subject and sender whose files their
// tickets' files are, or whose content digest they keep (each such mail
// fetched once); a row that shows neither only where that row and that mail
// are the only ones of the server with these three. Every file the mail saved under the old id that no ticket
// keeps is renamed along. Answers the listed mails that such rows may hold
// but cannot be told apart, which the run leaves out; those rows keep their
// ids and files. Rows kept without a digest whose files came from links are
// compared with what the candidate's links give. A mark (received time,
// subject, sender) with a candidate whose check failed for a cause outside
// the mail (its fetch, the private unpack place) is left as it is: its rows
// keep their ids and its listed mails are left out of this run. An id
// change that could not be written is the server's write failure; its mail
// is left out too.
EarlierIdCheck adopt_earlier_mail_ids(const ArchiveRunContext& run, const lib::EmailServer& server,
                                      ServerWorkState& s);

// The live archived mails of `server_id` whose received date (as the stored
// text writes it: RFC 3339, RFC 5322 or "%Y-%m-%d ...") lies in the closed
// day range and that are complete (every part saved and stored, nothing to
// fetch again); errors are the database's.
std::expected<std::unordered_set<std::string>, std::string> archived_uids_in_range(const std::string& server_id,
                                                                                   const std::string& start_date,
                                                                                   const std::string& end_date);
// The calendar date a mail's date text names ("%Y-%m-%d"), or none.
std::optional<std::string> mail_date_ymd(std::string_view text);

// The text before the first n characters plus "..." when longer.
std::string shorten_subject(std::string_view subject, std::size_t max_chars);

}  // namespace kvr::archive_pipeline
