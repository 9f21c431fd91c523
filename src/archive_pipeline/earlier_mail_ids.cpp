// Mails archived under an earlier id of their server: the sequence numbers
// that earlier versions stored, or UIDs of an earlier UIDVALIDITY. Neither
// may be taken for the mail that now holds that number, so such a row is
// recognised by what stays the mail's own and takes the mail's present id
// once; from then on it is found by that id.
//
// Automatic senders send mails alike in received time, subject and sender in
// the same second, and a mail moved in from another folder keeps its
// received time; a row given the wrong mail's id hands that mail the other
// one's files. So those three only name the candidates, and each candidate
// mail is fetched once to show whose it is: the files saved for a row must be
// among the files the mail saves (compared by content), or where the row has
// no file to show, the digest of the mail kept with it must be the mail's. A
// row with neither whose files came from links (link-only mails archived
// before digests were kept) is compared with what the mail's links give,
// downloaded once per run for comparing only. A row still without evidence
// (file-less mails, links that now give nothing) is recognised only where
// nothing else shares its mark: one such row of the server and one listed
// mail have it. Rows that cannot be told apart keep their ids and files, and
// the listed mails they may hold are left out of the run.
//
// A check that cannot be made for a cause outside the mail (the fetch
// failed, the private unpack place could not be written) decides nothing:
// its whole mark waits for a later run, since any answer given without it
// could hand a row to the wrong mail or archive a mail beside its own row.
#include "archive_pipeline/run_state.h"

#include "archive_pipeline/link_retries.h"
#include "archive_pipeline/path_helpers.h"

#include "archive_record_service/archive_email_links.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/mail_ticket_files.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/saved_contents.h"
#include "db/connection.h"
#include "email/imap_search.h"
#include "email/mail_identity.h"
#include "lib/path_text.h"
#include "attachment_downloader/unpack_folder.h"
#include "link_downloader/mail_links.h"
#include "logger/logger.h"
#include "smart_downloader/smart_downloader.h"
#include "util/crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using StoredMail = archive_record_service::StoredMailIdentity;

// A link of a mail downloaded for comparing, and the digest of its file.
struct ComparedLink {
  std::string url;
  std::string digest;
};

// What one fetch of a listed mail shows about it.
struct MailContent {
  std::string digest;           // email::mail_content_digest
  std::set<std::string> files;  // digests of the files its save leaves
  std::vector<link_downloader::DownloadLink> links;  // the invoice links of its body
  // What its links gave when downloaded for comparing; absent until then.
  std::optional<std::vector<ComparedLink>> linked;
  bool link_may_come_back = false;  // one of them failed for a cause that may pass
  // The links that gave nothing then, each with its failure: their outcome
  // once the mail is known (never `saved`: they gave no file).
  std::vector<std::pair<std::string, smart_downloader::SmartDownloadResult>> failed;

  bool has_links() const { return !links.empty(); }
  bool holds(const std::string& file) const {
    if (files.contains(file)) return true;
    if (linked)
      for (const auto& l : *linked)
        if (l.digest == file) return true;
    return false;
  }
};

// A candidate mail of a mark. `content` is empty when its check could not
// be made; `undecided` then says why, for a cause outside the mail.
struct Candidate {
  const email::MailHeader* header = nullptr;
  std::optional<MailContent> content;
  std::optional<std::string> undecided;
};

// An earlier-id row of a mark with the digests of its tickets' files, live
// or deleted (those that can be read), and its tickets as the reader of a
// mail's ticket files compares them: a ticket the user deleted still shows
// whose mail the row is.
struct EarlierRow {
  const StoredMail* row = nullptr;
  std::vector<std::string> files;
  std::vector<archive_record_service::MailTicketFile> tickets;
};

// The rows and listed mails of one mark (received time, subject, sender).
struct Mark {
  std::vector<EarlierRow> earlier;  // rows under an earlier id
  std::size_t present = 0;          // rows under an id of the present form
  std::vector<Candidate> unheld;    // listed mails no row holds by their present id
  std::optional<std::string> rows_unread;  // why the rows' files could not be read
};

