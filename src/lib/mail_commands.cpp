/*
 * Answers the page's mail commands: testing a login, listing and scanning mails, saving
 * attachments and starting an archive run. Each handler reads its arguments in order, returns the
 * first error, lets another module do the work and turns the result into JSON. Both attachment
 * commands end in the session form of download_mail_attachments: the single one opens a session
 * for one mail, the batch shares one session over its whole list. A failure of one account or one
 * mail in a list becomes part of the answer and does not stop the rest.
 */
#include "lib/mail_commands.h"

#include "archive_pipeline/archive_run.h"

#include "archive_record_service/archive_tickets.h"
#include "attachment_downloader/attachment_naming.h"
#include "email/connection_test.h"
#include "email/imap_search.h"
#include "lib/email_servers.h"
#include "lib/path_text.h"
#include "ticket_classifier/mail_keywords.h"
#include "lib/archive_task_records.h"
#include "lib/args.h"
#include "lib/mail_scan.h"
#include "lib/scan_log.h"
#include "util/clock.h"

#include <fmt/format.h>

#include <charconv>
#include <iostream>

namespace kvr::lib {
namespace {

using attachment_downloader::AttachmentDownloadResult;

// A record that stands in for a download that gave no file. The success flag is not touched and
// keeps the record's default. Used for a mail without attachments and for each failed mail of a
// batch.
AttachmentDownloadResult failed_record(const std::string& id, std::string error) {
  AttachmentDownloadResult r;
  r.email_id = id;
  r.error_message = std::move(error);
  return r;
}

// A refused login is still a successful command: the page finds success false and the reason in
// error_message. Only an unreadable "server" argument fails the call itself.
CommandResult test_email_connection(const CommandCall& call) {
  Args args(call.name, call.args);
  auto server = args.required<email::EmailServer>("server");
  if (!server) return std::unexpected(server.error());
  // Taken before the login, so last_connection_time is when the attempt began, also for one that
  // failed.
  std::string started = util::Clock::local_now("%Y-%m-%dT%H:%M:%S");
  auto r = email::test_server_login(*server);
  nlohmann::ordered_json o;
  o["success"] = r.has_value();
  o["connection_status"] = r ? "connected" : "error";
  o["last_connection_time"] = started;
  o["error_message"] = r ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.error());
  return o;
}

CommandResult fetch_emails(const CommandCall& call) {
  Args args(call.name, call.args);
  auto server = args.required<email::EmailServer>("server");
  if (!server) return std::unexpected(server.error());
  auto limit = args.required<std::uint32_t>("limit");
  if (!limit) return std::unexpected(limit.error());
  std::vector<email::MailHeader> mails;
  switch (email::mail_protocol(*server)) {
    case email::MailProtocol::Imap: {
      auto r = email::search_imap_emails(*server, std::nullopt, std::nullopt, *limit);
      if (!r) return std::unexpected(r.error());
      mails = std::move(*r);
      break;
    }
    // POP3 accounts answer with an empty list and no error, since mails is left unfilled.
    case email::MailProtocol::Pop3: break;
    case email::MailProtocol::Unsupported: return std::unexpected(email::unsupported_server_type(*server));
  }
  return util::json::to_json(mails);
}

// Gives one row per account, in the accounts' order. Bad options, unloadable accounts or an
// invalid time range fail the whole command; a failing account only marks its own row.
CommandResult scan_all_servers(const CommandCall& call) {
  Args args(call.name, call.args);
  auto options = args.required<ScanOptions>("options");
  if (!options) return std::unexpected(options.error());
  auto accounts = load_email_servers();
  if (!accounts) return std::unexpected(accounts.error());
  // One reading of the clock serves both the range and the stamp, so each account is scanned over
  // the same window and gets the same status time, however long the earlier accounts took.
  email::TimePoint now = util::Clock::now();
  auto range = scan_time_range(*options, now);
  if (!range) return std::unexpected(range.error());
  std::string stamp = email::rfc3339_local(now);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::vector<EmailServerStatus> states;
  for (const auto& server : *accounts) {
    nlohmann::ordered_json row;
    row["server_id"] = server.id;
    row["server_name"] = server.name;
    if (server.password_locked) {
      // No login with the empty password the locked keyring left; the
      // account's status stays as it was.
      row["success"] = false;
      row["email_count"] = 0u;
      row["error_message"] = kKeyringLockedScanSkip;
      rows.push_back(std::move(row));
      continue;
    }
    auto mails = email::fetch_emails_in_range(server, range->start, range->end);
    states.push_back({server, stamp, std::string(mails ? "connected" : "error")});
    row["success"] = mails.has_value();
    row["email_count"] = mails ? static_cast<std::uint32_t>(mails->size()) : 0u;
    row["error_message"] = mails ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mails.error());
    rows.push_back(std::move(row));
  }
  // All statuses are saved in one go after the loop; there are none when the account list is empty
  // or every account was locked. A failed save is only written to stderr, because the rows are
  // already complete and still worth answering.
  if (!states.empty())
    if (auto saved = update_email_server_status(states); !saved)
      std::cerr << "保存服务器配置失败: " << saved.error() << '\n';
  return rows;
}

