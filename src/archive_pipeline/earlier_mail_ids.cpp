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
// row with neither (link-only and file-less mails archived before digests
// were kept) is recognised only where nothing else shares its mark: one such
// row of the server and one listed mail have it. Rows that cannot be told
// apart keep their ids and files, and the listed mails they may hold are
// left out of the run.
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_tickets.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/saved_contents.h"
#include "db/connection.h"
#include "email/imap_search.h"
#include "email/mail_identity.h"
#include "lib/path_text.h"
#include "link_downloader/mail_links.h"
#include "logger/logger.h"
#include "util/crypto.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using StoredMail = archive_record_service::StoredMailIdentity;

// What one fetch of a listed mail shows about it.
struct MailContent {
  std::string digest;           // email::mail_content_digest
  std::set<std::string> files;  // digests of the files its save leaves
  bool has_links = false;       // its body names links, whose files no attachment holds
};

// A candidate mail of a mark; `content` is empty when its fetch failed.
struct Candidate {
  const email::MailHeader* header = nullptr;
  std::optional<MailContent> content;
};

// An earlier-id row of a mark with the digests of its tickets' files (those
// that can be read).
struct EarlierRow {
  const StoredMail* row = nullptr;
  std::vector<std::string> files;
};

// The rows and listed mails of one mark (received time, subject, sender).
struct Mark {
  std::vector<EarlierRow> earlier;  // rows under an earlier id
  std::size_t present = 0;          // rows under an id of the present form
  std::vector<Candidate> unheld;    // listed mails no row holds by their present id
};

enum class Evidence { Own, NotOwn, Unknown };

// Whether the row shows it is the mail's. By its files: every file it kept is
// one the mail saves, or may have come from one of the mail's links, and at
// least one is among the mail's own. Where the files cannot tell (none kept,
// or only what links gave), by the digest of the mail kept with the row.
Evidence evidence(const EarlierRow& row, const Candidate& mail) {
  if (!mail.content) return Evidence::Unknown;
  if (!row.files.empty()) {
    std::size_t hits = 0;
    for (const auto& f : row.files) hits += mail.content->files.contains(f) ? 1 : 0;
    const bool rest_may_be_linked = hits == row.files.size() || mail.content->has_links;
    if (hits > 0 && rest_may_be_linked) return Evidence::Own;
    if (hits > 0 || !mail.content->has_links) return Evidence::NotOwn;
  }
  if (!row.row->content_digest) return Evidence::Unknown;
  return *row.row->content_digest == mail.content->digest ? Evidence::Own : Evidence::NotOwn;
}

MailContent content_of(const email::FetchedMail& mail) {
  MailContent c;
  c.digest = email::mail_content_digest(mail);
  c.files = attachment_downloader::saved_content_digests(mail.attachments);
  if (mail.message.body_content)
    for (const auto& link : link_downloader::extract_download_links(*mail.message.body_content))
      if (link.kind != link_downloader::LinkKind::Ignore) c.has_links = true;
  return c;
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
// copies left when a ticket was found to repeat another) still carry the old
// id in their generated names: each takes its name under the new id, so the
// mail saved again meets it instead of adding a copy. Only a file that holds
// one of the files the mail saves is the mail's; a name already taken, or a
// file a ticket keeps, stays as it is.
void rename_files_no_ticket_keeps(FolderFiles& folder, const std::string& old_id, const std::string& new_id,
                                  const MailContent& content) {
  for (auto& name : folder.names()) {
    auto renamed = attachment_downloader::mail_file_name_for_new_id(name, old_id, new_id);
    if (!renamed) continue;
    const fs::path from = folder.folder() / name, to = folder.folder() / *renamed;
    if (archive_record_service::ticket_file_keeper(lib::path_to_text(from), "", "") !=
        attachment_downloader::FileKeeper::Nobody)
      continue;
    auto digest = util::sha256_file_hex(from);
    if (!digest || !content.files.contains(*digest)) continue;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) continue;
    logger::info(fmt::format("[邮件标识] 文件 {} 随邮件标识更名为 {}", name, *renamed));
    name = *renamed;
  }
}