enum class Evidence { Own, NotOwn, Unknown };

// Whether the row shows it is the mail's. By its files: every file it kept is
// one the mail saves (or its links gave when downloaded for comparing), or
// may have come from one of the mail's links, and at least one is among the
// mail's own. Where the files cannot tell (none kept, or only what links
// gave), by the digest of the mail kept with the row; a row kept before
// digests were, whose files came from links, by what the links give now:
// files that meet none of them are another mail's.
Evidence evidence(const EarlierRow& row, const Candidate& mail) {
  if (!mail.content) return Evidence::Unknown;
  const MailContent& c = *mail.content;
  if (!row.files.empty()) {
    std::size_t hits = 0;
    for (const auto& f : row.files) hits += c.holds(f) ? 1 : 0;
    const bool rest_may_be_linked = hits == row.files.size() || c.has_links();
    if (hits > 0 && rest_may_be_linked) return Evidence::Own;
    if (hits > 0 || !c.has_links()) return Evidence::NotOwn;
  }
  if (row.row->content_digest) return *row.row->content_digest == c.digest ? Evidence::Own : Evidence::NotOwn;
  if (!row.files.empty() && c.linked && !c.linked->empty() && !c.link_may_come_back) return Evidence::NotOwn;
  return Evidence::Unknown;
}

// Whether only the mail's links can still tell the row from it: a row kept
// before digests were, with files none of the mail's attachments holds.
bool links_may_tell(const EarlierRow& row, const Candidate& mail) {
  return mail.content && mail.content->has_links() && !mail.content->linked && !row.row->content_digest &&
         !row.files.empty() && evidence(row, mail) == Evidence::Unknown;
}

// The content of a fetched mail; the error is why it cannot be known (the
// private unpack place could not be written).
std::expected<MailContent, std::string> content_of(const email::FetchedMail& mail, const fs::path& unpack_place) {
  MailContent c;
  c.digest = email::mail_content_digest(mail);
  auto files = attachment_downloader::saved_content_digests(mail.attachments, unpack_place);
  if (!files) return std::unexpected(files.error());
  c.files = std::move(*files);
  if (mail.message.body_content)
    for (auto& link : link_downloader::extract_download_links(*mail.message.body_content))
      if (link.kind != link_downloader::LinkKind::Ignore) c.links.push_back(std::move(link));
  return c;
}

// The row file that stands for a downloaded file whose bytes are none of
// the rows' files: a page that renders its invoice anew for every request
// gives other bytes each time, but the same invoice, as the two files' own
// texts read it (or the typed row, where a row's file cannot be read). The
// error: it cannot be told, since the file names an invoice and a row's
// ticket file that cannot be read may hold it.
std::expected<std::optional<std::string>, std::string> row_file_of_same_invoice(
    const fs::path& file, const std::string& digest, const std::vector<EarlierRow>& rows) {
  for (const auto& r : rows)
    if (std::find(r.files.begin(), r.files.end(), digest) != r.files.end()) return std::nullopt;
  using archive_record_service::FileTicket;
  using archive_record_service::TicketFound;
  for (const auto& r : rows) {
    const auto judged = archive_record_service::judge_mail_file(r.tickets, lib::path_to_text(file), "", "");
    if (judged.verdict == FileTicket::Undecided)
      return std::unexpected(fmt::format("已归档的票据文件无法读取，无法核对: {}", judged.local_path));
    if (judged.verdict == FileTicket::New || judged.found != TicketFound::Invoice) continue;
    if (auto same = util::sha256_file_hex(judged.local_path)) return std::optional<std::string>(std::move(*same));
  }
  return std::nullopt;
}

