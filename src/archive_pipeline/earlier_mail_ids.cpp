// Mails archived under an earlier id of their server: the sequence numbers
// that earlier versions stored, or UIDs of an earlier UIDVALIDITY. Neither
// may be taken for the mail that now holds that number, so such a row is
// recognised by what stays the mail's own (received time, subject, sender)
// and takes the mail's present id once; from then on it is found by that id.
//
// Automatic senders send mails alike in all three in the same second, and a
// row given the wrong mail's id hands that mail the other one's files. So a
// row is recognised only where nothing else shares its mark: one row of the
// server and one listed mail have it. Rows whose mark others share keep
// their ids and files, and the listed mails of that mark are left out of the
// run, as one of those rows most likely holds each of them already.
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_emails.h"
#include "attachment_downloader/attachment_naming.h"
#include "db/connection.h"
#include "email/mail_identity.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <tuple>

namespace kvr::archive_pipeline {
namespace {

using StoredMail = archive_record_service::StoredMailIdentity;

// The rows and listed mails of one mark.
struct Mark {
  std::vector<const StoredMail*> earlier;  // rows under an earlier id
  std::size_t present = 0;                 // rows under an id of the present form
  std::vector<const email::MailHeader*> listed;
};

// Gives the row the listed mail's id; true when it holds it now.
bool adopt(const StoredMail& row, const email::MailHeader& header) {
  // Its files take the names the mail's files have under the new id, so a
  // run that saves the mail again meets them instead of adding copies.
  const auto renamed = [&](const std::string& path) -> std::optional<std::string> {
    const std::filesystem::path file(path);
    auto name = attachment_downloader::mail_file_name_for_new_id(file.filename().native(), row.email_uid, header.id);
    if (!name) return std::nullopt;
    return (file.parent_path() / *name).native();
  };
  auto adopted =
      archive_record_service::adopt_archive_email_uid(row.email_record_id, row.email_uid, header.id, renamed);
  if (!adopted) {
    logger::error(fmt::format("[邮件标识] 更新邮件标识失败: {}", adopted.error()));
    return false;
  }
  if (!*adopted) return false;
  logger::info(
      fmt::format("[邮件标识] 已归档邮件 {} 的标识 {} 更新为 {}", row.email_record_id, row.email_uid, header.id));
  return true;
}

}  // namespace

std::unordered_set<std::string> adopt_earlier_mail_ids(const ServerWorkState& s) {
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
      marks[key_of(row)].earlier.push_back(&row);
  }
  if (marks.empty()) return left_out;
  for (const auto& row : *rows)
    if (held.contains(row.email_uid))
      if (auto it = marks.find(key_of(row)); it != marks.end()) ++it->second.present;
  for (const auto& header : s.headers)
    if (auto it = marks.find({header.date, header.subject, header.sender}); it != marks.end())
      it->second.listed.push_back(&header);

  for (const auto& [key, mark] : marks) {
    std::vector<const email::MailHeader*> unheld;  // listed mails no row holds by their present id
    for (const auto* header : mark.listed)
      if (!held.contains(header->id)) unheld.push_back(header);
    if (unheld.empty()) continue;
    if (mark.earlier.size() == 1 && mark.present == 0 && mark.listed.size() == 1) {
      // The one row and the one mail of this mark: the row is the mail's. A
      // mail whose row could not take its id is left out rather than saved
      // again beside that row.
      if (!adopt(*mark.earlier.front(), *unheld.front())) left_out.insert(unheld.front()->id);
      continue;
    }
    // More such mails than rows: some were never archived, none is known;
    // they are saved as new mails rather than perhaps lost to the archive.
    if (unheld.size() > mark.earlier.size()) {
      logger::warn(fmt::format("[邮件标识] {} 封邮件与 {} 条早先归档的记录收件时间、主题、发件人相同，"
                               "无法对应，按新邮件归档",
                               unheld.size(), mark.earlier.size()));
      continue;
    }
    for (const auto* header : unheld) {
      left_out.insert(header->id);
      logger::warn(fmt::format("[邮件标识] 邮件 {} 与 {} 条早先归档的记录收件时间、主题、发件人相同，"
                               "无法确定对应哪一条，本次不再归档，已有记录和文件保持不变",
                               header->id, mark.earlier.size()));
    }
  }
  return left_out;
}

}  // namespace kvr::archive_pipeline