// Registered under both scan names, so the name without "stream" runs the same streaming scan;
// either way the full results are also the answer.
CommandResult scan_command(const CommandCall& call) {
  Args args(call.name, call.args);
  auto options = args.required<ScanOptions>("options");
  if (!options) return std::unexpected(options.error());
  auto results = scan_and_classify_emails_stream(call.app, *options);
  if (!results) return std::unexpected(results.error());
  return to_json(*results);
}

// A mail without attachments answers with a record whose error_message says so. The command error
// is kept for cases such as an unreadable id or a failed fetch.
CommandResult download_ticket_email_attachments(const CommandCall& call) {
  Args args(call.name, call.args);
  auto server = args.required<email::EmailServer>("server");
  if (!server) return std::unexpected(server.error());
  auto id = args.required<std::string>("emailId");
  if (!id) return std::unexpected(id.error());
  auto subject = args.required<std::string>("emailSubject");
  if (!subject) return std::unexpected(subject.error());
  auto r = download_mail_attachments(call.app, *server, *id, *subject);
  if (!r) return std::unexpected(r.error());
  auto j = attachment_downloader::to_json(*r);
  if (!j) return std::unexpected(j.error());
  return *j;
}

// Answers one record per id, in the order given, with failed mails included, so the page can match
// records to its list.
CommandResult batch_download_ticket_attachments(const CommandCall& call) {
  Args args(call.name, call.args);
  auto server = args.required<email::EmailServer>("server");
  if (!server) return std::unexpected(server.error());
  auto ids = args.required<std::vector<std::string>>("emailIds");
  if (!ids) return std::unexpected(ids.error());
  const std::size_t n = ids->size();
  // One login serves the whole list (the first mail still has its own
  // dialogue, see FullFetchSession), and each next mail is on its way while
  // the current one is saved.
  std::vector<email::MailRef> planned;
  // An unreadable id is only left out of the plan. The loop below still visits it, where reading
  // it fails again and yields its failed record. The plan keeps the order in which the loop
  // fetches.
  for (const std::string& id : *ids)
    if (auto ref = email::read_mail_ref(id)) planned.push_back(*ref);
  email::FullFetchSession fetches(*server, std::move(planned));
  std::vector<AttachmentDownloadResult> records;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string& id = (*ids)[i - 1];
    // Counting from 1 makes the last mail reach 100: three ids give 33, 66 and 100 after the
    // fraction is cut. The value is sent before the download, so 100 appears while the last mail
    // is still to be fetched. An empty list never gets here, so n is not zero in the division.
    float p = static_cast<float>(i) / static_cast<float>(n) * 100.0f;
    auto progress = static_cast<std::uint32_t>(p);
    emit_scan_log(call.app, fmt::format("正在下载附件 [{}/{}] 邮件ID: {}", i, n, id), "info", std::nullopt,
                  static_cast<std::uint32_t>(i), progress, std::nullopt);
    auto r = download_mail_attachments(fetches, id);
    if (r) {
      records.push_back(std::move(*r));
    } else {
      emit_scan_log(call.app, fmt::format("下载附件失败 邮件ID {}: {}", id, r.error()), "error", std::nullopt,
                    std::nullopt, progress, std::nullopt);
      records.push_back(failed_record(id, r.error()));
    }
  }
  fetches.close();
  std::uint32_t ok = 0;
  for (const auto& r : records) ok += r.success ? 1 : 0;
  // Sent for an empty list too, as 0/0. With three mails of which one failed it reports 2/3.
  emit_scan_log(call.app, fmt::format("附件下载完成，成功 {}/{} 个", ok, n), "success", std::nullopt, ok, 100,
                std::nullopt);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    auto j = attachment_downloader::to_json(r);
    // One record that cannot be written as JSON fails the whole answer, although the downloads are
    // over by then.
    if (!j) return std::unexpected(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

CommandResult archive_task_with_attachment_download(const CommandCall& call) {
  Args args(call.name, call.args);
  // Taken as raw JSON first, so that the options reader's own message can be wrapped in an
  // argument error naming the "options" key.
  auto raw = args.required<nlohmann::json>("options");
  if (!raw) return std::unexpected(raw.error());
  auto options = read_archive_task_options(*raw);
  if (!options) return std::unexpected(args.invalid("options", options.error()));
  auto results = archive_pipeline::run_archive_task(call.app, *options);
  if (!results) return std::unexpected(results.error());
  auto j = to_json(*results);
  if (!j) return std::unexpected(j.error());
  return *j;
}

}  // namespace