// Downloads each invoice link of the mail once into a private unpacking
// folder of the attachments folder, for comparing only: nothing it fetches
// takes a name there or a ticket, and the folder goes when the digests are
// read. A file that holds the invoice of a file of `rows` stands for that
// file. A link that gives nothing now is left out; the error is a local
// write failure, which decides nothing about the mail.
std::expected<void, std::string> download_links_for_comparing(const ArchiveRunContext& run, Candidate& mail,
                                                              const std::vector<EarlierRow>& rows) {
  std::vector<ComparedLink> out;
  std::vector<std::pair<std::string, smart_downloader::SmartDownloadResult>> gave_nothing;
  bool may_come_back = false;
  auto place = attachment_downloader::UnpackFolder::create(run.attachments_dir);
  if (!place) return std::unexpected(place.error());
  std::optional<std::string> failed;
  {
    auto downloader = smart_downloader::create_smart_downloader(place->path(), run.app);
    if (downloader) {
      attachment_downloader::FilesWritten written;
      std::uint64_t sequence = 0;
      for (const auto& link : mail.content->links) {
        smart_downloader::MailMetadata meta{mail.header->date, mail.header->id, sequence++,
                                            EmailType::OtherTicket, &written,
                                            [](const fs::path&) { return attachment_downloader::FileKeeper::Nobody; }};
        auto r = bounded_smart_download(*downloader, link.url, meta);
        if (r.success) {
          auto digest = util::sha256_file_hex(r.file_path);
          if (!digest) continue;
          auto same = row_file_of_same_invoice(r.file_path, *digest, rows);
          if (!same) {
            failed = same.error();
            break;
          }
          if (*same) {
            logger::info(fmt::format("[邮件标识] 核对用的链接 {} 的文件与早先归档的票据是同一张发票", link.url));
            digest = std::move(**same);
          }
          out.push_back({link.url, std::move(*digest)});
          continue;
        }
        if (r.cause == smart_downloader::FailureCause::LocalWrite) {
          failed = r.error_message.value_or("保存文件失败");
          break;
        }
        may_come_back |= r.cause == smart_downloader::FailureCause::MayPass;
        logger::info(fmt::format("[邮件标识] 核对用的链接未取得文件: {} - {}", link.url,
                                 r.error_message.value_or("未知错误")));
        if (!r.skipped) gave_nothing.emplace_back(link.url, std::move(r));
      }
    } else {
      logger::warn(fmt::format("[邮件标识] 无法下载链接以核对早先归档的记录: {}", downloader.error()));
    }
  }
  std::error_code ec;
  fs::remove_all(place->path(), ec);
  if (failed) return std::unexpected(*failed);
  mail.content->linked = std::move(out);
  mail.content->link_may_come_back = may_come_back;
  mail.content->failed = std::move(gave_nothing);
  return {};
}

// The files of the attachments folder as the adoption looks at them.
class FolderFiles {
 public:
  explicit FolderFiles(fs::path folder) : folder_(std::move(folder)) {}
  std::vector<std::string>& names() {
    if (!listed_) {
      listed_ = true;
      std::error_code ec;
      for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) names_.push_back(it->path().filename().native());
    }
    return names_;
  }
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  bool listed_ = false;
  std::vector<std::string> names_;
};

// The mail's files that no ticket keeps (attachments that are no ticket,
// copies left when a ticket was found to repeat another, the mail's copy of
// another mail's ticket) still carry the old id in their generated names:
// each takes its name under the new id, so the mail saved again meets it
// instead of adding a copy, and the rows naming it (a copy's, a link's)
// follow. Only a file that holds one of the files the mail saves is the
// mail's; a name already taken, or a file a ticket keeps, stays as it is.
void rename_files_no_ticket_keeps(FolderFiles& folder, const std::string& email_record_id, const std::string& old_id,
                                  const std::string& new_id, const MailContent& content) {
  for (auto& name : folder.names()) {
    auto renamed = attachment_downloader::mail_file_name_for_new_id(name, old_id, new_id);
    if (!renamed) continue;
    const fs::path from = folder.folder() / name, to = folder.folder() / *renamed;
    if (archive_record_service::ticket_file_keeper(lib::path_to_text(from), "", "") !=
        attachment_downloader::FileKeeper::Nobody)
      continue;
    auto digest = util::sha256_file_hex(from);
    if (!digest || !content.files.contains(*digest)) continue;
    auto renamed_file =
        archive_record_service::rename_mail_file(email_record_id, lib::path_to_text(from), lib::path_to_text(to));
    if (!renamed_file) {
      // Left under its old name, which its rows still name.
      logger::error(fmt::format("[邮件标识] 文件 {} 未能更名: {}", name, renamed_file.error()));
      continue;
    }
    if (!*renamed_file) continue;
    logger::info(fmt::format("[邮件标识] 文件 {} 随邮件标识更名为 {}", name, *renamed));
    name = *renamed;
  }
}