// Gives the row the listed mail's id; true when it holds it now. A change
// that could not be written fails the server with its cause (the row keeps
// its id and files, and the next run makes the change again).
bool adopt(const StoredMail& row, const Candidate& mail, FolderFiles& folder, ServerWorkState& s) {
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
  if (!row.content_digest)
    if (auto kept = archive_record_service::set_archive_email_content_digest(row.email_record_id, mail.content->digest);
        !kept)
      logger::error(fmt::format("[邮件标识] 保存邮件摘要失败: {}", kept.error()));
  rename_files_no_ticket_keeps(folder, row.email_uid, header.id, *mail.content);
  return true;
}

// The digests of the row's ticket files that can be read.
std::vector<std::string> ticket_file_digests(const StoredMail& row) {
  std::vector<std::string> out;
  auto paths = archive_record_service::live_ticket_paths_of_email(row.email_record_id);
  if (!paths) {
    logger::error(fmt::format("[邮件标识] 读取票据文件失败: {}", paths.error()));
    return out;
  }
  for (const auto& p : *paths)
    if (auto digest = util::sha256_file_hex(p)) out.push_back(std::move(*digest));
  return out;
}

}  // namespace

std::unordered_set<std::string> adopt_earlier_mail_ids(const ArchiveRunContext& run, const lib::EmailServer& server,
                                                       ServerWorkState& s) {
  std::unordered_set<std::string> left_out;
  if (!db::database_manager() || s.headers.empty()) return left_out;
  const auto present = email::parse_mail_id(s.headers.front().id);
  if (!present) return left_out;
  auto rows = archive_record_service::live_archive_emails_of_server(s.server_id);
  if (!rows) {
    logger::error(fmt::format("[邮件标识] 读取已归档邮件失败: {}", rows.error()));
    return left_out;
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
  if (marks.empty()) return left_out;
  for (const auto& row : *rows)
    if (held.contains(row.email_uid))
      if (auto it = marks.find(key_of(row)); it != marks.end()) ++it->second.present;
  for (const auto& header : s.headers)
    if (!held.contains(header.id))
      if (auto it = marks.find({header.date, header.subject, header.sender}); it != marks.end())
        it->second.unheld.push_back({&header, std::nullopt});

  // One fetch per candidate mail, on one login; only marks with candidates
  // cost anything, and a mail is a candidate only until a row holds its id.
  std::vector<email::MailRef> planned;
  for (auto& [key, mark] : marks)
    for (const auto& c : mark.unheld)
      if (auto ref = email::read_mail_ref(c.header->id)) planned.push_back(*ref);
  if (planned.empty()) return left_out;
  {
    email::FullFetchSession fetches(server, planned);
    for (auto& [key, mark] : marks) {
      if (mark.unheld.empty()) continue;
      for (auto& c : mark.unheld) {
        auto ref = email::read_mail_ref(c.header->id);
        if (!ref) continue;
        auto mail = fetches.fetch(*ref);
        if (mail)
          c.content = content_of(*mail);
        else
          logger::warn(fmt::format("[邮件标识] 获取邮件 {} 以核对早先归档的记录失败: {}", c.header->id, mail.error()));
      }
      for (auto& r : mark.earlier) r.files = ticket_file_digests(*r.row);
    }
    fetches.close();
  }

  FolderFiles folder(run.attachments_dir);
  for (auto& [key, mark] : marks) {
    auto& mails = mark.unheld;
    if (mails.empty()) continue;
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
        if (!adopt(*mark.earlier[r].row, mails[m], folder, s)) left_out.insert(mails[m].header->id);
        break;
      }
    // The rows left that may still hold one of the mails left: a row whose
    // files every such mail lacks holds none of them (its mail is gone).
    std::vector<const StoredMail*> open_rows;
    std::vector<const Candidate*> open_mails;
    for (std::size_t r = 0; r < mark.earlier.size(); ++r) {
      if (matched[r]) continue;
      for (std::size_t m = 0; m < mails.size(); ++m)
        if (!done[m] && evidence(mark.earlier[r], mails[m]) == Evidence::Unknown) {
          open_rows.push_back(mark.earlier[r].row);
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
  return left_out;
}

}  // namespace kvr::archive_pipeline