std::expected<AttachmentDownloadResult, std::string> download_mail_attachments(const AppHandlePtr&,
                                                                               const email::EmailServer& server,
                                                                               const std::string& email_id,
                                                                               const std::string&) {
  // The session lives for this call only; callers with several mails should share one through the
  // other overload.
  email::FullFetchSession fetches(server);
  return download_mail_attachments(fetches, email_id);
}

// Fetches the mail, classifies it by rules, saves its attachments and picks one result to answer
// with. The session must stay open for the whole call.
std::expected<AttachmentDownloadResult, std::string> download_mail_attachments(email::FullFetchSession& fetches,
                                                                               const std::string& email_id) {
  auto ref = email::read_mail_ref(email_id);
  if (!ref) return std::unexpected(ref.error());
  auto mail = fetches.fetch(*ref);
  if (!mail) return std::unexpected(mail.error());
  // Returns a record and not an error. It also keeps the list below from being empty, which the
  // use of results.front() at the end relies on.
  if (mail->attachments.empty()) return failed_record(email_id, "邮件没有附件");
  auto c = ticket_classifier::classify_email_by_rules(ticket_classifier::mail_category_keywords(), mail->message.id,
                                                      mail->message.subject, mail->message.sender);
  auto folder = attachment_downloader::attachments_directory();
  if (!folder) return std::unexpected("创建下载器失败: " + folder.error());
  std::vector<attachment_downloader::AttachmentToSave> list;
  for (std::size_t i = 0; i < mail->attachments.size(); ++i) {
    auto& a = mail->attachments[i];
    attachment_downloader::AttachmentToSave s;
    s.filename = a.filename;
    s.content_type = a.content_type;
    // The bytes are moved out to avoid copying a large attachment, so the mail's own entry must
    // not be read for its data afterwards. The size is a separate field and stays valid.
    s.data = std::move(a.data);
    s.size = a.size;
    s.mail_date = mail->message.date;
    s.index = i;
    s.email_type = c.email_type;
    list.push_back(std::move(s));
  }
  // An earlier file at one of the mail's names is replaced only when it is
  // this mail's own, and one of the same bytes that no other mail's ticket
  // keeps is taken as saved (a second click adds no copy); any other keeps
  // its place and the new file takes a free name.
  const std::string& server_id = fetches.server().id;
  auto results = attachment_downloader::save_attachment_and_extract(
      list, *folder, email_id, [&](const std::filesystem::path& p) {
        return archive_record_service::ticket_file_keeper(lib::path_to_text(p), server_id, email_id);
      });
  // All attachments are handled, but only one result is answered: the first that succeeded, else
  // the first failure. Results of failed, saved, saved answer with the second.
  for (auto& r : results)
    if (r.success) return std::move(r);
  return std::move(results.front());
}

// The strings are the names the page calls and need not match the function names. The handlers are
// local to this unit, so a new one is reachable only once it is added here.
void register_mail_commands(CommandRegistry& r) {
  r.add("test_email_connection", test_email_connection);
  r.add("fetch_emails", fetch_emails);
  r.add("scan_all_servers", scan_all_servers);
  r.add("scan_and_classify_emails_stream", scan_command);
  r.add("scan_and_classify_emails", scan_command);
  r.add("download_ticket_email_attachments", download_ticket_email_attachments);
  r.add("batch_download_ticket_attachments", batch_download_ticket_attachments);
  r.add("archive_task_with_attachment_download", archive_task_with_attachment_download);
}

}  // namespace kvr::lib