struct DigestedFile {
  std::string digest;
  std::string path;
};

// The mail row's ticket files, live or deleted, that can be read, with their
// digests; the error (logged) is the database's.
std::expected<std::vector<DigestedFile>, std::string> ticket_files_with_digests(const std::string& email_record_id) {
  auto paths = archive_record_service::ticket_paths_of_email(email_record_id);
  if (!paths) {
    logger::error(fmt::format("[邮件标识] 读取票据文件失败: {}", paths.error()));
    return std::unexpected(paths.error());
  }
  std::vector<DigestedFile> out;
  for (auto& p : *paths)
    if (auto digest = util::sha256_file_hex(p)) out.push_back({std::move(*digest), std::move(p)});
  return out;
}

// A link downloaded for comparing that gave a file the row keeps has given
// its invoice: once the row is the mail's, that file (under the name it has
// now) is the link's outcome, and the mail's own save has no need to ask the
// link again.
void keep_compared_link_outcomes(const EarlierRow& row, const MailContent& content) {
  if (!content.linked) return;
  // A link that gave nothing keeps the outcome its failure's cause gives: a
  // failure that may pass is its first failing try, and the mail comes back
  // once that link is due; a final one is never asked again. No earlier
  // outcome is replaced (a later build's, or the run's own).
  std::optional<std::int64_t> due;
  if (!content.failed.empty()) {
    auto kept = archive_record_service::kept_links_of_email(row.row->email_record_id);
    if (!kept) {
      logger::error(fmt::format("[邮件标识] 读取链接下载结果失败: {}", kept.error()));
    } else {
      const std::int64_t now = clock_millis();
      for (const auto& [url, failure] : content.failed) {
        if (std::any_of(kept->begin(), kept->end(), [&](const auto& k) { return k.url == url; })) continue;
        if (failure.cause != smart_downloader::FailureCause::MayPass &&
            failure.cause != smart_downloader::FailureCause::Final)
          continue;
        const std::string text = failure.error_message.value_or("未知错误");
        const auto link = failure.cause == smart_downloader::FailureCause::Final
                              ? archive_record_service::final_link(url, text)
                              : after_failing_try(nullptr, url, text, now);
        if (auto r = archive_record_service::keep_link_outcome(row.row->email_record_id, link); !r) {
          logger::error(fmt::format("[邮件标识] 保存链接结果失败: {}", r.error()));
          continue;
        }
        if (link.outcome == archive_record_service::LinkOutcome::Retry)
          due = std::min(due.value_or(next_skip_run_try(link)), next_skip_run_try(link));
      }
    }
  }
  if (due)
    if (auto r = archive_record_service::mark_archive_emails_completeness({{row.row->email_record_id, false, due}}); !r)
      logger::error(fmt::format("[邮件标识] {}", r.error()));
  // Read under the names the files have now, once the first link matches.
  std::optional<std::vector<DigestedFile>> files;
  for (const auto& link : *content.linked) {
    if (std::find(row.files.begin(), row.files.end(), link.digest) == row.files.end()) continue;
    if (!files) {
      auto read = ticket_files_with_digests(row.row->email_record_id);
      if (!read) return;
      files = std::move(*read);
    }
    for (const auto& [digest, path] : *files)
      if (digest == link.digest) {
        // The link gave this row's file: kept as its outcome, so no later
        // run requests it again.
        if (auto kept = archive_record_service::keep_link_file(row.row->email_record_id, link.url, path); !kept)
          logger::error(fmt::format("[邮件标识] 保存链接结果失败: {}", kept.error()));
        break;
      }
  }
}

// Gives the row the listed mail's id; true when it holds it now. A change
// that could not be written fails the server with its cause (the row keeps
// its id and files, and the next run makes the change again).
bool adopt(const EarlierRow& earlier, const Candidate& mail, FolderFiles& folder, ServerWorkState& s) {
  const StoredMail& row = *earlier.row;
  const email::MailHeader& header = *mail.header;
  // Its files take the names the mail's files have under the new id, so a
  // run that saves the mail again meets them instead of adding copies.
  const auto renamed = [&](const std::string& path) -> std::optional<std::string> {
    const fs::path file(path);
    auto name = attachment_downloader::mail_file_name_for_new_id(file.filename().native(), row.email_uid, header.id);
    if (!name) return std::nullopt;
    return (file.parent_path() / *name).native();
  };
  auto adopted =
      archive_record_service::adopt_archive_email_uid(row.email_record_id, row.email_uid, header.id, renamed);
  if (!adopted) {
    logger::error(fmt::format("[邮件标识] 更新邮件标识失败: {}", adopted.error()));
    note_write_failure(s, adopted.error());
    return false;
  }
  if (!*adopted) return false;
  logger::info(
      fmt::format("[邮件标识] 已归档邮件 {} 的标识 {} 更新为 {}", row.email_record_id, row.email_uid, header.id));
  if (!mail.content) return true;
  keep_compared_link_outcomes(earlier, *mail.content);
  if (!row.content_digest)
    if (auto kept = archive_record_service::set_archive_email_content_digest(row.email_record_id, mail.content->digest);
        !kept)
      logger::error(fmt::format("[邮件标识] 保存邮件摘要失败: {}", kept.error()));
  rename_files_no_ticket_keeps(folder, row.email_record_id, row.email_uid, header.id, *mail.content);
  return true;
}

// The row's ticket files, live or deleted, that can be read: their digests,
// and the invoices their typed rows hold; the error is the database's.
std::expected<void, std::string> read_row_files(EarlierRow& row) {
  auto files = ticket_files_with_digests(row.row->email_record_id);
  if (!files) return std::unexpected(files.error());
  auto tickets = archive_record_service::run_store_operation(
      "查询票据发票失败: ", [&](archive_record_service::Connection& conn) {
        return archive_record_service::mail_ticket_files(conn, row.row->email_record_id,
                                                         archive_record_service::TicketsCompared::All);
      });
  if (!tickets) {
    logger::error(fmt::format("[邮件标识] 读取票据发票失败: {}", tickets.error()));
    return std::unexpected(tickets.error());
  }
  row.files.clear();
  row.files.reserve(files->size());
  for (auto& f : *files) row.files.push_back(f.digest);
  row.tickets = std::move(*tickets);
  return {};
}

}  // namespace

EarlierIdCheck adopt_earlier_mail_ids(const ArchiveRunContext& run, const lib::EmailServer& server,
                                      ServerWorkState& s) {
  EarlierIdCheck out;
  auto& left_out = out.left_out;
  if (!db::database_manager() || s.headers.empty()) return out;
  const auto present = email::parse_mail_id(s.headers.front().id);
  if (!present) return out;
  auto rows = archive_record_service::live_archive_emails_of_server(s.server_id);
  if (!rows) {
    logger::error(fmt::format("[邮件标识] 读取已归档邮件失败: {}", rows.error()));
    return out;
  }
  using Key = std::tuple<std::string, std::string, std::string>;
  const auto key_of = [](const StoredMail& row) {
    return Key{row.received_time.value_or(""), row.email_subject.value_or(""), row.sender_address.value_or("")};
  };
  std::map<Key, Mark> marks;
  std::unordered_set<std::string> held;  // ids of the present form that a row already holds
  for (const auto& row : *rows) {
    const auto id = email::parse_mail_id(row.email_uid);
    if (id && id->validity == present->validity)
      held.insert(row.email_uid);
    else
      marks[key_of(row)].earlier.push_back({&row, {}});
  }
  if (marks.empty()) return out;
  for (const auto& row : *rows)
    if (held.contains(row.email_uid))
      if (auto it = marks.find(key_of(row)); it != marks.end()) ++it->second.present;
  for (const auto& header : s.headers)
    if (!held.contains(header.id))
      if (auto it = marks.find({header.date, header.subject, header.sender}); it != marks.end())
        it->second.unheld.push_back({&header, std::nullopt, std::nullopt});

  // One fetch per candidate mail, on one login; only marks with candidates
  // cost anything, and a mail is a candidate only until a row holds its id.
  std::vector<email::MailRef> planned;
  for (auto& [key, mark] : marks)
    for (const auto& c : mark.unheld)
      if (auto ref = email::read_mail_ref(c.header->id)) planned.push_back(*ref);
  if (planned.empty()) return out;
  {
    // A server that refused a login or stopped answering in this run (its
    // search) is not asked again: the check cannot be made.
    const std::optional<std::string> not_asked = s.refused_login ? s.refused_login : s.stopped_answering;
    email::FullFetchSession fetches(server, planned);
    for (auto& [key, mark] : marks) {
      if (mark.unheld.empty()) continue;
      for (auto& c : mark.unheld) {
        auto ref = email::read_mail_ref(c.header->id);
        if (!ref) continue;
        if (not_asked) {
          c.undecided = *not_asked;
          continue;
        }
        auto mail = fetches.fetch(*ref);
        if (!mail) {
          c.undecided = mail.error();
          continue;
        }
        if (auto content = content_of(*mail, run.attachments_dir))
          c.content = std::move(*content);
        else
          c.undecided = content.error();
      }
      for (auto& r : mark.earlier)
        if (auto read = read_row_files(r); !read) mark.rows_unread = read.error();
    }
    fetches.close();
    // The server's own fetches of this run are not tried with the refused
    // login, nor asked of a server that stopped answering.
    if (!s.refused_login) s.refused_login = fetches.refused_login();
    if (!s.stopped_answering)
      s.stopped_answering = fetches.stopped_answering() ? fetches.stopped_answering() : fetches.given_up();
  }

  // A check that could not be made holds its whole mark back: the mark's
  // rows keep their ids and none of its mails is archived, until a run can
  // compare them all.
  const auto hold_back = [&](const Mark& mark) {
    for (const auto& c : mark.unheld) {
      left_out.insert(c.header->id);
      const std::optional<std::string>& cause = c.undecided ? c.undecided : mark.rows_unread;
      if (!cause) continue;
      out.warnings.push_back(fmt::format(
          "邮件 {}（{}）未能与早先归档的记录核对: {}；收件时间、主题、发件人与它相同的邮件本次不归档，"
          "已有记录和文件保持不变，下次归档时再核对",
          c.header->id, c.header->subject, *cause));
    }
  };
  const auto decided = [](const Mark& mark) {
    if (mark.rows_unread) return false;
    return std::none_of(mark.unheld.begin(), mark.unheld.end(), [](const Candidate& c) { return c.undecided.has_value(); });
  };

  // Rows kept before digests were, whose files came from links: the links
  // of the mails that may be theirs are downloaded once to compare.
  for (auto& [key, mark] : marks) {
    if (mark.unheld.empty() || !decided(mark)) continue;
    for (auto& c : mark.unheld) {
      const bool needed = std::any_of(mark.earlier.begin(), mark.earlier.end(),
                                      [&](const EarlierRow& r) { return links_may_tell(r, c); });
      if (!needed) continue;
      if (auto linked = download_links_for_comparing(run, c, mark.earlier); !linked) {
        c.undecided = linked.error();
        break;
      }
    }
  }

  FolderFiles folder(run.attachments_dir);
  for (auto& [key, mark] : marks) {
    auto& mails = mark.unheld;
    if (mails.empty()) continue;
    if (!decided(mark)) {
      hold_back(mark);
      continue;
    }
    std::vector<bool> done(mails.size(), false);  // taken by a row
    std::vector<bool> matched(mark.earlier.size(), false);
    // Rows whose files show their mail, oldest first: each takes the first
    // such mail no row has taken. Another mail of the same files (a copy
    // moved in from another folder) is a mail of its own: its files meet the
    // archived ones as any repeated ticket does.
    for (std::size_t r = 0; r < mark.earlier.size(); ++r)
      for (std::size_t m = 0; m < mails.size(); ++m) {
        if (done[m] || evidence(mark.earlier[r], mails[m]) != Evidence::Own) continue;
        done[m] = matched[r] = true;
        if (!adopt(mark.earlier[r], mails[m], folder, s)) left_out.insert(mails[m].header->id);
        break;
      }
    // A mail no row took whose links gave a file one of these rows keeps,
    // live or deleted, holds an invoice archived already: saved as new it
    // would be a second ticket of it, or bring back one the user deleted.
    for (std::size_t m = 0; m < mails.size(); ++m) {
      if (done[m] || !mails[m].content || !mails[m].content->linked) continue;
      const auto& linked = *mails[m].content->linked;
      const bool archived = std::any_of(mark.earlier.begin(), mark.earlier.end(), [&](const EarlierRow& r) {
        return std::any_of(linked.begin(), linked.end(), [&](const ComparedLink& l) {
          return std::find(r.files.begin(), r.files.end(), l.digest) != r.files.end();
        });
      });
      if (!archived) continue;
      done[m] = true;
      left_out.insert(mails[m].header->id);
      out.warnings.push_back(fmt::format("邮件 {}（{}）链接中的发票已由早先归档的记录保存，本次不再归档", mails[m].header->id,
                                         mails[m].header->subject));
    }
    // The rows left that may still hold one of the mails left: a row whose
    // files every such mail lacks holds none of them (its mail is gone).
    std::vector<const EarlierRow*> open_rows;
    std::vector<const Candidate*> open_mails;
    for (std::size_t r = 0; r < mark.earlier.size(); ++r) {
      if (matched[r]) continue;
      for (std::size_t m = 0; m < mails.size(); ++m)
        if (!done[m] && evidence(mark.earlier[r], mails[m]) == Evidence::Unknown) {
          open_rows.push_back(&mark.earlier[r]);
          break;
        }
    }
    // A mail no such row may hold is a mail never archived: saved as new.
    for (std::size_t m = 0; m < mails.size(); ++m) {
      if (done[m]) continue;
      bool may_be_held = false;
      for (std::size_t r = 0; r < mark.earlier.size(); ++r)
        may_be_held |= !matched[r] && evidence(mark.earlier[r], mails[m]) == Evidence::Unknown;
      if (may_be_held) open_mails.push_back(&mails[m]);
    }
    if (open_mails.empty()) continue;
    if (open_rows.size() == 1 && mark.present == 0 && open_mails.size() == 1) {
      // The one row and the one mail of this mark that nothing tells apart:
      // the row is the mail's. A mail whose row could not take its id is
      // left out rather than saved again beside that row.
      if (!adopt(*open_rows.front(), *open_mails.front(), folder, s)) left_out.insert(open_mails.front()->header->id);
      continue;
    }
    // More such mails than rows: some were never archived, none is known;
    // they are saved as new mails rather than perhaps lost to the archive.
    if (open_mails.size() > open_rows.size()) {
      logger::warn(fmt::format("[邮件标识] {} 封邮件与 {} 条早先归档的记录收件时间、主题、发件人相同，"
                               "无法对应，按新邮件归档",
                               open_mails.size(), open_rows.size()));
      continue;
    }
    for (const auto* mail : open_mails) {
      left_out.insert(mail->header->id);
      logger::warn(fmt::format("[邮件标识] 邮件 {} 与 {} 条早先归档的记录收件时间、主题、发件人相同，"
                               "无法确定对应哪一条，本次不再归档，已有记录和文件保持不变",
                               mail->header->id, open_rows.size()));
    }
  }
  return out;
}

}  // namespace kvr::archive_pipeline
